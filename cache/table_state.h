// TableState: whether a table's local copy may answer and what its next
// refresh must do, with every change of that state as one named transition.
//
//                 registerIn           loadedAtStart(ok), refreshed,
//   (unregistered) ───────> set aside ───────────────────────> usable
//                             ^  │ ^        rowsDropped(ok)      │
//                             │  └─┘ any failure, swapBegins     │
//                             └──────────────────────────────────┘
//                               swapBegins, insertionFailed, *Failed
//
// Beside the status: the generation of the local rows (raised before every
// change of them, so rows read from the back-end before a change are never
// inserted after it); needs load (the local table may be missing, half made
// or of other columns: the next refresh describes and loads it again);
// needs full refresh (a failure left rows outside any condition unknown: the
// next refresh replaces every row); last good copy kept (set aside only
// because refreshes could not read the back-end, no local row touched).
//
// Why the storage is in config/ (TableStateRecord inside TableInfo) and the
// logic here: every path already holds the table's record, so the state
// needs no look-up and no second table of tables to keep in step with the
// configuration, while config/, below this folder, keeps no meaning of it:
// the record's fields are private to this class. The status is the table's
// word in the status registry, not a copy of it: the table list and the
// routing read the same word.
//
// Threads: the readers take no lock and read one atomic each. The
// transitions run under the locks their comments name: the table's refresh
// mutex (checked by clang's analysis), with the cache's write lock or read
// hold and cache mutex (which belong to the cache's owner and are stated
// only).
#ifndef QVMDB_CACHE_TABLE_STATE_H_
#define QVMDB_CACHE_TABLE_STATE_H_

#include "config/mdb_records.h"
#include "host/qv_base.h"
#include "host/thread_annotations.h"
#include "store/sys_table.h"

class TableState {
 public:
  TableState() = delete;

  // Readers: any thread, no lock.
  // Set aside until the table is registered and loaded.
  static TableStatus status(const TableInfo& table);
  static bool usable(const TableInfo& table) { return status(table) == TableStatus::kUsable; }
  static unsigned generation(const TableInfo& table);
  static bool needsLoad(const TableInfo& table);
  static bool needsFullRefresh(const TableInfo& table);
  // A load or a refresh failed and nothing has brought the table back yet.
  static bool needsRetry(const TableInfo& table) {
    return needsLoad(table) || needsFullRefresh(table);
  }
  // Asked by a reader holding the cache's read hold, it stands still
  // meanwhile (it changes under the write lock only).
  static bool lastGoodKept(const TableInfo& table);

  // Set-up, on the initialising thread before any query.
  // Registers the table in `registry` (set aside) and binds its status to
  // the registry's word, which must outlive the table's use. addTable's
  // code; on -1 the table stays set aside for good.
  static int32 registerIn(TableInfo& table, CSysTable& registry);
  // The start-up load's outcome: usable, or set aside needing a load.
  static void loadedAtStart(TableInfo& table, bool ok);

  // Rows read from the back-end before now are not to be inserted by an
  // on-demand caller after: called before a refresh's back-end read. Any
  // thread.
  static void fenceInsertions(TableInfo& table);

  // What a refresh must do, read once when it starts.
  struct RefreshPlan {
    bool load;      // describe and load the table again
    bool widen;     // replace every local row, whatever the condition
    bool goodCopy;  // the local rows are a good copy (however old) before it
  };
  static RefreshPlan planRefresh(const TableInfo& table) REQUIRES(table.refreshMutex);
  // The refresh takes the rows out of local answers: set aside, fenced.
  // REQUIRES also the cache's write lock.
  static void swapBegins(TableInfo& table) REQUIRES(table.refreshMutex);
  // The table's load ran again: needs load cleared, or set on failure.
  static void loadedAgain(TableInfo& table, bool ok) REQUIRES(table.refreshMutex);
  // A copy met other columns than the local table's: only a load brings the
  // table back.
  static void columnsDiffer(TableInfo& table) REQUIRES(table.refreshMutex);
  // The refresh's rows are in. Usable again, unless nothing was replaced
  // of a widened refresh, or a failure this refresh does not cover was met
  // while it ran (then set aside for the next one). True when it is usable
  // again. REQUIRES also the write lock.
  static bool refreshed(TableInfo& table, const RefreshPlan& plan, bool replacedAll)
      REQUIRES(table.refreshMutex);
  // The refresh failed: set aside, the next refresh full (and a load when
  // this one was). `rowsTouched`: whether any local row may have changed;
  // when none did over a good copy, that copy is kept for stale answers
  // (the back-end was unreadable). REQUIRES also the write lock.
  static void refreshFailed(TableInfo& table, const RefreshPlan& plan, bool rowsTouched)
      REQUIRES(table.refreshMutex);
  // Every local row of a partial table removed (after swapBegins), or the
  // removal failed. A table that needs a load stays set aside. REQUIRES also
  // the write lock.
  static void rowsDropped(TableInfo& table, bool ok) REQUIRES(table.refreshMutex);

  // On-demand insertions. REQUIRES: the cache's read hold and cache mutex.
  // The rows are in and committed.
  static void inserted(TableInfo& table);
  // The insertion was undone: set aside until a refresh; with
  // `columnsDiffer`, until a load.
  static void insertionFailed(TableInfo& table, bool columnsDiffer);

  // True for the first answer from the last good copy since the table was
  // last refreshed (the one to log). Any thread.
  static bool firstStaleAnswer(TableInfo& table);

 private:
  static void setStatus(TableInfo& table, TableStatus status);
};

#endif  // QVMDB_CACHE_TABLE_STATE_H_
