// Pools, the service object and the reading of the data-source configuration.
#include "platform/runtime/qvdb/qvdb_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/runtime/qvdb/driver.h"

namespace qvrt {

// Hands out database connections by data-source name, from one pool per source, and builds the
// service that owns those pools from a configuration tree. readDataSources turns the tree into
// configs, the service constructor keeps those that sourceProblem accepts, and getConnection wraps
// a driver connection that closeConnection later gives back. Each pool counts its places under its
// own mutex and wakes waiters through returned_. All pools share one StatementGuard, so a single
// stop reaches the running statements of every source. dataSourceProblems walks the same tree but
// returns texts and builds nothing.
void StatementGuard::enlist(DriverConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.push_back(connection);
}

// Takes the same mutex as stop(), so a connection that leaves waits until a running round of
// interrupts is over.
void StatementGuard::leave(DriverConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(std::remove(live_.begin(), live_.end(), connection), live_.end());
}

void StatementGuard::stop() {
  // Set first: a statement that starts while the running ones are being
  // interrupted fails at its start instead.
  stopping_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mutex_);
  // interrupt() runs with the mutex held: no connection can drop off the list while the loop still
  // uses its pointer.
  for (DriverConnection* connection : live_) connection->interrupt();
}

// Splits one query into ranges of address, one more than there are bounds. With bounds 10 and 20
// the parts are "< 10", ">= 10 and < 20" and ">= 20", so no value falls into two parts. The bounds
// go into the text as they are and must ascend. The result holds either a set for every part or
// nothing.
std::vector<DriverRowSet*> startParts(
    const PartQuery& query, const char* address, const std::vector<std::string>& bounds,
    const std::function<DriverRowSet*(std::size_t, const std::string&)>& start) {
  std::string head = std::string("select ") + query.columns + " from " + query.table + " where ";
  // The parentheses keep an "or" inside the condition from taking in the range test that follows
  // it.
  if (query.condition != nullptr && *query.condition != '\0') {
    head += std::string("(") + query.condition + ") and ";
  }
  const std::size_t parts = bounds.size() + 1;
  auto statement = [&](std::size_t i) {
    if (i == 0) return head + address + " < " + bounds[0];
    std::string text = head + address + " >= " + bounds[i - 1];
    if (i + 1 < parts) text += std::string(" and ") + address + " < " + bounds[i];
    return text;
  };
  std::vector<DriverRowSet*> sets(parts, nullptr);
  // Without bounds nothing starts, which also keeps statement(0) from reading a bounds[0] that
  // does not exist.
  bool begun = !bounds.empty();
  for (std::size_t i = 1; begun && i < parts; ++i)
    begun = (sets[i] = start(i, statement(i))) != nullptr;
  // Part 0 starts last, so a failure in any other part leaves it unstarted.
  if (begun) begun = (sets[0] = start(0, statement(0))) != nullptr;
  if (begun) return sets;
  // One part failed: the sets already begun are released here, as the caller gets an empty list
  // and could not do it.
  for (DriverRowSet* set : sets) {
    if (set != nullptr) set->Release();
  }
  return {};
}

ConnectionPool::ConnectionPool(DataSourceConfig config, std::shared_ptr<Logger> log,
                               std::shared_ptr<StatementGuard> guard)
    : config_(std::move(config)), log_(std::move(log)), guard_(std::move(guard)) {
  // A pool of 0 passes intAttr, but acquire could then never open anything, so at least one place
  // is kept.
  if (config_.pool < 1) config_.pool = 1;
  if (config_.wait_ms < 0) config_.wait_ms = 0;
  if (config_.statement_timeout_ms < 0) config_.statement_timeout_ms = 0;
}

ConnectionPool::~ConnectionPool() = default;

// Anything but "sqlite" goes to the PostgreSQL opener; the service constructor has already refused
// other driver names through sourceProblem.
std::unique_ptr<DriverConnection> ConnectionPool::open() {
  if (config_.driver == "sqlite") return openSqliteConnection(config_, *log_, guard_);
  return openPostgresConnection(config_, *log_, guard_);
}

