// The back-end database service as the host hands it to plug-ins: the
// runtime's service, with the host watching what passes through it. It
// counts the statements it runs, and while a watcher is set (the start-up
// load) it tells the watcher of every query and of the rows each query's set
// hands out; that is how the host shows a load that the plug-in itself does
// not describe.
#ifndef QVMDB_APPS_QVMDB_HOST_OBSERVED_BACKEND_H_
#define QVMDB_APPS_QVMDB_HOST_OBSERVED_BACKEND_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "apps/qvmdb-host/services/counted_service.h"
#include "host/component_ids.h"
#include "host/qvdb.h"

// Told of the queries while it is set. Called on the plug-in's threads.
class QueryWatcher {
 public:
  virtual ~QueryWatcher() = default;
  // A query's set was handed out: the counter its rows are added to, or
  // NULL to count none.
  virtual std::atomic<std::int64_t>* opened(const char* sql) = 0;
  // The set of `rows` was given back; `whole` when every row was read
  // without a failure before it was.
  virtual void closed(std::atomic<std::int64_t>* rows, bool whole) = 0;
};

class ObservedBackEnd final : public CountedService<ObservedBackEnd, IQVDBService> {
 public:
  static constexpr const char* kId = qvid::kQVDB;

  // Takes over the caller's reference on `inner`.
  explicit ObservedBackEnd(IQVDBService* inner);

  // Its own identifier, and the inner service's IQVDBSources when it has one.
  int32 QueryInterface(const char* id, void** out) override;
  IQVDBConnection* getConnection(const char* dataSource) override;

  // Sets or clears (NULL) the watcher; it must outlive the sets it was told of.
  void watch(QueryWatcher* watcher) { m_watcher.store(watcher); }
  // Queries and updates run so far.
  std::uint64_t queries() const { return m_queries.load(); }
  std::uint64_t updates() const { return m_updates.load(); }
  // Queries run so far on the calling thread, through any observed service.
  static std::uint64_t queriesOnThisThread();
  // The rows changed by the last update run on the calling thread, through
  // any observed service, as its connection told them; -1 when it failed,
  // its connection cannot tell, or none ran since forgetChangedRows. A
  // caller that writes through the plug-in reads it right after the write:
  // the plug-in runs the write's statement on the caller's thread.
  static std::int64_t changedRowsOnThisThread();
  static void forgetChangedRows();

  // For the connections.
  QueryWatcher* watcher() const { return m_watcher.load(); }
  void countQuery();
  void countUpdate() { ++m_updates; }
  static void noteChangedRows(std::int64_t rows);

 private:
  friend CountedService;
  // By the last Release: gives the inner service back.
  ~ObservedBackEnd();
  IQVDBService* m_inner;
  std::atomic<QueryWatcher*> m_watcher{nullptr};
  std::atomic<std::uint64_t> m_queries{0};
  std::atomic<std::uint64_t> m_updates{0};
};

#endif  // QVMDB_APPS_QVMDB_HOST_OBSERVED_BACKEND_H_
