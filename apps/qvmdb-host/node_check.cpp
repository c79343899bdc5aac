/*
 * Tries what a node start depends on and reports each attempt as a line, without loading a row.
 * Each attempt first notes the log's position, so that a failure can print what the log gained
 * since then as its reason. A failed item does not end the run: it is counted and the next one is
 * tried, and the count alone decides the verdict. Plug-in libraries come first, then data sources,
 * message servers, cached tables and, when an address is given, HTTP with its token file.
 */
#include "apps/qvmdb-host/node_check.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "apps/qvmdb-host/http/http_api.h"
#include "apps/qvmdb-host/http/token_file.h"
#include "platform/runtime/transport/nats_link.h"

namespace {

// The statement a load would run, made to select no row: its columns are
// the table's description.
std::string describingSql(const HostConfig::CachedTable& table) {
  std::string where = table.where;
  for (char& c : where) {
    // A configured clause may hold '{' where the statement needs '<': "qty { 5" is sent as "qty <
    // 5".
    if (c == '{') c = '<';
  }
  // An empty select list means all columns. With from "t" and where "qty { 5" this gives "select *
  // from t where qty < 5 and 1=0"; with no clause, "select * from t where 1=0".
  return "select " + (table.select.empty() ? std::string("*") : table.select) + " from " +
         table.from + (where.empty() ? " where 1=0" : " where " + where + " and 1=0");
}

// Keeps the log and the printer by reference, so both must outlive it.
class Checker {
 public:
  Checker(const HostLog& log, const std::function<void(const std::string&)>& say)
      : m_log(log), m_say(say) {}

  void ok(const std::string& line) { m_say("  ok      " + line); }
  // The second argument must come from mark(), taken before the attempt; a later mark would leave
  // out the entries that explain the failure. When nothing was logged, the line ends without a
  // reason.
  void fail(const std::string& line, std::uint64_t logged) {
    const std::string reasons = m_log.reasonsSince(logged);
    m_say("  FAILED  " + line + (reasons.empty() ? "" : ": " + reasons));
    ++m_failures;
  }
  std::uint64_t mark() const { return m_log.lastSequence(); }
  int failures() const { return m_failures; }