// Tries an idle connection first, then a free place, then waits if allowed. open_ counts idle
// connections, those handed out and those still being opened, and stays within config_.pool.
// Without wait it can still take time, since it may open a new connection.
std::unique_ptr<DriverConnection> ConnectionPool::acquire(bool wait) {
  qv::MutexLock lock(mutex_);
  // Fixed once before the loop, so a thread that wakes up and finds nothing does not start its
  // waiting time anew.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.wait_ms);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<DriverConnection> candidate = std::move(idle_.back());
      idle_.pop_back();
      // The check is local (no round trip), so it is made under the lock.
      if (candidate->healthy()) return candidate;
      // The server restarted or dropped us: this place is reopened below.
      --open_;
      // Closing happens outside the lock. Another thread may take the freed place meanwhile, which
      // is why both idle_ and open_ are looked at again afterwards.
      lock.unlock();
      candidate.reset();
      lock.lock();
    }
    if (open_ < config_.pool) {
      // The place is reserved before the lock is dropped; otherwise several threads could see the
      // same free place and go over the limit.
      ++open_;
      lock.unlock();
      // Connecting can take a while; other threads keep using the pool.
      std::unique_ptr<DriverConnection> fresh = open();
      lock.lock();
      if (fresh) return fresh;
      // A failed open frees the place and wakes one waiter, who may try it. This caller gets null
      // at once, without waiting for another connection.
      --open_;
      returned_.notify_one();
      return nullptr;
    }
    if (!wait) return nullptr;
    ++waiting_;
    const bool timedOut = returned_.wait_until(lock.native(), deadline) == std::cv_status::timeout;
    --waiting_;
    // A timeout counts as failure only if there is still nothing to take: a connection given back
    // at the last moment is picked up by another turn of the loop.
    if (timedOut && idle_.empty() && open_ >= config_.pool) {
      log_->error("ConnectionPool::acquire wait", kErrConnectionLost, config_.name.c_str(),
                  "no free connection in time");
      return nullptr;
    }
  }
}

// Every connection taken from acquire or tryAcquire has to come back here, or its place stays
// counted in open_ for good.
void ConnectionPool::giveBack(std::unique_ptr<DriverConnection> connection) {
  if (!connection) return;
  connection->endOpenSets();
  bool keep = !connection->broken();
  // A broken connection is closed before open_ goes down, so its place is not offered while it is
  // still open.
  if (!keep) connection.reset();  // closes outside the lock below
  qv::MutexLock lock(mutex_);
  if (keep) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  // Both outcomes leave exactly one thing to take, an idle connection or a free place, so one
  // waiter is enough.
  returned_.notify_one();
}

std::unique_ptr<DriverConnection> ConnectionPool::acquire() { return acquire(true); }

std::unique_ptr<DriverConnection> ConnectionPool::tryAcquire() { return acquire(false); }

void ConnectionPool::noteUnshared(const char* why) {
  // exchange returns the earlier value, so only the first caller gets past this line and the log
  // gets one entry per pool.
  if (unsharedLogged_.exchange(true)) return;
  log_->error("ConnectionPool reads in one part", kErrArgument, config_.name.c_str(), why);
}

int ConnectionPool::openCount() {
  qv::MutexLock lock(mutex_);
  return open_;
}

int ConnectionPool::waitingCount() {
  qv::MutexLock lock(mutex_);
  return waiting_;
}

PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool> pool,
                                   std::unique_ptr<DriverConnection> driver)
    : pool_(std::move(pool)), driver_(std::move(driver)) {}

PooledConnection::~PooledConnection() = default;

// The pointers handed out lead to this object or to members of it; none outlives closeConnection.
int32 PooledConnection::QueryInterface(const char* id, void** out) {
  if (id != nullptr && out != nullptr && std::strcmp(id, "IQVDBConnection") == 0) {
    *out = static_cast<IQVDBConnection*>(this);
    return 1;
  }
  if (id != nullptr && out != nullptr && std::strcmp(id, kQVDBChangesId) == 0) {
    *out = static_cast<IQVDBChanges*>(&changes_);
    return 1;
  }
  if (id != nullptr && out != nullptr && std::strcmp(id, kQVDBPartsId) == 0) {
    *out = static_cast<IQVDBParts*>(&parts_);
    return 1;
  }
  return 0;
}

