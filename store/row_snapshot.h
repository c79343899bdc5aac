// RowSnapshot: back-end rows read into memory, served again as a result set.
//
// A refresh reads its rows before it takes the cache's write lock, so that a
// slow back-end never holds up local readers; the copy into the local table
// then reads this set instead of the back-end's. Every value is kept as the
// back-end gave it through each getter (text, integer, double) and with its
// NULL flag, so a copy from the snapshot stores and checks exactly what a
// copy from the back-end's set would.
//
// With a key, a row whose key is held already replaces the older row (the
// later read is the newer), so no key is ever fed twice.
//
// Owned by whoever makes it; AddRef, Release and destroy do nothing, except
// for one made by makeOwned, which its Release destroys. Used by one thread
// at a time.
#ifndef QVMDB_STORE_ROW_SNAPSHOT_H_
#define QVMDB_STORE_ROW_SNAPSHOT_H_

#include <map>
#include <string>
#include <vector>

#include "host/result_set.h"
#include "store/table_key.h"

class RowSnapshot final : public IR4ResultSet, private IResultSetNulls {
 public:
  // `keyColumns` (may be NULL when keyCount is 0) are the positions of the
  // key's columns, copied.
  RowSnapshot(const int32* keyColumns, int32 keyCount);
  // A snapshot on the heap that its Release destroys, for handing out as an
  // answer; NULL when memory is short.
  static RowSnapshot* makeOwned(const int32* keyColumns, int32 keyCount);
  RowSnapshot(const RowSnapshot&) = delete;
  RowSnapshot& operator=(const RowSnapshot&) = delete;
  ~RowSnapshot() = default;

  // Reads every row of `set` from its current row on, and leaves the
  // snapshot on its first row. The first set gives the columns; a later one
  // must have as many. False when a set threw, ran out of memory, has
  // other columns or ended early on a failed nextRow (a statement that
  // failed mid-stream); the rows read before stay.
  bool append(IR4ResultSet* set);
  int32 rowCount() const { return static_cast<int32>(m_rows.size()); }
  // Back on the first row, to be read again.
  void rewind() { m_current = 0; }
  // The keys of the rows held, in row order; a row with a NULL in a key
  // column has none.
  std::vector<KeyValues> keys() const;

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override { return 1; }
  int32 Release() override;
  int32 getColCount() override { return static_cast<int32>(m_columns.size()); }
  const char* getColName(int32 index) override;
  char getColType(int32 index) override;
  int32 getColScale(int32 index) override;
  int32 getColWidth(int32 index) override;
  int32 findColIndex(const char* name) override;
  const char* getStrByIndex(int32 index) override;
  const char* getStrByName(const char* name) override { return getStrByIndex(findColIndex(name)); }
  char getCharByIndex(int32 index) override { return getStrByIndex(index)[0]; }
  char getCharByName(const char* name) override { return getCharByIndex(findColIndex(name)); }
  double getDoubleByIndex(int32 index) override;
  double getDoubleByName(const char* name) override { return getDoubleByIndex(findColIndex(name)); }
  int32 getIntByIndex(int32 index) override;
  int32 getIntByName(const char* name) override { return getIntByIndex(findColIndex(name)); }
  const void* getDataByIndex(int32, int32*) override { return nullptr; }
  const void* getDataByName(const char*, int32*) override { return nullptr; }
  int32 reservedOp() override { return 0; }
  int32 nextRow() override;
  int32 isEndOfSet() override { return m_current >= m_rows.size() ? 1 : 0; }
  int32 isEmptySet() override { return m_rows.empty() ? 1 : 0; }
  int32 destroy() override {
    Release();
    return 0;
  }

 private:
  struct Column {
    std::string name;
    char type;
    int32 scale;
    int32 width;
  };
  struct Cell {
    std::string text;
    double number;
    int32 integer;
    bool null;
  };
  using Row = std::vector<Cell>;

  int32 isNullByIndex(int32 index) override;
  int32 isNullByName(const char* name) override { return isNullByIndex(findColIndex(name)); }
  const Cell* cell(int32 index) const;
  bool readRows(IR4ResultSet* set);
  // The key of `row` as one text (its literals joined), or "" when it has
  // none.
  std::string keyText(const Row& row) const;
  KeyValues keyOf(const Row& row) const;

  std::vector<int32> m_key;
  std::vector<Column> m_columns;
  bool m_tellsNulls = true;  // every set read offered IResultSetNulls
  std::vector<Row> m_rows;
  std::map<std::string, std::size_t> m_rowOfKey;
  std::size_t m_current = 0;
  bool m_owned = false;  // made by makeOwned
};

#endif  // QVMDB_STORE_ROW_SNAPSHOT_H_