 private:
  const HostLog& m_log;
  const std::function<void(const std::string&)>& m_say;
  int m_failures = 0;
};

void checkSources(const HostConfig& config, IQVDBService* qvdb, Checker& check) {
  IConfigNode* sources = config.root->getChildByPath("datasources");
  // Without a datasources node the loop does not run and no source is reported.
  for (IConfigNode* child = sources != nullptr ? sources->getFirstChild() : nullptr;
       child != nullptr; child = child->getNextSibling()) {
    const char* name = child->getAttrValue("name");
    const char* driver = child->getAttrValue("driver");
    const std::string label = std::string("data source ") + (name != nullptr ? name : "") + " (" +
                              (driver != nullptr ? driver : "") + ")";
    const std::uint64_t logged = check.mark();
    IQVDBConnection* connection = qvdb != nullptr ? qvdb->getConnection(name) : nullptr;
    if (connection == nullptr) {
      check.fail(label + ": no connection", logged);
      continue;
    }
    connection->closeConnection();
    check.ok(label + ": connected");
  }
}

void checkTables(const HostConfig& config, IQVDBService* qvdb, Checker& check) {
  for (const HostConfig::CachedTable& table : config.cachedTables()) {
    const std::string label = "table " + table.name + " (" +
                              (table.type == "1" ? "whole" : "partial") + ", " + table.logicName +
                              ": " + table.from + ")";
    const std::uint64_t logged = check.mark();
    // Each table opens its own connection, so a source that is down shows up once for itself and
    // once more for every table that uses it.
    IQVDBConnection* connection =
        qvdb != nullptr ? qvdb->getConnection(table.logicName.c_str()) : nullptr;
    if (connection == nullptr) {
      check.fail(label + ": no connection to its data source", logged);
      continue;
    }
    const std::string sql = describingSql(table);
    IR4ResultSet* set = connection->executeQuery(sql.c_str());
    if (set == nullptr) {
      // There is no result set to release on this path, only the connection to close.
      connection->closeConnection();
      std::string text = label;
      text += ": the back-end refused ";
      text += sql;
      check.fail(text, logged);
      continue;
    }
    std::string columns;
    for (int32 i = 0; i < set->getColCount(); ++i) {
      const char* column = set->getColName(i);
      // Builds a list of name and type pairs parted by ", "; a column without a name is shown as
      // "?".
      columns += (columns.empty() ? "" : ", ") + std::string(column != nullptr ? column : "?") +
                 " " + set->getColType(i);
    }
    // The result set came from this connection, so it is released before the connection is closed.
    set->Release();
    connection->closeConnection();
    columns.insert(0, label + ": ");
    check.ok(columns);
  }
}

void checkLibraries(const HostConfig& config, Checker& check) {
  for (const PluginEntry& entry : config.plugins) {
    const std::uint64_t logged = check.mark();
    // Opened and closed again: none of its code runs.
    void* handle = ::dlopen(entry.library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      // Read at once, because a later call of the dl family may replace or clear the text.
      const char* reason = ::dlerror();
      std::string places;
      // Each place ends in ", " so that the closing words can follow: one place "/opt/a.so" reads
      // "(looked for /opt/a.so, then the system's path)".
      for (const std::string& place : entry.searched) places += place + ", ";
      check.fail("plug-in " + entry.library + ": " + (reason != nullptr ? reason : "cannot load") +
                     (places.empty() ? "" : " (looked for " + places + "then the system's path)"),
                 logged);
      continue;
    }
    ::dlclose(handle);
    check.ok("plug-in " + entry.library + ": loads");
  }
}

}  // namespace

bool checkNode(const HostConfig& config, NodeServices& services, const HostLog& log,
               const CheckTargets& targets, const std::function<void(const std::string&)>& say) {
  Checker check(log, say);
  say("checking " + config.path + " (no row is loaded):");
  check.ok("configuration: readable, and its settings can work");
  checkLibraries(config, check);
  checkSources(config, services.qvdb, check);
  if (services.nats != nullptr) {
    const std::uint64_t logged = check.mark();
    std::string why;
    if (services.nats->connection(&why) == nullptr) {
      check.fail("message servers " + services.nats->serverList() + ": " + why, logged);
    } else {
      check.ok("message servers " + services.nats->serverList() + ": connected");
    }
  }
  checkTables(config, services.qvdb, check);
  if (!targets.httpAddress.empty()) {
    HttpApi http("", false, "");
    std::string error;
    const std::uint64_t logged = check.mark();
    if (http.bind(targets.httpAddress, targets.httpSecurity, error)) {
      check.ok("http " + targets.httpAddress + ": can listen" +
               (targets.httpSecurity.certFile.empty() ? "" : " over TLS"));
      // A warning is printed as an ok line, so it does not make the check fail.
      if (!http.warning().empty()) check.ok(http.warning());
    } else {
      check.fail("http: " + error, logged);
    }
    struct stat info {};
    // A missing file is only reported. The loader, which could create one, is called only when
    // stat found the file, so the check itself leaves the making to the start.
    if (::stat(targets.tokenPath.c_str(), &info) != 0) {
      check.ok("token file " + targets.tokenPath + ": missing; made at the start");
    } else {
      std::string token;
      bool created = false;
      if (loadOrCreateToken(targets.tokenPath, token, created, error)) {
        check.ok("token file " + targets.tokenPath + ": readable by its owner only");
      } else {
        check.fail("token file: " + error, logged);
      }
    }
  }
  say(check.failures() == 0 ? "check passed"
                            : "check failed: " + std::to_string(check.failures()) +
                                  (check.failures() == 1 ? " item" : " items"));
  return check.failures() == 0;
}