// Reads one query over several connections of the same pool. With most = 4 it borrows up to three
// helpers and uses its own connection as the fourth; with one helper to be had, it asks for two
// parts. The array at sets needs room for most entries. A result of 0 means that nothing was
// written there.
int32 PooledConnection::Parts::executeQueryInParts(const char* columns, const char* table,
                                                   const char* condition, int32 most,
                                                   IR4ResultSet** sets) {
  if (columns == nullptr || table == nullptr || sets == nullptr || most < 2) return 0;
  const std::shared_ptr<ConnectionPool>& pool = owner_.pool_;
  std::vector<std::unique_ptr<DriverConnection>> helpers;
  while (static_cast<int32>(helpers.size()) + 1 < most) {
    // Helpers are taken without waiting: a thread that holds one connection and waits for more
    // could block others doing the same.
    std::unique_ptr<DriverConnection> helper = pool->tryAcquire();
    if (!helper) break;
    helpers.push_back(std::move(helper));
  }
  PartRead read;
  if (!helpers.empty()) {
    std::vector<DriverConnection*> borrowed;
    borrowed.reserve(helpers.size());
    for (const std::unique_ptr<DriverConnection>& helper : helpers)
      borrowed.push_back(helper.get());
    read = owner_.driver_->queryInParts(PartQuery{columns, table, condition}, borrowed);
  }
  if (read.unshared != nullptr) pool->noteUnshared(read.unshared);
  // A single set is no split, so it is released and reported as 0.
  if (read.sets.size() < 2) {
    for (DriverRowSet* set : read.sets) set->Release();
    read.sets.clear();
  }
  for (std::size_t i = 0; i < read.sets.size(); ++i) {
    // Set 0 belongs to the caller's own connection, which goes back through closeConnection. Set i
    // belongs to helpers[i - 1].
    if (i > 0) {
      // The part's connection goes back once its set is gone.
      std::shared_ptr<ConnectionPool> home = pool;
      // Ownership passes to the callback as a raw pointer, as a lambda holding a unique_ptr cannot
      // be copied. The captured home keeps the pool alive until the set is released.
      DriverConnection* helper = helpers[i - 1].release();
      read.sets[i]->whenReleased(
          [home, helper] { home->giveBack(std::unique_ptr<DriverConnection>(helper)); });
    }
    sets[i] = read.sets[i];
  }
  // Helpers whose set went out are null by now; those left over go back at once.
  for (std::unique_ptr<DriverConnection>& helper : helpers) {
    if (helper) pool->giveBack(std::move(helper));
  }
  return static_cast<int32>(read.sets.size());
}

int64 PooledConnection::Changes::lastChangedRows() { return owner_.driver_->lastChangedRows(); }

int32 PooledConnection::executeUpdate(const char* sql) { return driver_->executeUpdate(sql); }

IR4ResultSet* PooledConnection::executeQuery(const char* sql) { return driver_->executeQuery(sql); }

// Deletes the object, so the caller must not touch it, or any interface got from it, afterwards.
int32 PooledConnection::closeConnection() {
  pool_->giveBack(std::move(driver_));
  delete this;
  return 0;
}

// Returns null for a usable source, else a fixed text. The build check must come before the
// conninfo check: without libpq every conninfo counts as holding a password, and the message would
// mislead.
const char* sourceProblem(const DataSourceConfig& source) {
  if (source.driver != "sqlite" && source.driver != "postgresql") {
    return "unknown driver (sqlite or postgresql)";
  }
  if (source.driver == "postgresql" && !postgresDriverBuilt()) {
    return "the postgresql driver is not part of this build";
  }
  if (source.driver == "postgresql" && conninfoHasPassword(source.path_or_conninfo)) {
    return "conninfo holds a password; use passfile or PGPASSWORD";
  }
  return nullptr;
}

