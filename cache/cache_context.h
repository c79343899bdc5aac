// CacheContext: what the cache's units (cache/) are handed by the object
// that owns and wires them: the configuration, the store tools, the
// back-end service as wired now, the log, the result set that carries a
// back-end's rows to a caller, local sessions, the cache's locks, the load
// of one table and the on-demand side's bookkeeping. Declared here so that
// the units know nothing of their owner. Every call may come from any
// thread; what they return stays the owner's.
#ifndef QVMDB_CACHE_CACHE_CONTEXT_H_
#define QVMDB_CACHE_CACHE_CONTEXT_H_

#include <string>
#include <vector>

#include "config/mdb_records.h"
#include "host/annotated_mutex.h"
#include "host/qv_base.h"
#include "host/qvdb.h"
#include "host/result_set.h"
#include "host/thread_annotations.h"
#include "host/z_os.h"

class CMdbConfig;
class CMdbTools;
class LocalRead;
union QvValue;

namespace qvcache {

class CacheContext {
 public:
  // NULL before start-up has made them.
  virtual const CMdbConfig* configuration() const = 0;
  virtual CMdbTools* storeTools() const = 0;
  // NULL until the host has wired it.
  virtual IQVDBService* backEndService() const = 0;
  // Reports through the log when it is wired (see common/report.h).
  virtual void report(const char* where, int32 number, const char* v1 = nullptr,
                      const char* v2 = nullptr, const char* v3 = nullptr,
                      const char* v4 = nullptr) const = 0;
  // A set over the back-end's `rows` that gives `connection` back when it
  // is released; it owns both. NULL when memory is short: the caller then
  // still owns both.
  virtual IR4ResultSet* passThroughSet(IR4ResultSet* rows, IQVDBConnection* connection) = 0;
  // A set over the `rows` a local select on `table` found, positioned on
  // the first: `values` (and `nulls` unless NULL) are bound to `statement`
  // and the caller holds `lock` for reading (NULL: no hold is kept). The set
  // owns the statement, the slots, the indicators and the hold from now on,
  // or, with `lent`, gives the first three back to that prepared read;
  // `table` must outlive it. NULL when memory is short: the caller then
  // still owns them all.
  virtual IResultSetEx* localSet(int32 session, int32 statement, int32 rows, TableInfo* table,
                                 QvValue* values, TULDA2::CReadWriteLock* lock, int* nulls,
                                 LocalRead* lent) = 0;

  // A local session of its own (>= 0), negative when none could be
  // opened; closed with closeUpdateSession.
  virtual int32 getUpdateSession() = 0;
  virtual int32 closeUpdateSession(int32 session) = 0;
  // The cache's reader-writer lock: every local read holds it shared for
  // the life of its set, a refresh's swap holds it exclusively.
  virtual TULDA2::CReadWriteLock& cacheLock() = 0;
  // Serialises on-demand insertions; taken inside a read hold of the
  // cache's lock.
  virtual qv::Mutex& insertionMutex() = 0;
  // The table's load run again, on `session` under the write lock, from the
  // back-end rows and key names read before it: 0; -1 no back-end rows; -2
  // the local table not made or not filled.
  virtual int32 loadTableAgain(int32 session, TableInfo* lpTable, IR4ResultSet* rows,
                               const std::vector<std::string>* keyNames)
      REQUIRES(lpTable->refreshMutex) = 0;
  // Every local row of the table is gone: the on-demand side forgets the
  // keys it counted.
  virtual void localRowsDropped(TableInfo* lpTable) = 0;

 protected:
  ~CacheContext() = default;
};

}  // namespace qvcache

#endif  // QVMDB_CACHE_CACHE_CONTEXT_H_
