// CacheView: what the management functions need of the cache, declared here
// so that manage/ depends on no folder above it. The cache's main object
// implements it and outlives the management object that borrows it.
//
// Threads: the host's management thread, one request at a time, while the
// cache serves other threads.
#ifndef QVMDB_MANAGE_CACHE_VIEW_H_
#define QVMDB_MANAGE_CACHE_VIEW_H_

#include <functional>
#include <string>
#include <vector>

#include "config/mdb_config.h"
#include "config/mdb_records.h"
#include "host/log_service.h"
#include "host/plugin_api.h"
#include "store/sys_table.h"
#include "sync/mdb_sync_thread.h"
#include "sync/sync_host.h"

class CacheView {
 public:
  // The cache's own service, through which a function reads rows as any
  // caller does; never NULL.
  virtual IMdbService* cacheService() = 0;
  // The host's events, as the main object handles them.
  virtual int32 onEvent(int32 event, ProgressCallback callback) = 0;
  // The configuration, NULL before start-up has read it; the status
  // registry, NULL when it could not be made; the log, NULL when not wired.
  virtual const CMdbConfig* configuration() const = 0;
  virtual const CSysTable* statusRegistry() const = 0;
  virtual ILogService* logService() const = 0;
  // Reports through the log service when it is wired.
  virtual void report(const char* where, int32 number, const char* v1 = nullptr,
                      const char* v2 = nullptr, const char* v3 = nullptr,
                      const char* v4 = nullptr) const = 0;
  // Reloads the rows of `where` of one table, announced to the peers or not.
  // 0, or the refresh's failure result.
  virtual int32 reloadTable(TableInfo* lpTable, const char* where, bool announce) = 0;
  // Reloads every table (see the main object's reload of all tables).
  virtual int32 reloadAllTables(bool announce, bool dropPartialRows, std::string* failedNames,
                                const std::function<bool(TableInfo*)>& only = {}) = 0;
  // 0 reliable transmit, 1 message centre; and the message-centre worker,
  // NULL when there is none.
  virtual int32 syncMode() const = 0;
  virtual CMdbSyncThread* centreWorker() const = 0;
  // Whether the reliable transmit was handed over; how notices fare; the
  // senders heard from.
  virtual bool transmitWired() const = 0;
  virtual NoticeFigures noticeFigures() = 0;
  virtual std::vector<qvsync::SequenceTracker::Peer> peers() = 0;

 protected:
  ~CacheView() = default;
};

#endif  // QVMDB_MANAGE_CACHE_VIEW_H_
