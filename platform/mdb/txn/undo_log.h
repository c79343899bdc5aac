// What one open transaction changed, oldest first: commit() makes it final
// (frees removed rows and dropped indexes), rollback() undoes it newest
// first. Consecutive inserts into adjacent slots share one entry, so a bulk
// load costs almost nothing here. Owned by one session; used only while that
// session holds the database exclusively.
#ifndef QVMDB_PLATFORM_MDB_TXN_UNDO_LOG_H_
#define QVMDB_PLATFORM_MDB_TXN_UNDO_LOG_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mdb/storage/database.h"

namespace mdb {

class UndoLog {
 public:
  // Makes room for one more entry, so recording after a change cannot fail.
  void reserve() {
    if (entries_.size() == entries_.capacity()) {
      entries_.reserve(entries_.capacity() < 16 ? 16 : entries_.capacity() * 2);
    }
    if (indexChanges_.size() == indexChanges_.capacity()) {
      indexChanges_.reserve(indexChanges_.capacity() < 4 ? 4 : indexChanges_.capacity() * 2);
    }
  }

  void inserted(Table* table, std::uint32_t slot);
  void removed(Table* table, std::uint32_t slot);
  void createdTable(Table* table);
  void droppedTable(Table* table);
  void changedIndexes(Table* table, int column, int oldFlags, IndexSet dropped);

  void commit(Database& db);
  void rollback(Database& db);
  bool empty() const { return entries_.empty(); }

 private:
  enum class Kind : std::uint8_t { Insert, Remove, CreateTable, DropTable, SetIndexes };
  struct Entry {
    Kind kind;
    Table* table;
    std::uint32_t slot;   // first slot, or the column for SetIndexes
    std::uint32_t count;  // run length, or the index into indexChanges_
  };
  struct IndexChange {
    int oldFlags;
    IndexSet dropped;
  };
  void clear();

  std::vector<Entry> entries_;
  std::vector<IndexChange> indexChanges_;
};

}  // namespace mdb

#endif