// Opens no connection; that waits for the first acquire. A bad source is logged and left out while
// the others still work. The methods below only read pools_, and so take no lock for it.
QVDBService::QVDBService(const std::vector<DataSourceConfig>& sources, ILogService* log)
    : log_(std::make_shared<Logger>(log)), guard_(std::make_shared<StatementGuard>()) {
  for (const DataSourceConfig& source : sources) {
    const char* name = source.name.c_str();
    if (source.name.empty()) {
      log_->error("QVDBService data source", kErrArgument, "(empty name)", "left out");
      continue;
    }
    // Only accepted sources are in pools_, so a name whose first entry was refused can still be
    // taken by a later one.
    if (pools_.count(source.name) != 0) {
      log_->error("QVDBService data source", kErrArgument, name, "name repeated; left out");
      continue;
    }
    if (const char* problem = sourceProblem(source)) {
      // The problem never quotes the conninfo: it may hold a secret.
      log_->error("QVDBService data source", kErrArgument, name, problem, "left out");
      continue;
    }
    pools_.emplace(source.name, std::make_shared<ConnectionPool>(source, log_, guard_));
  }
}

QVDBService::~QVDBService() = default;

int32 QVDBService::QueryInterface(const char* id, void** out) {
  if (id == nullptr || out == nullptr) return 0;
  if (std::strcmp(id, kQVDBServiceId) == 0 || std::strcmp(id, "IQVDBService") == 0) {
    *out = static_cast<IQVDBService*>(this);
    return 1;
  }
  if (std::strcmp(id, kQVDBSourcesId) == 0) {
    *out = static_cast<IQVDBSources*>(&sources_);
    return 1;
  }
  return 0;
}

int32 QVDBService::Sources::hasDataSource(const char* dataSource) {
  return dataSource != nullptr && owner_.pools_.count(dataSource) != 0 ? 1 : 0;
}

int32 QVDBService::AddRef() { return ++refs_; }

int32 QVDBService::Release() {
  // The count is kept in a local because refs_ is gone after the delete.
  int32 left = --refs_;
  if (left == 0) delete this;
  return left;
}

// May block for up to wait_ms when the pool is used up. The caller owns the result and ends it
// with closeConnection.
IQVDBConnection* QVDBService::getConnection(const char* dataSource) {
  if (dataSource == nullptr) return nullptr;
  auto found = pools_.find(dataSource);
  if (found == pools_.end()) {
    log_->error("QVDBService::getConnection", kErrArgument, dataSource,
                "data source not configured");
    return nullptr;
  }
  std::unique_ptr<DriverConnection> driver = found->second->acquire();
  if (!driver) return nullptr;
  return new PooledConnection(found->second, std::move(driver));
}

// Counts idle connections and those being opened too; -1 means an unknown name, as in waitingFor.
int QVDBService::openConnections(const std::string& dataSource) {
  auto found = pools_.find(dataSource);
  return found == pools_.end() ? -1 : found->second->openCount();
}

int QVDBService::waitingFor(const std::string& dataSource) {
  auto found = pools_.find(dataSource);
  return found == pools_.end() ? -1 : found->second->waitingCount();
}

void QVDBService::interruptStatements() { guard_->stop(); }

IQVDBService* createQVDBService(const std::vector<DataSourceConfig>& sources, ILogService* log) {
  return new QVDBService(sources, log);
}

