// Reader: a query's way through the cache. It routes each read to the local
// copy or the back-end by the table's state, reads the local copy (by a
// prepared statement when the condition's shape was read before, by text
// otherwise), fills a partial table on demand from the back-end's answer to
// a miss, lets callers that miss one key at once share one back-end read,
// and answers from a table's last good copy while the back-end is down.
//
// Threads: every operation may be called from any thread, a session's reads
// from the thread that uses that session only (as the engine requires). A
// local set holds the cache's lock shared for its whole life; an on-demand
// insertion runs inside a shared hold of that lock and under the context's
// insertion mutex, and never holds either across a back-end read. The sets
// handed out are the caller's, released once.
#ifndef QVMDB_CACHE_READER_H_
#define QVMDB_CACHE_READER_H_

#include <vector>

#include "cache/backend.h"
#include "cache/cache_context.h"
#include "cache/demand_limit.h"
#include "cache/local_reads.h"
#include "cache/miss_flights.h"
#include "cache/reported_shapes.h"
#include "config/mdb_records.h"
#include "host/annotated_mutex.h"
#include "host/qv_base.h"
#include "host/result_set.h"
#include "host/thread_annotations.h"
#include "store/table_key.h"

namespace qvcache {

class Reader {
 public:
  // `limits` are the partial tables' bounds, configured by the owner at
  // start-up, before any query.
  Reader(CacheContext& context, Backend& backend, const DemandLimits& limits);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A query's answer: the local copy's while the table is usable and
  // cached, else the back-end's, else (the back-end down) the last good
  // copy's where the table allows it. NULL when none could be given.
  IR4ResultSet* route(int32 session, TableInfo* lpTable, const char* szSelect, const char* where);
  // A query by key: as route, except that a partial table answers locally
  // only the keys it holds all of; a key it holds none of is read from the
  // back-end and cached (one back-end read for every caller that misses it
  // at once).
  IR4ResultSet* routeByKey(int32 session, TableInfo* lpTable, const char* szSelect,
                           const char* where);
  // The local rows `where` selects (NULL or empty: every row) on `session`,
  // in a set that holds the cache's lock shared until it is released. NULL
  // when the local read failed (reported); else *selectedRows (may be
  // NULL) the rows it selected. The hold taken here passes to the set,
  // which gives it back when released: beyond what the lock analysis
  // follows.
  IR4ResultSet* readLocal(int32 session, TableInfo* lpTable, const char* szSelect,
                          const char* where,
                          int32* selectedRows = nullptr) NO_THREAD_SAFETY_ANALYSIS;
  // The answer of a whole table set aside after refreshes that could not
  // read the back-end, when the back-end has just failed to answer the
  // query too and the table is configured to answer from its last good
  // copy: a local set, counted and logged once per outage. NULL when it may
  // not (the default), or the local read fails.
  IR4ResultSet* staleAnswer(int32 session, TableInfo* lpTable, const char* szSelect,
                            const char* where);
  // A miss of a partial table: rows of the back-end that may be inserted
  // only while the table's generation is still `generation`, read before
  // the local select that found nothing. One back-end read; the rows are
  // inserted only when the engine's exclusive hold is free at once (an open
  // local set anywhere, the caller's own included, keeps it), the local
  // engine runs the condition and selects with it exactly the rows
  // inserted; otherwise the caller is answered from the back-end rows and
  // nothing is kept, so no row is ever inserted twice and no caller waits
  // for another's sets. NULL when the back-end read failed.
  IR4ResultSet* cacheAndGetSet(int32 session, TableInfo* lpTable, const char* szSelect,
                               const char* where, unsigned generation);

  // The local select's rows into its set, positioned on the first: the row
  // count; -1 the fetch threw, -2 it failed, -3 the move failed.
  int32 doSelect(int32 statement);

  // Before `session` closes: its prepared reads are freed.
  void sessionClosing(int32 session) { m_localReads.closing(session); }
  // Reads of `session` answered by a statement prepared before; the
  // session's thread only.
  long long reusedReads(int32 session) { return m_localReads.reusedReads(session); }

 private:
  // The selected columns are the local table's, in its order ("*" always).
  bool checkLocalFields(int32 session, const char* szSelect, TableInfo* lpTable);
  // The on-demand insertion of `set`'s rows inside the session's open
  // transaction: for a table with a key, the local rows of the keys read
  // are removed first, in the same transaction. insertSetInTransaction's
  // codes; *rows the rows inserted, *removed the held rows removed, *keys
  // (may be NULL) the keys of the rows inserted, for a table with a key.
  // REQUIRES: the insertion's engine hold (a KeySelection's claim).
  int32 insertReplacingKeys(int32 session, TableInfo* lpTable, IR4ResultSet* set, int32* rows,
                            int32* removed, std::vector<KeyValues>* keys);
  // cacheAndGetSet, once for all the callers missing the same key at the
  // same time; the others wait for it (bounded) and answer from its rows.
  IR4ResultSet* missOnce(int32 session, TableInfo* lpTable, const char* szSelect, const char* where,
                         unsigned generation);
  // Inside an on-demand insertion's transaction, holding `rows` rows with
  // the `inserted` keys just in: the least recently used other keys are
  // removed, so that the table keeps to its max_rows and max_bytes; their
  // rows removed into *evicted. 0; -1 the removal failed (the insertion is
  // then to be undone). REQUIRES: the insertion's engine hold.
  int32 keepToLimit(int32 session, TableInfo* lpTable, const std::vector<KeyValues>& inserted,
                    int32 rows, int32* evicted) REQUIRES(m_insertion);

  CacheContext& m_context;
  Backend& m_backend;
  const DemandLimits& m_limits;
  TULDA2::CReadWriteLock& m_lock;
  qv::Mutex& m_insertion;
  // Conditions the local engine cannot run, or selects otherwise than the
  // back-end, each reported once.
  ReportedShapes m_unusableKeys;
  MissFlights m_missFlights;
  LocalReads m_localReads;
};

}  // namespace qvcache

#endif  // QVMDB_CACHE_READER_H_
