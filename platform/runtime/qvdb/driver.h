// The drivers behind the back-end database service, and the mapping of their
// column types to the system's type letters.
#ifndef QVMDB_PLATFORM_RUNTIME_QVDB_DRIVER_H_
#define QVMDB_PLATFORM_RUNTIME_QVDB_DRIVER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/log_service.h"
#include "host/result_set.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "platform/runtime/qvdb/row_set.h"

namespace qvrt {

// Result codes of executeUpdate (and of the drivers' failures).
constexpr int32 kErrArgument = -1;
constexpr int32 kErrMultiStatement = -2;
constexpr int32 kErrStatement = -3;
constexpr int32 kErrConnectionLost = -4;

// The log service as the drivers use it: nullptr-safe, callable from any
// thread. Values never include a password: the service refuses
// configurations that hold one, and server messages do not echo it.
class Logger {
 public:
  explicit Logger(ILogService* service) : service_(service) {}
  void error(const char* where, int32 number, const char* v1 = nullptr, const char* v2 = nullptr,
             const char* v3 = nullptr) const {
    if (service_ != nullptr) service_->logError(where, number, v1, v2, v3, nullptr);
  }

 private:
  ILogService* service_;
};

class DriverRowSet;
class DriverConnection;

// A read split into parts (IQVDBParts), as a driver makes it.
struct PartRead {
  // The first on the connection asked, then one on each helper in order; no
  // sets: not split.
  std::vector<DriverRowSet*> sets;
  // Why this back-end cannot give parts one view, for a log entry once per
  // data source; NULL when it can (or the read was not split for another
  // reason).
  const char* unshared = nullptr;
};

// What a split read reads: "select <columns> from <table> where (<condition>)".
struct PartQuery {
  const char* columns;
  const char* table;
  const char* condition;  // NULL or "": none
};

// Begins the parts of a split read by ranges of `address` (the back-end's
// row address: rowid, ctid) cut at `bounds` (ascending, as the back-end
// reads them; one fewer than the parts): parts 1 to n-1 first, then part 0,
// each with start(i, its statement). The sets in part order; none when one
// did not begin (those begun are released).
std::vector<DriverRowSet*> startParts(
    const PartQuery& query, const char* address, const std::vector<std::string>& bounds,
    const std::function<DriverRowSet*(std::size_t, const std::string&)>& start);

// One open driver connection. Used by one thread at a time.
class DriverConnection {
 public:
  virtual ~DriverConnection() = default;
  // Cheap check before the pool hands the connection out: false when the
  // server is known to have gone (no round trip is made).
  virtual bool healthy() = 0;
  // True once a statement failed because the connection was lost; the pool
  // then closes it instead of keeping it.
  virtual bool broken() = 0;
  virtual int32 executeUpdate(const char* sql) = 0;
  // The rows the last executeUpdate changed (0 for a statement that changes
  // no rows, such as DDL); -1 when it failed or none ran yet.
  virtual int64 lastChangedRows() = 0;
  virtual IR4ResultSet* executeQuery(const char* sql) = 0;
  // Ends the sets still open on this connection (they then read as ended);
  // called when the connection goes back to its pool.
  virtual void endOpenSets() = 0;
  // Ends the statement now running on this connection, if any. Callable
  // from any thread while the connection is enlisted in its StatementGuard.
  virtual void interrupt() = 0;
  // The read of IQVDBParts over this connection and `helpers`: idle, open
  // connections of the same data source (so of this driver), one part on
  // each helper it uses. A driver that cannot split reads none.
  virtual PartRead queryInParts(const PartQuery&, const std::vector<DriverConnection*>&) {
    return PartRead{};
  }
};

// What the connections of one service share to be stopped: once stop() is
// called, every enlisted connection's running statement is interrupted and
// every later statement fails at once. Callable from any thread.
class StatementGuard {
 public:
  // A connection enlists once it is open and leaves before it closes.
  void enlist(DriverConnection* connection);
  void leave(DriverConnection* connection);
  void stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stopping_{false};
  // Held across the interrupts: a connection cannot close while it is
  // being interrupted.
  std::mutex mutex_;
  std::vector<DriverConnection*> live_;
};

// A driver's result set: its rows are read from its connection's statement
// as the caller moves on, so it lives no longer than the connection's loan.
// Used by the thread that holds the connection.
class DriverRowSet : public RowSetBase {
 public:
  int32 isEndOfSet() override { return end_ ? 1 : 0; }
  int32 isEmptySet() override { return empty_ ? 1 : 0; }
  // The connection goes back to its pool (DriverConnection::endOpenSets): the
  // set lets go of the statement and reads as ended from then on; Release
  // still deletes it.
  virtual void detach() = 0;
  // Called once the set is gone and its driver has let go of its statement:
  // a part read on a helper connection gives the helper back.
  void whenReleased(std::function<void()> released) { released_ = std::move(released); }

 protected:
  ~DriverRowSet() override {
    if (released_) released_();
  }
  std::function<void()> released_;
  bool end_ = false;    // past the last row, or detached
  bool empty_ = false;  // the statement gave no row at all
};

// nullptr (logged) when the database cannot be opened. The connection
// enlists in `guard` for as long as it is open.
std::unique_ptr<DriverConnection> openSqliteConnection(const DataSourceConfig& config,
                                                       const Logger& log,
                                                       std::shared_ptr<StatementGuard> guard);
// nullptr (logged) when the server cannot be reached or refuses the login.
std::unique_ptr<DriverConnection> openPostgresConnection(const DataSourceConfig& config,
                                                         const Logger& log,
                                                         std::shared_ptr<StatementGuard> guard);
// False in a build without libpq (Windows): its "postgresql" sources are left
// out, and openPostgresConnection opens nothing.
bool postgresDriverBuilt();

// True when a libpq conninfo text names a password (or cannot be parsed, in
// which case it is refused all the same).
bool conninfoHasPassword(const std::string& conninfo);

// A column of the given letter, width and scale, without its name.
inline ColumnInfo columnOf(char type, int32 width, int32 scale) {
  ColumnInfo info;
  info.type = type;
  info.width = width;
  info.scale = scale;
  return info;
}

// The column of an SQLite declared type ("NUMERIC(10,2)", "VARCHAR(20)", ...);
// `declared` nullptr or "" gives an S column whose caller decides from the
// first value (see sqliteColumnFromValue).
ColumnInfo sqliteColumnFromDecl(const char* declared);
// For expressions without a declared type: from the storage class of the
// first row's value (SQLITE_INTEGER etc.; 0 when there is no row).
ColumnInfo sqliteColumnFromValue(int storageClass, long long integerValue);
// The column of a PostgreSQL type oid and type modifier (PQftype, PQfmod).
ColumnInfo pgColumnFromType(unsigned int oid, int typmod);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_QVDB_DRIVER_H_