namespace {

int intAttr(IConfigNode* node, const char* name, int fallback) {
  const char* text = node->getAttrValue(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Falls back on trailing text ("12x"), negative numbers and anything above 1000000; a number too
  // big for long is clamped by strtol and so fails here too. "0" is accepted.
  if (*end != '\0' || value < 0 || value > 1000000) return fallback;
  return static_cast<int>(value);
}

std::string textAttr(IConfigNode* node, const char* name) {
  const char* text = node->getAttrValue(name);
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

std::vector<DataSourceConfig> readDataSources(IConfigNode* node, ILogService* log,
                                              const std::string& baseDir) {
  std::vector<DataSourceConfig> sources;
  if (node == nullptr) return sources;
  Logger logger(log);
  // The sources may sit under a "datasources" child or directly under the node. Element names are
  // not looked at: each child counts as a source.
  if (IConfigNode* inner = node->getChildByPath("datasources")) node = inner;
  for (IConfigNode* child = node->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    DataSourceConfig source;
    source.name = textAttr(child, "name");
    source.driver = textAttr(child, "driver");
    if (source.name.empty() || source.driver.empty()) {
      logger.error("readDataSources", kErrArgument, "element without name= or driver=", "left out");
      continue;
    }
    // Asks for the attribute itself, not through textAttr, so an empty password="" is refused as
    // well.
    if (child->getAttrValue("password") != nullptr) {
      logger.error("readDataSources", kErrArgument, source.name.c_str(),
                   "password= is not accepted; use passfile or PGPASSWORD; left out");
      continue;
    }
    if (source.driver == "sqlite") {
      source.path_or_conninfo = textAttr(child, "path");
      // A path with a root ("/x"; on Windows also "C:\x", "\x") is not the
      // base folder's.
      if (!baseDir.empty() && !source.path_or_conninfo.empty() &&
          !std::filesystem::path(source.path_or_conninfo).has_root_path() &&
          source.path_or_conninfo != ":memory:") {
        // With base folder "/srv", "a.db" becomes "/srv/a.db".
        source.path_or_conninfo = baseDir + "/" + source.path_or_conninfo;
      }
    } else {
      // Unknown drivers come through here as well; the service constructor refuses them later.
      source.path_or_conninfo = textAttr(child, "conninfo");
      source.passfile = textAttr(child, "passfile");
      // libpq opens the file at each connection, after the host may have
      // changed its working folder: a relative name is fixed now.
      if (!baseDir.empty() && !source.passfile.empty() && source.passfile[0] != '/') {
        source.passfile = baseDir + "/" + source.passfile;
      }
    }
    source.pool = intAttr(child, "pool", source.pool);
    source.wait_ms = intAttr(child, "wait_ms", source.wait_ms);
    source.fetch_rows = intAttr(child, "fetch_rows", source.fetch_rows);
    source.statement_timeout_ms =
        intAttr(child, "statement_timeout_ms", source.statement_timeout_ms);
    sources.push_back(std::move(source));
  }
  return sources;
}

// Reports at most one problem per source, as each finding moves on to the next child. An empty
// result means none was found.
std::vector<std::string> dataSourceProblems(IConfigNode* node, const std::string& baseDir) {
  std::vector<std::string> problems;
  if (node == nullptr) return problems;
  if (IConfigNode* inner = node->getChildByPath("datasources")) node = inner;
  std::vector<std::string> names;
  for (IConfigNode* child = node->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    const std::string name = textAttr(child, "name");
    const std::string label = "data source " + (name.empty() ? std::string("(no name=)") : name);
    if (name.empty() || textAttr(child, "driver").empty()) {
      problems.push_back(label + ": needs both name= and driver=");
      continue;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      problems.push_back(label + ": the name is given twice");
      continue;
    }
    // Noted before the remaining checks, so a second use of a name is reported even if the first
    // entry has a problem of its own.
    names.push_back(name);
    if (child->getAttrValue("password") != nullptr) {
      problems.push_back(label +
                         ": password= is not accepted; use passfile= (mode 600) or PGPASSWORD");
      continue;
    }
    DataSourceConfig source;
    source.driver = textAttr(child, "driver");
    source.path_or_conninfo = textAttr(child, "conninfo");
    if (const char* problem = sourceProblem(source)) {
      problems.push_back(label + ": driver=\"" + source.driver + "\": " + problem);
      continue;
    }
    std::string passfile = textAttr(child, "passfile");
    if (source.driver != "postgresql" || passfile.empty()) continue;
    // Must follow the same rule as readDataSources, so that the file checked is the one libpq will
    // be given.
    if (!baseDir.empty() && passfile[0] != '/') passfile.insert(0, baseDir + "/");
    std::string text = label;
    text += ": the passfile ";
    text += passfile;
    // The test on st_mode below wants no rights for group and others: 0600 & 077 is 0 and passes,
    // 0640 & 077 is 040 and is reported.
    struct stat info {};
    if (::stat(passfile.c_str(), &info) != 0) {
      problems.push_back(text + " does not exist");
    }
#ifndef _WIN32
    else if ((info.st_mode & 077) != 0) {
      // libpq itself ignores such a file and the connection fails later
      // without saying why.
      problems.push_back(text + " may be read by others; chmod 600 it");
    }
#endif
  }
  return problems;
}

// A null node gives no service at all, while a node without usable sources gives one that knows no
// names.
IQVDBService* createQVDBService(IConfigNode* node, ILogService* log, const std::string& baseDir) {
  if (node == nullptr) return nullptr;
  return new QVDBService(readDataSources(node, log, baseDir), log);
}

}  // namespace qvrt
