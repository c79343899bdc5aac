// CacheContext: what the cache's units (cache/) are handed by the object
// that owns and wires them: the configuration, the store tools, the
// back-end service as wired now, the log, and the result set that carries a
// back-end's rows to a caller. Declared here so that the units know nothing
// of their owner. Every call may come from any thread; what they return
// stays the owner's.
#ifndef QVMDB_CACHE_CACHE_CONTEXT_H_
#define QVMDB_CACHE_CACHE_CONTEXT_H_

#include "host/qv_base.h"
#include "host/qvdb.h"
#include "host/result_set.h"

class CMdbConfig;
class CMdbTools;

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

 protected:
  ~CacheContext() = default;
};

}  // namespace qvcache

#endif  // QVMDB_CACHE_CACHE_CONTEXT_H_
