// Refresher: the local refresh of a table's rows from the back-end, the
// load run again by a refresh, the removal of a partial table's rows and
// the reload of every table. It owns the order of the locks: the table's
// refresh mutex first (one refresh of a table at a time, from its first
// read until its rows are in), then the cache's lock, and inside a read
// hold the insertion mutex; the back-end is read before the write lock, so
// that a slow back-end holds up no local reader.
//
// Threads: any caller but one already holding the cache's lock.
#ifndef QVMDB_CACHE_REFRESHER_H_
#define QVMDB_CACHE_REFRESHER_H_

#include <functional>
#include <string>
#include <vector>

#include "cache/backend.h"
#include "cache/cache_context.h"
#include "cache/change_announcer.h"
#include "config/mdb_records.h"
#include "host/qv_base.h"
#include "store/table_key.h"

class RowSnapshot;

namespace qvcache {

class Refresher {
 public:
  Refresher(CacheContext& context, Backend& backend, ChangeAnnouncer& announcer)
      : m_context(context), m_backend(backend), m_announcer(announcer) {}
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Replaces the local rows of `where` (NULL or empty: every row) with the
  // back-end's, or runs the table's load again when it needs one; after a
  // failure the whole table. `touched` (may be NULL): keys of rows a write
  // changed, read from the back-end before it; a refresh by key reads them
  // back too. 0; -11 a local read or removal failed; -12 the back-end read
  // failed; -13 the copy failed; -14 no session (each reported).
  int32 refresh(TableInfo* lpTable, const char* where,
                const std::vector<KeyValues>* touched = nullptr);
  // refresh, then the peers are told (even when it failed: their copies
  // may be fine to refresh): of the keys the write changed too. 0, or -1001
  // when the local refresh failed.
  int32 refreshAndAnnounce(TableInfo* lpTable, const char* where,
                           const std::vector<KeyValues>* touched = nullptr);
  // Removes every local row of a partial table under the write lock (they
  // fill again on demand). 0; -14 no session; -11 the removal failed.
  int32 dropLocalRows(TableInfo* lpTable);
  // Reloads every configured table locally, in the table list's order; a
  // failing table does not stop the loop. announce: each through
  // refreshAndAnnounce. dropPartialRows: partial tables drop every local
  // row instead of being read again. failedNames (may be NULL): the failed
  // tables' names joined by ",". only (may be empty: every table): the
  // tables to reload. 0, or the result of the last table that failed.
  int32 reloadAll(bool announce, bool dropPartialRows, std::string* failedNames,
                  const std::function<bool(TableInfo*)>& only);

 private:
  // The first half of a refresh by key, before the write lock: the keys
  // that `where` selects locally, then the back-end rows that it selects or
  // that hold one of those keys, into *rows; *removals the local selections
  // the swap removes. 0; -11 the local read failed; -12 the back-end read
  // failed (both reported).
  int32 readByKey(int32 session, TableInfo* lpTable, const char* where,
                  const std::vector<KeyValues>* touched, RowSnapshot* rows,
                  std::vector<std::string>* removals) REQUIRES(lpTable->refreshMutex);

  CacheContext& m_context;
  Backend& m_backend;
  ChangeAnnouncer& m_announcer;
};

}  // namespace qvcache

#endif  // QVMDB_CACHE_REFRESHER_H_
