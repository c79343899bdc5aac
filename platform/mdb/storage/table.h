// A table: its columns, rows (RowStore + TextHeap) and indexes. Writes come
// only from the session holding the database exclusively; reads under the
// shared hold. Every write either completes or changes nothing: insert()
// first secures all memory it needs, then writes.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_TABLE_H_
#define QVMDB_PLATFORM_MDB_STORAGE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/mdb_cli.h"
#include "platform/mdb/storage/hash_index.h"
#include "platform/mdb/storage/memory_budget.h"
#include "platform/mdb/storage/null_bits.h"
#include "platform/mdb/storage/ordered_index.h"
#include "platform/mdb/storage/row_store.h"
#include "platform/mdb/storage/schema.h"
#include "platform/mdb/storage/text_dictionary.h"
#include "platform/mdb/storage/text_heap.h"

namespace mdb {

// One value to insert; which member counts follows the column's type. A
// NULL's other members must be zero (i, d, len), as they are stored.
struct CellInput {
  std::int32_t i = 0;
  double d = 0;
  const char* s = nullptr;
  std::uint32_t len = 0;  // at most kMdbMaxText
  bool null = false;
};

struct IndexSet {
  std::unique_ptr<HashIndex> hash;
  std::unique_ptr<OrderedIndex> ordered;
};

class Table {
 public:
  Table(std::uint64_t id, std::string name, std::vector<Column> columns, MemoryBudget& budget,
        std::size_t hashReserveBytes);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Lays out a record for these column types; fills the offsets.
  static std::uint32_t layout(std::vector<Column>& columns);

  std::uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  int columnCount() const { return static_cast<int>(columns_.size()); }
  const Column& column(int i) const { return columns_[std::size_t(i)]; }
  // Case-insensitive (ASCII); -1 when there is no such column.
  int findColumn(const char* name, std::size_t len) const;
  bool sameColumns(const FieldDescriptor* fields, int count) const;

  const RowStore& rows() const { return rows_; }
  const std::uint8_t* row(std::uint32_t slot) const { return rows_.row(slot); }
  bool live(std::uint32_t slot) const { return rows_.live(slot); }
  std::uint32_t recordSize() const { return rows_.recordSize(); }
  ColumnReader reader(int col) const {
    return {&rows_, columns_[std::size_t(col)].offset, columns_[std::size_t(col)].type};
  }
  // Which rows hold NULL. Indexes hold no NULL row: no equality, IN or
  // range condition selects one.
  const NullBits& nulls() const { return nulls_; }
  bool isNull(int col, std::uint32_t slot) const { return nulls_.any() && nulls_.test(col, slot); }

  // Stores a row: 0, or kMdbLimitReached with nothing changed. `anyNull`
  // tells whether some cell is NULL, so that rows without one pay nothing.
  int insert(const CellInput* cells, std::uint32_t* slotOut, bool anyNull);
  // Hides a live row from reads and indexes, keeping its bytes.
  void unlink(std::uint32_t slot);
  // Brings an unlinked row back (rolling back a removal).
  void relink(std::uint32_t slot);
  // Frees an unlinked row's texts and slot for reuse.
  void drop(std::uint32_t slot);

  int indexFlags(int col) const;
  const HashIndex* hashIndex(int col) const { return indexes_[std::size_t(col)].hash.get(); }
  const OrderedIndex* orderedIndex(int col) const {
    return indexes_[std::size_t(col)].ordered.get();
  }
  // Gives the column exactly the indexes in `flags` (kMdbHashIndex |
  // kMdbOrderedIndex), building new ones over the live rows; the replaced
  // indexes it drops go to `dropped`. 0 or kMdbLimitReached with nothing
  // changed.
  int setIndexes(int col, int flags, IndexSet& dropped);
  // Rolls back a setIndexes that found `oldFlags` and dropped `dropped`.
  void restoreIndexes(int col, int oldFlags, IndexSet&& dropped);

  std::size_t memoryBytes() const;

 private:
  void freeTexts(std::uint32_t slot);
  int buildHash(int col, std::unique_ptr<HashIndex>& out);
  int buildOrdered(int col, std::unique_ptr<OrderedIndex>& out);

  std::uint64_t id_;
  std::string name_;
  std::vector<Column> columns_;
  std::vector<int> textColumns_;
  std::vector<std::int16_t> nameSlots_;  // open addressing over columns_
  MemoryBudget& budget_;
  std::size_t hashReserveBytes_;
  RowStore rows_;
  NullBits nulls_;
  TextHeap texts_;
  std::vector<IndexSet> indexes_;
  std::vector<int> indexedColumns_;
  // Per text column, in textColumns_ order.
  std::vector<std::unique_ptr<TextDictionary>> dictionaries_;
  std::vector<char*> heapScratch_;
  std::vector<std::uint8_t> sharedScratch_;
};

// ASCII case-insensitive hash and equality, for column and table names.
std::uint32_t foldedHash(const char* s, std::size_t len);
bool foldedEqual(const char* a, std::size_t alen, const std::string& lower);
std::string foldName(const char* s, std::size_t len);

}  // namespace mdb

#endif
