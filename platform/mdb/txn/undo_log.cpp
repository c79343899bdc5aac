/*
 * Keeps a transaction's changes in order until they are made final or reversed. A removed row
 * stays unlinked with its bytes intact, so rollback() can relink it and only commit() drops it.
 * Both paths end in clear(), which leaves the log empty for the next transaction.
 */
#include "platform/mdb/txn/undo_log.h"

namespace mdb {

void UndoLog::inserted(Table* table, std::uint32_t slot) {
  if (!entries_.empty()) {
    Entry& last = entries_.back();
    // Only an ascending run merges: slot 5 with count 3 covers 5 to 7, so slot 8 extends it, while
    // slot 4 starts a new entry.
    if (last.kind == Kind::Insert && last.table == table && last.slot + last.count == slot) {
      ++last.count;
      return;
    }
  }
  entries_.push_back({Kind::Insert, table, slot, 1});
}

void UndoLog::removed(Table* table, std::uint32_t slot) {
  entries_.push_back({Kind::Remove, table, slot, 1});
}

void UndoLog::createdTable(Table* table) { entries_.push_back({Kind::CreateTable, table, 0, 0}); }

void UndoLog::droppedTable(Table* table) { entries_.push_back({Kind::DropTable, table, 0, 0}); }

void UndoLog::changedIndexes(Table* table, int column, int oldFlags, IndexSet dropped) {
  indexChanges_.push_back({oldFlags, std::move(dropped)});
  entries_.push_back({Kind::SetIndexes, table, static_cast<std::uint32_t>(column),
                      static_cast<std::uint32_t>(indexChanges_.size() - 1)});
}

void UndoLog::commit(Database& db) {
  (void)db;
  for (const Entry& e : entries_) {
    if (e.kind == Kind::Remove) e.table->drop(e.slot);
  }
  clear();
}

void UndoLog::rollback(Database& db) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = *it;
    switch (e.kind) {
      case Kind::Insert:
        // Newest slot first, and unlink() before drop(), which expects a row already out of the
        // indexes.
        for (std::uint32_t k = e.count; k-- > 0;) {
          e.table->unlink(e.slot + k);
          e.table->drop(e.slot + k);
        }
        break;
      case Kind::Remove: e.table->relink(e.slot); break;
      case Kind::CreateTable: db.removeTable(e.table); break;
      case Kind::DropTable: db.restoreTable(e.table); break;
      case Kind::SetIndexes: {
        // For this kind, `count` is a position in indexChanges_, not a run length.
        IndexChange& change = indexChanges_[e.count];
        e.table->restoreIndexes(static_cast<int>(e.slot), change.oldFlags,
                                std::move(change.dropped));
        db.schemaChanged();
        break;
      }
    }
  }
  clear();
}

void UndoLog::clear() {
  entries_.clear();
  // After a commit this destroys the replaced indexes; a rollback has already moved them out.
  indexChanges_.clear();
  // A huge load leaves a huge vector; do not keep it for the next one.
  if (entries_.capacity() > 4096) std::vector<Entry>().swap(entries_);
}

}  // namespace mdb
