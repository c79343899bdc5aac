// CMdbResultSet: the cache's own result set, in one of two modes fixed at
// construction.
//
// Local mode reads, in place, the rows that a select on a local table has
// selected: the engine writes each row into value slots bound to the owned
// statement. For its whole life the set holds the cache's lock for reading,
// so a local refresh waits until every local set is destroyed.
//
// Pass-through mode wraps a back-end result set and the connection that made
// it, forwards every reading operation to that set, and gives both back at
// destruction.
//
// There is no reference count: Release and destroy delete the set at once;
// the owner calls one of them exactly once. No reading operation allocates.
// Thread safety: used by one thread at a time.
//
// NULLs: the getters read a NULL as the empty text, 0 and 0.0 in both modes.
// QueryInterface(kResultSetNullsId) hands out the set's IResultSetNulls: in
// local mode its own (when the set was made with indicators), in
// pass-through mode the back-end set's (when that offers one), and so its
// IResultSetCells too (kResultSetCellsId), which a local set does not offer.
#ifndef QVMDB_PLUGIN_MDB_RESULT_SET_H_
#define QVMDB_PLUGIN_MDB_RESULT_SET_H_

#include <cstddef>
#include <new>

#include "config/mdb_records.h"
#include "host/qvdb.h"
#include "host/result_set.h"
#include "host/z_os.h"
#include "store/mdb_tools.h"

class LocalRead;

class CMdbResultSet : public IResultSetEx {
 public:
  // Columns that have a formatting buffer inside the object.
  static constexpr int32 kTextColumns = 255;
  // Size of one formatting buffer: 40 characters and the NUL.
  static constexpr int32 kFormatSize = 41;

  // Local mode. The caller has bound `values` to `statement` (bindColumn),
  // with `nulls` (new[], one per column) as their indicators unless NULL,
  // fetched, moved to the first row and taken `lock` for reading (NULL: no
  // hold is kept). The set owns the statement, the slots with their text
  // buffers, the indicators and the read hold from now on; `table` must
  // outlive the set. With `lent`, the statement, slots and indicators are
  // that prepared read's instead, given back to it at destruction.
  CMdbResultSet(int32 session, int32 statement, int32 rowCount, TableInfo* table, QvValue* values,
                TULDA2::CReadWriteLock* lock, int* nulls = nullptr, LocalRead* lent = nullptr);
  // Pass-through mode: owns `set` and gives `connection` back at destruction.
  CMdbResultSet(IR4ResultSet* set, IQVDBConnection* connection);
  CMdbResultSet(const CMdbResultSet&) = delete;
  CMdbResultSet& operator=(const CMdbResultSet&) = delete;

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override;
  int32 Release() override;

  int32 getColCount() override;
  const char* getColName(int32 index) override;
  char getColType(int32 index) override;
  int32 getColScale(int32 index) override;
  int32 getColWidth(int32 index) override;
  int32 findColIndex(const char* name) override;
  const char* getStrByIndex(int32 index) override;
  const char* getStrByName(const char* name) override;
  char getCharByIndex(int32 index) override;
  char getCharByName(const char* name) override;
  double getDoubleByIndex(int32 index) override;
  double getDoubleByName(const char* name) override;
  int32 getIntByIndex(int32 index) override;
  int32 getIntByName(const char* name) override;
  const void* getDataByIndex(int32 index, int32* length) override;
  const void* getDataByName(const char* name, int32* length) override;
  int32 reservedOp() override;
  int32 nextRow() override;
  int32 isEndOfSet() override;
  int32 isEmptySet() override;
  int32 destroy() override;

  int32 isBackEndSet() override;
  int32 getErrorCode() override;

  // Rows the local select found (local mode); not an interface slot.
  int32 rowCount() const { return m_iRowCount; }

  // Slot 26. Owners dispose of a set with Release or destroy.
  virtual ~CMdbResultSet();

  // A set is made and destroyed for every local read: its memory is kept
  // per thread for the next one (store/spare_blocks.h).
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

 private:
  bool inRange(int32 index) const { return index >= 0 && index < m_iColNum; }
  // True when the current row's value of an in-range column is NULL.
  bool isNullAt(int32 index) const {
    return m_pNulls != nullptr && m_pNulls[index] == kMdbNullValue;
  }
  // Linear scan for the first column of that exact name; -1 when none.
  int32 indexOf(const char* name) const;
  // The formatting buffer of a column, or NULL when it has none.
  char* formatBuffer(int32 index);
  // Writes the text of an I, D or C value into `target` (always cut to fit).
  void formatValue(int32 index, char type, char* target, std::size_t capacity) const;
  char charAt(int32 index) const;
  double doubleAt(int32 index) const;
  int32 intAt(int32 index) const;

  // Members, in declared order.
  // Formatting buffers; only those of the set's columns are ever cleared
  // (at local construction) or handed out.
  char m_szText[kTextColumns][kFormatSize];
  int32 m_iRemain;
  int32 m_iStatement;
  int32 m_iSession;
  int32 m_iColNum;
  int32 m_iRowCount;
  ColumnInfo* m_pColumns;  // the table's; not owned
  QvValue* m_pValues;      // owned, with the text buffers of C and S columns
  int32 m_iMode;           // 0 local, 1 pass-through
  IR4ResultSet* m_lpSet;
  IQVDBConnection* m_lpConnection;
  TULDA2::CReadWriteLock* m_lpLock;
  // Formatting buffers of the columns from kTextColumns on, made at local
  // construction only for tables that wide; NULL otherwise.
  char (*m_pExtraText)[kFormatSize];
  // Local mode: the NULL indicators bound beside the slots (owned), or NULL.
  int* m_pNulls;
  // Local mode: the prepared read whose statement, slots and indicators the
  // set borrows (cache/local_reads.h), or NULL when it owns its own.
  LocalRead* m_lpLent;

  // The local extension, a part of the set: releasing it ends nothing.
  class NullView final : public IResultSetNulls {
   public:
    explicit NullView(CMdbResultSet& set) : m_set(set) {}
    int32 QueryInterface(const char*, void**) override { return 0; }
    int32 AddRef() override { return 0; }
    int32 Release() override { return 0; }
    int32 isNullByIndex(int32 index) override;
    int32 isNullByName(const char* name) override;

   private:
    CMdbResultSet& m_set;
  };
  NullView m_nullView;
};

#endif  // QVMDB_PLUGIN_MDB_RESULT_SET_H_
