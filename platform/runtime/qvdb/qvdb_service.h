// The back-end database service ("com.marovek.tulda.qvdb"): named data
// sources, each a bounded pool of connections of one driver ("sqlite" or
// "postgresql"). Type mapping and configuration are described in
// docs/runtime.md.
#ifndef QVMDB_PLATFORM_RUNTIME_QVDB_QVDB_SERVICE_H_
#define QVMDB_PLATFORM_RUNTIME_QVDB_QVDB_SERVICE_H_

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/annotated_mutex.h"
#include "host/component_ids.h"
#include "host/config_node.h"
#include "host/log_service.h"
#include "host/qvdb.h"

namespace qvrt {

constexpr const char* kQVDBServiceId = qvid::kQVDB;

// One data source. A PostgreSQL password is never written here: libpq takes
// it from `passfile` or from PGPASSWORD.
struct DataSourceConfig {
  std::string name;
  std::string driver;            // "sqlite" or "postgresql"
  std::string path_or_conninfo;  // SQLite file path, or a libpq conninfo text
  std::string passfile;          // PostgreSQL password file; "" for none
  int pool = 4;                  // most connections open at once (at least 1)
  int wait_ms = 3000;            // longest getConnection waits for a free one
  // PostgreSQL only: 0 streams rows in libpq single-row mode; N > 0 reads
  // them through a cursor, N rows per FETCH (SELECT-like statements only).
  int fetch_rows = 0;
  // Longest one statement may run (PostgreSQL's statement_timeout; for
  // SQLite the time spent stepping it); a statement past it fails. 0: no
  // limit.
  int statement_timeout_ms = 30000;
};

class DriverConnection;
class Logger;
class StatementGuard;

// One data source's pool. Shared by the service and the connections handed
// out, so a connection given back after the service is gone is still closed
// properly.
class ConnectionPool {
 public:
  ConnectionPool(DataSourceConfig config, std::shared_ptr<Logger> log,
                 std::shared_ptr<StatementGuard> guard);
  ~ConnectionPool();

  // An open, healthy driver connection: an idle one (checked first, replaced
  // when its server went away), a new one while fewer than `pool` are open,
  // or, after waiting up to wait_ms for one to come back, nullptr.
  std::unique_ptr<DriverConnection> acquire();
  // Takes a connection back; a broken one is closed and its place freed.
  void giveBack(std::unique_ptr<DriverConnection> connection);
  // As acquire, but nullptr at once where acquire would wait.
  std::unique_ptr<DriverConnection> tryAcquire();
  // Logs, once for this source, why its reads are never split.
  void noteUnshared(const char* why);

  const DataSourceConfig& config() const { return config_; }
  int openCount();     // connections open now, idle or handed out
  int waitingCount();  // callers of acquire waiting for one to come back

 private:
  std::unique_ptr<DriverConnection> open();
  std::unique_ptr<DriverConnection> acquire(bool wait);

  DataSourceConfig config_;
  std::atomic<bool> unsharedLogged_{false};
  std::shared_ptr<Logger> log_;
  std::shared_ptr<StatementGuard> guard_;
  qv::Mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<DriverConnection>> idle_ GUARDED_BY(mutex_);
  int open_ GUARDED_BY(mutex_) = 0;
  int waiting_ GUARDED_BY(mutex_) = 0;
};

// A connection as handed out by getConnection; one object per loan.
// Used by one thread at a time. closeConnection and Release both give it
// back to the pool and delete this object.
class PooledConnection final : public IQVDBConnection {
 public:
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<DriverConnection> driver);

  // "IQVDBConnection": this object; kQVDBChangesId: its IQVDBChanges;
  // kQVDBPartsId: its IQVDBParts.
  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override { return 1; }
  int32 Release() override { return closeConnection(); }
  int32 reservedConn3() override { return 0; }
  // One statement, committed; 0, or a negative code (logged): -1 bad
  // argument, -2 more than one statement, -3 refused or failed by the server,
  // -4 connection lost.
  int32 executeUpdate(const char* sql) override;
  // One statement's rows, streamed; the set is owned by the caller and must
  // be released before closeConnection (a set still open then reads as
  // ended). nullptr on failure (logged).
  IR4ResultSet* executeQuery(const char* sql) override;
  int32 reservedConn6() override { return 0; }
  int32 reservedConn7() override { return 0; }
  int32 closeConnection() override;

 private:
  ~PooledConnection();
  class Changes final : public IQVDBChanges {
   public:
    explicit Changes(PooledConnection& owner) : owner_(owner) {}
    int32 QueryInterface(const char*, void**) override { return 0; }
    int32 AddRef() override { return 0; }
    int32 Release() override { return 0; }
    int64 lastChangedRows() override;

   private:
    PooledConnection& owner_;
  };
  Changes changes_{*this};
  // Helpers come from the pool without waiting: a split read is worth no
  // wait, and a pool whose connections are all out would wait for itself.
  class Parts final : public IQVDBParts {
   public:
    explicit Parts(PooledConnection& owner) : owner_(owner) {}
    int32 QueryInterface(const char*, void**) override { return 0; }
    int32 AddRef() override { return 0; }
    int32 Release() override { return 0; }
    int32 executeQueryInParts(const char* columns, const char* table, const char* condition,
                              int32 most, IR4ResultSet** sets) override;

   private:
    PooledConnection& owner_;
  };
  Parts parts_{*this};
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<DriverConnection> driver_;
};

// The service. Counts references: created with one, deleted by the Release
// that drops the last. Callable from any thread.
// Why a data source's settings can never work (an unknown driver, a driver
// not built, a password inside the conninfo), or NULL when they can.
const char* sourceProblem(const DataSourceConfig& source);

class QVDBService final : public IQVDBService {
 public:
  QVDBService(const std::vector<DataSourceConfig>& sources, ILogService* log);

  // kQVDBServiceId or "IQVDBService": this object; kQVDBSourcesId: its
  // IQVDBSources, which knows the sources that were not left out.
  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override;
  int32 Release() override;
  // A pooled connection of the named source; nullptr when the name is not
  // configured, the source could not be opened, or every connection stayed
  // in use for wait_ms.
  IQVDBConnection* getConnection(const char* dataSource) override;

  // Connections of a source open now (idle and handed out); -1 when unknown.
  int openConnections(const std::string& dataSource);
  // Callers of getConnection waiting for a source's connection to come
  // back now; -1 when unknown. Lets a caller (or a test) see that the pool
  // is exhausted rather than guess from elapsed time.
  int waitingFor(const std::string& dataSource);

  // The host is stopping: every statement now running on any source is
  // ended (it fails as a failed statement does), and every later one fails
  // at once. Callable from any thread; used by the host's stop path so that
  // no back-end holds the node up.
  void interruptStatements();

 private:
  ~QVDBService();
  class Sources final : public IQVDBSources {
   public:
    explicit Sources(QVDBService& owner) : owner_(owner) {}
    int32 QueryInterface(const char* id, void** out) override {
      return owner_.QueryInterface(id, out);
    }
    int32 AddRef() override { return owner_.AddRef(); }
    int32 Release() override { return owner_.Release(); }
    int32 hasDataSource(const char* dataSource) override;

   private:
    QVDBService& owner_;
  };
  std::atomic<int32> refs_{1};
  Sources sources_{*this};
  std::shared_ptr<Logger> log_;
  std::shared_ptr<StatementGuard> guard_;
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;
};

// The service over a list of sources. Entries with an unknown driver, an
// empty or repeated name, or a conninfo holding a password are left out
// (logged; the password is never shown). `log` may be nullptr; it must
// outlive the service.
IQVDBService* createQVDBService(const std::vector<DataSourceConfig>& sources, ILogService* log);

// Reads the sources from a <datasources> element (or from an element that
// has one as child): every child element with name= and driver= attributes,
// plus path= (sqlite), conninfo= and passfile= (postgresql), pool=, wait_ms=,
// fetch_rows=, statement_timeout_ms=. A relative sqlite path or passfile is
// taken from `baseDir` when given.
// Returns nullptr when `node` is nullptr.
IQVDBService* createQVDBService(IConfigNode* node, ILogService* log,
                                const std::string& baseDir = std::string());

// The same reading of a configuration element, for callers that want the
// list (and for tests).
std::vector<DataSourceConfig> readDataSources(IConfigNode* node, ILogService* log,
                                              const std::string& baseDir = std::string());

// What in a <datasources> element (or an element that has one) can never
// work, one text per data source, naming the setting: a missing name= or
// driver=, a repeated name, password=, an unknown driver, a password in the
// conninfo, a passfile that is missing or that others may read. Empty when
// every source can work; such sources are the ones createQVDBService keeps.
std::vector<std::string> dataSourceProblems(IConfigNode* node,
                                            const std::string& baseDir = std::string());

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_QVDB_QVDB_SERVICE_H_
