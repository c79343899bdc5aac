// The "sqlite" driver: a database file opened by sqlite3, rows stepped one
// at a time, so a set never holds more than its current row.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/qvdb/driver.h"

namespace qvrt {

namespace {

// Numbers inside the parentheses of a declared type: "NUMERIC(10, 2)".
void declaredArguments(const std::string& upper, int* first, int* second) {
  *first = -1;
  *second = -1;
  size_t open = upper.find('(');
  if (open == std::string::npos) return;
  const char* p = upper.c_str() + open + 1;
  auto number = [&p]() {
    while (*p == ' ') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
    long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      if (value < 100000) value = value * 10 + (*p - '0');
      ++p;
    }
    while (*p == ' ') ++p;
    return static_cast<int>(value);
  };
  *first = number();
  if (*p == ',') {
    ++p;
    *second = number();
  }
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// The order follows SQLite's own affinity rules (INT first, then the text
// words, then BLOB, then the floating words), so a column is read the way
// SQLite stores it; only NUMERIC-affinity names are told apart further.
ColumnInfo sqliteColumnFromDecl(const char* declared) {
  if (declared == nullptr || *declared == '\0') return columnOf(qvtype::kString, 0, 0);
  std::string upper(declared);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int first = 0;
  int second = 0;
  declaredArguments(upper, &first, &second);
  std::string base = upper.substr(0, upper.find('('));

  if (has(base, "INT")) {
    // 64-bit integers do not fit the I letter; a double holds them exactly up
    // to 2^53 and their text keeps every digit.
    if (has(base, "BIG") || has(base, "INT8")) return columnOf(qvtype::kDouble, 19, 0);
    return columnOf(qvtype::kInt, 10, 0);
  }
  if (has(base, "CHAR") || has(base, "CLOB") || has(base, "TEXT")) {
    bool varying = has(base, "VAR") || has(base, "VARYING");
    if (has(base, "CHAR") && !varying && (first == -1 || first == 1)) {
      return columnOf(qvtype::kChar, 1, 0);
    }
    return columnOf(qvtype::kString, first > 0 ? first : 0, 0);
  }
  if (has(base, "BLOB")) return columnOf(qvtype::kString, 0, 0);
  if (has(base, "REAL") || has(base, "FLOA") || has(base, "DOUB")) {
    return columnOf(qvtype::kDouble, 15, 6);
  }
  if (has(base, "NUMERIC") || has(base, "DECIMAL") || has(base, "NUMBER")) {
    if (first < 0) return columnOf(qvtype::kDouble, 0, 6);
    int32 scale = second < 0 ? 0 : std::min<int32>(second, kMaxScale);
    return columnOf(qvtype::kDouble, first, scale);
  }
  if (has(base, "BOOL")) return columnOf(qvtype::kInt, 1, 0);
  return columnOf(qvtype::kString, 0, 0);
}

ColumnInfo sqliteColumnFromValue(int storageClass, long long integerValue) {
  switch (storageClass) {
    case SQLITE_INTEGER:
      if (integerValue >= -2147483648LL && integerValue <= 2147483647LL) {
        return columnOf(qvtype::kInt, 10, 0);
      }
      return columnOf(qvtype::kDouble, 19, 0);
    case SQLITE_FLOAT: return columnOf(qvtype::kDouble, 15, 6);
    default: return columnOf(qvtype::kString, 0, 0);
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Virtual machine steps between two looks at the clock and the stop flag: a
// look costs a clock read, and SQLite runs millions of steps a second.
constexpr int kProgressSteps = 1000;
// Of a statement's row steps, one in this many is timed with the clock; a
// step without a look of the progress handler is short (under
// kProgressSteps instructions), and a timed short one stands for the short
// ones since the last. Two clock reads per row would cost a bulk read more
// than SQLite's own column calls.
constexpr unsigned kTimedStepEvery = 64;
// A writer of another connection holds the file: how long a statement waits
// for it, and how often it looks again.
constexpr int kBusyWaitMs = 5000;
constexpr int kBusyPauseMs = 5;
// Tables with fewer rowids than this are read in one part: a part's own
// statement and thread would cost more than they save.
constexpr long long kMinRowsToSplit = 65536;

// Rowid arithmetic that cannot overflow, whatever the rowids.
__extension__ typedef __int128 WideRowid;

// A name SQLite reads as one table of the main schema.
bool plainTableName(const char* name) {
  if (name == nullptr || !(std::isalpha(static_cast<unsigned char>(*name)) || *name == '_')) {
    return false;
  }
  for (const char* p = name; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  }
  return true;
}

class SqliteConnection;

// What the steps of one statement took so far, counted against its time-out.
struct StepTime {
  Clock::duration spent{};
  unsigned steps = 0;    // stepped so far
  unsigned untimed = 0;  // short steps since the last timed short one
};

class SqliteRowSet final : public DriverRowSet {
 public:
  // `time`: what the first step took.
  SqliteRowSet(SqliteConnection* owner, sqlite3_stmt* statement, int firstStep, StepTime time);

  const char* getStrByIndex(int32 index) override;
  double getDoubleByIndex(int32 index) override;
  int32 getIntByIndex(int32 index) override;
  int32 nextRow() override;
  // The statement is finalized here.
  void detach() override;

 protected:
  bool isNullAt(int32 index) override {
    return !end_ && statement_ != nullptr && sqlite3_column_type(statement_, index) == SQLITE_NULL;
  }
  IResultSetCells* cells() override { return &cells_; }

 private:
  ~SqliteRowSet() override;

  // The storage class of a valid cell of the current row, or -1.
  int storageOf(int32 index) {
    return valid(index) && !end_ && statement_ != nullptr ? sqlite3_column_type(statement_, index)
                                                          : -1;
  }

  class Cells final : public IResultSetCells {
   public:
    explicit Cells(SqliteRowSet& set) : set_(set) {}
    int32 QueryInterface(const char*, void**) override { return 0; }
    int32 AddRef() override { return 1; }
    int32 Release() override { return 1; }
    int32 cellInteger(int32 index, long long* value) override;
    int32 cellDouble(int32 index, double* value) override;
    int32 cellText(int32 index, const char** text, int32* length) override;

   private:
    SqliteRowSet& set_;
  };
  Cells cells_{*this};

  SqliteConnection* owner_;
  sqlite3_stmt* statement_;
  std::vector<std::string> texts_;  // formatted D texts, one per column
  StepTime time_;
};

class SqliteConnection final : public DriverConnection {
 public:
  SqliteConnection(sqlite3* db, const Logger& log, const DataSourceConfig& config,
                   std::shared_ptr<StatementGuard> guard)
      : db_(db),
        log_(log),
        name_(config.name),
        inMemory_(config.path_or_conninfo.empty() || config.path_or_conninfo == ":memory:" ||
                  config.path_or_conninfo.find("mode=memory") != std::string::npos),
        timeout_(std::chrono::milliseconds(config.statement_timeout_ms)),
        guard_(std::move(guard)) {
    sqlite3_progress_handler(db_, kProgressSteps, &SqliteConnection::onProgress, this);
    sqlite3_busy_handler(db_, &SqliteConnection::onBusy, this);
    guard_->enlist(this);
  }
  ~SqliteConnection() override {
    guard_->leave(this);
    endOpenSets();
    sqlite3_close_v2(db_);
  }

  bool healthy() override { return true; }
  bool broken() override { return false; }
  int32 executeUpdate(const char* sql) override;
  int64 lastChangedRows() override { return changed_; }
  IR4ResultSet* executeQuery(const char* sql) override { return query(sql, false); }
  // In a rollback journal, by rowid ranges while one statement of this
  // connection holds the file's shared lock. In WAL mode the connections'
  // views cannot be made one (this SQLite has no snapshot calls): not split.
  PartRead queryInParts(const PartQuery& query,
                        const std::vector<DriverConnection*>& helpers) override;
  void endOpenSets() override {
    std::vector<SqliteRowSet*> sets;
    sets.swap(open_);
    for (SqliteRowSet* set : sets) set->detach();
  }
  void interrupt() override { sqlite3_interrupt(db_); }

  // One step of `statement` within what is left of its time-out; `time`
  // (what its steps took so far) grows by this one's. Only the steps count:
  // a caller that reads a set slowly is not the statement's doing.
  int step(sqlite3_stmt* statement, StepTime* time);

  void forget(SqliteRowSet* set) {
    open_.erase(std::remove(open_.begin(), open_.end(), set), open_.end());
  }
  void logError(const char* where, const char* detail) const {
    log_.error(where, sqlite3_errcode(db_), name_.c_str(), detail, sqlite3_errmsg(db_));
  }

 private:
  int32 prepareOne(const char* sql, sqlite3_stmt** statement, const char* where);
  // executeQuery; a `part` waits for no writer and logs no failure: the
  // caller then reads in one part, which does both.
  SqliteRowSet* query(const char* sql, bool part);
  static int onProgress(void* self);
  static int onBusy(void* self, int count);
  // True when the statement must end: the host stops, or the work now
  // running is past its time-out. A row step's time since the last look
  // is added to its statement's; a step looked at this way is long.
  bool pastDeadline();
  // No step running (compiling, a commit): what runs gets the whole
  // time-out from now.
  void outsideSteps() {
    running_ = nullptr;
    deadline_ = Clock::now() + timeout_;
  }

  sqlite3* db_;
  Logger log_;
  std::string name_;
  bool inMemory_;              // every connection has a database of its own
  bool startingPart_ = false;  // a part begins: no busy wait, no failure logged
  Clock::duration timeout_;    // zero: no limit
  std::shared_ptr<StatementGuard> guard_;
  Clock::time_point deadline_;   // of the work outside a row step
  StepTime* running_ = nullptr;  // of the row step now running, if one is
  Clock::time_point mark_;       // its last look at the clock
  bool marked_ = false;          // whether it looked yet
  bool long_ = false;            // whether the progress handler looked
  std::vector<SqliteRowSet*> open_;
  int64 changed_ = -1;  // by the last executeUpdate
};

bool SqliteConnection::pastDeadline() {
  if (guard_->stopping()) return true;
  if (timeout_.count() == 0) return false;
  const Clock::time_point now = Clock::now();
  if (running_ == nullptr) return now > deadline_;
  // The part of the step before its first look goes uncounted: at most
  // kProgressSteps instructions.
  if (marked_) running_->spent += now - mark_;
  mark_ = now;
  marked_ = true;
  long_ = true;
  return running_->spent > timeout_;
}

int SqliteConnection::onProgress(void* self) {
  return static_cast<SqliteConnection*>(self)->pastDeadline() ? 1 : 0;
}

int SqliteConnection::onBusy(void* self, int count) {
  auto* connection = static_cast<SqliteConnection*>(self);
  if (connection->startingPart_) return 0;
  if (connection->pastDeadline() || count * kBusyPauseMs >= kBusyWaitMs) return 0;
  sqlite3_sleep(kBusyPauseMs);
  return 1;
}

int SqliteConnection::step(sqlite3_stmt* statement, StepTime* time) {
  if (timeout_.count() == 0) {
    running_ = nullptr;
    return sqlite3_step(statement);
  }
  const bool timed = time->steps++ % kTimedStepEvery == 0;
  running_ = time;
  long_ = false;
  marked_ = timed;
  if (timed) mark_ = Clock::now();
  const int rc = sqlite3_step(statement);
  running_ = nullptr;
  if (!marked_) {
    ++time->untimed;
    return rc;
  }
  const Clock::duration took = Clock::now() - mark_;
  if (timed && !long_) {
    time->spent += took * static_cast<int>(1 + time->untimed);
    time->untimed = 0;
  } else {
    time->spent += took;
  }
  return rc;
}

SqliteRowSet::SqliteRowSet(SqliteConnection* owner, sqlite3_stmt* statement, int firstStep,
                           StepTime time)
    : owner_(owner), statement_(statement), time_(time) {
  end_ = firstStep != SQLITE_ROW;
  empty_ = end_;
  int count = sqlite3_column_count(statement_);
  columns_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* declared = sqlite3_column_decltype(statement_, i);
    ColumnInfo info;
    if (declared != nullptr && *declared != '\0') {
      info = sqliteColumnFromDecl(declared);
    } else if (!end_) {
      info = sqliteColumnFromValue(sqlite3_column_type(statement_, i),
                                   sqlite3_column_int64(statement_, i));
    } else {
      info = sqliteColumnFromValue(0, 0);
    }
    const char* name = sqlite3_column_name(statement_, i);
    info.name = name != nullptr ? name : "";
    columns_.push_back(std::move(info));
  }
  texts_.resize(columns_.size());
  offerNulls();
}

SqliteRowSet::~SqliteRowSet() {
  if (owner_ != nullptr) owner_->forget(this);
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

void SqliteRowSet::detach() {
  owner_ = nullptr;
  end_ = true;
  if (statement_ != nullptr) sqlite3_finalize(statement_);
  statement_ = nullptr;
}

const char* SqliteRowSet::getStrByIndex(int32 index) {
  if (!valid(index)) return nullptr;
  if (end_) return "";
  const ColumnInfo& info = columns_[static_cast<size_t>(index)];
  // Only a floating-point column needs the value's storage class: a bulk
  // read asks every text column of every row, and each call costs.
  const int storage =
      info.type == qvtype::kDouble ? sqlite3_column_type(statement_, index) : SQLITE_TEXT;
  if (info.type == qvtype::kDouble &&
      (storage == SQLITE_FLOAT || (storage == SQLITE_INTEGER && info.scale > 0))) {
    // NUMERIC(10,2) keeps 1.50 as the REAL 1.5 (or 3.00 as the INTEGER 3):
    // the declared decimals are put back, as PostgreSQL prints them.
    return formatFixed(sqlite3_column_double(statement_, index), info.scale,
                       texts_[static_cast<size_t>(index)]);
  }
  const unsigned char* text = sqlite3_column_text(statement_, index);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

int32 SqliteRowSet::Cells::cellInteger(int32 index, long long* value) {
  const int storage = set_.storageOf(index);
  if (storage == SQLITE_NULL) return kCellNull;
  if (storage != SQLITE_INTEGER) return kCellOther;
  *value = sqlite3_column_int64(set_.statement_, index);
  return kCellValue;
}

int32 SqliteRowSet::Cells::cellDouble(int32 index, double* value) {
  const int storage = set_.storageOf(index);
  if (storage == SQLITE_NULL) return kCellNull;
  const ColumnInfo& info = set_.columns_[static_cast<size_t>(index)];
  if (info.type != qvtype::kDouble) return kCellOther;
  if (storage == SQLITE_FLOAT || (storage == SQLITE_INTEGER && info.scale > 0)) {
    // getStrByIndex shows exactly this double at the scale.
    *value = sqlite3_column_double(set_.statement_, index);
    return kCellValue;
  }
  if (storage != SQLITE_INTEGER) return kCellOther;
  // Shown as its digits: the same only when the double holds it exactly.
  const sqlite3_int64 whole = sqlite3_column_int64(set_.statement_, index);
  const double converted = static_cast<double>(whole);
  if (!(converted >= -9223372036854775808.0 && converted < 9223372036854775808.0) ||
      static_cast<sqlite3_int64>(converted) != whole) {
    return kCellOther;
  }
  *value = converted;
  return kCellValue;
}

int32 SqliteRowSet::Cells::cellText(int32 index, const char** text, int32* length) {
  const int storage = set_.storageOf(index);
  if (storage == SQLITE_NULL) return kCellNull;
  if (storage < 0 || set_.columns_[static_cast<size_t>(index)].type == qvtype::kDouble) {
    return kCellOther;
  }
  const unsigned char* bytes = sqlite3_column_text(set_.statement_, index);
  if (bytes == nullptr) return kCellOther;
  *text = reinterpret_cast<const char*>(bytes);
  *length = sqlite3_column_bytes(set_.statement_, index);
  return kCellValue;
}

double SqliteRowSet::getDoubleByIndex(int32 index) {
  if (!valid(index) || end_) return 0.0;
  return sqlite3_column_double(statement_, index);
}

int32 SqliteRowSet::getIntByIndex(int32 index) {
  if (!valid(index) || end_) return 0;
  if (sqlite3_column_type(statement_, index) == SQLITE_FLOAT) {
    return doubleToInt(sqlite3_column_double(statement_, index));
  }
  sqlite3_int64 value = sqlite3_column_int64(statement_, index);
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483648LL) return -2147483647 - 1;
  return static_cast<int32>(value);
}

int32 SqliteRowSet::nextRow() {
  if (end_) return 0;
  // A detached set has ended (end_), so its owner is here.
  int rc = owner_->step(statement_, &time_);
  if (rc == SQLITE_ROW) return 0;
  end_ = true;
  if (rc == SQLITE_DONE) return 0;
  if (owner_ != nullptr) owner_->logError("SqliteRowSet::nextRow step", "reading rows failed");
  return kErrStatement;
}

int32 SqliteConnection::prepareOne(const char* sql, sqlite3_stmt** statement, const char* where) {
  *statement = nullptr;
  if (sql == nullptr) {
    log_.error(where, kErrArgument, name_.c_str(), "no statement text");
    return kErrArgument;
  }
  if (guard_->stopping()) {
    log_.error(where, kErrStatement, name_.c_str(), "the host is stopping; nothing was run");
    return kErrStatement;
  }
  // Compiling may run statements of SQLite's own (reading the schema): they
  // get the time-out afresh, not what is left of the last step's.
  outsideSteps();
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, statement, &tail) != SQLITE_OK) {
    if (!startingPart_) logError(where, "prepare failed");
    return kErrStatement;
  }
  if (*statement == nullptr) {
    log_.error(where, kErrArgument, name_.c_str(), "no statement in the text");
    return kErrArgument;
  }
  // The rest may hold only blanks, semicolons and comments: whatever SQLite
  // would compile into a statement of its own is refused, so a text appended
  // to a condition never runs as a second command.
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, -1, &extra, &next);
    bool another = rc != SQLITE_OK || extra != nullptr;
    if (extra != nullptr) sqlite3_finalize(extra);
    if (another) {
      sqlite3_finalize(*statement);
      *statement = nullptr;
      log_.error(where, kErrMultiStatement, name_.c_str(),
                 "text holds more than one statement; none was run");
      return kErrMultiStatement;
    }
    if (next == tail) break;
    tail = next;
  }
  return 0;
}

int32 SqliteConnection::executeUpdate(const char* sql) {
  changed_ = -1;
  sqlite3_stmt* statement = nullptr;
  int32 rc = prepareOne(sql, &statement, "SqliteConnection::executeUpdate");
  if (rc != 0) return rc;
  // sqlite3_changes keeps the count of the last row-changing statement, so a
  // statement that changes none (DDL) would show an earlier one's: the total
  // tells whether this one changed any.
  const long long totalBefore = sqlite3_total_changes(db_);
  int step;
  StepTime time;
  do {
    step = this->step(statement, &time);
  } while (step == SQLITE_ROW);
  int32 result = 0;
  if (step != SQLITE_DONE) {
    logError("SqliteConnection::executeUpdate step", "statement failed");
    result = kErrStatement;
  }
  const long long changed = sqlite3_total_changes(db_) == totalBefore ? 0 : sqlite3_changes(db_);
  sqlite3_finalize(statement);
  // A statement that opened a transaction (BEGIN) is committed with it: the
  // connection goes back to the pool in autocommit mode.
  if (!sqlite3_get_autocommit(db_)) {
    const char* end = result == 0 ? "COMMIT" : "ROLLBACK";
    outsideSteps();
    if (sqlite3_exec(db_, end, nullptr, nullptr, nullptr) != SQLITE_OK) {
      logError("SqliteConnection::executeUpdate commit", "commit failed");
      result = kErrStatement;
    }
  }
  if (result == 0) changed_ = changed;
  return result;
}

SqliteRowSet* SqliteConnection::query(const char* sql, bool part) {
  sqlite3_stmt* statement = nullptr;
  // Compiling may read the schema, which takes the shared lock too.
  startingPart_ = part;
  const int32 prepared = prepareOne(sql, &statement, "SqliteConnection::executeQuery");
  startingPart_ = false;
  if (prepared != 0) return nullptr;
  // A query reads: one that would change the database is refused unrun.
  if (sqlite3_stmt_readonly(statement) == 0) {
    log_.error("SqliteConnection::executeQuery", kErrArgument, name_.c_str(),
               "the statement would change the database; nothing was run");
    sqlite3_finalize(statement);
    return nullptr;
  }
  StepTime time;
  startingPart_ = part;
  int first = step(statement, &time);
  startingPart_ = false;
  if (first != SQLITE_ROW && first != SQLITE_DONE) {
    if (!part) logError("SqliteConnection::executeQuery step", "query failed");
    sqlite3_finalize(statement);
    return nullptr;
  }
  auto* set = new SqliteRowSet(this, statement, first, time);
  open_.push_back(set);
  return set;
}

PartRead SqliteConnection::queryInParts(const PartQuery& query,
                                        const std::vector<DriverConnection*>& helpers) {
  PartRead read;
  if (helpers.empty() || inMemory_ || guard_->stopping() || !plainTableName(query.table)) {
    return read;
  }
  const std::string table = query.table;
  // Stays on its row, holding the shared lock, until every part has begun:
  // in a rollback journal no writer commits while a reader holds it, so
  // each part's first read finds the state this one found, and keeps it to
  // its end. A column named like the rowid would stand in for it.
  const std::string probe = "select (select min(rowid) from " + table +
                            "), (select max(rowid) from " + table +
                            "), (select count(*) from pragma_table_info('" + table +
                            "') where lower(name) in ('rowid', 'oid', '_rowid_'))";
  sqlite3_stmt* anchor = nullptr;
  sqlite3_stmt* mode = nullptr;
  outsideSteps();
  bool split = sqlite3_prepare_v2(db_, probe.c_str(), -1, &anchor, nullptr) == SQLITE_OK &&
               sqlite3_step(anchor) == SQLITE_ROW &&
               sqlite3_column_type(anchor, 0) != SQLITE_NULL &&
               sqlite3_column_int64(anchor, 2) == 0 &&
               sqlite3_prepare_v2(db_, "pragma journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
               sqlite3_step(mode) == SQLITE_ROW;
  if (split) {
    const unsigned char* journal = sqlite3_column_text(mode, 0);
    if (journal != nullptr && std::string(reinterpret_cast<const char*>(journal)) == "wal") {
      read.unshared =
          "WAL mode: this SQLite has no snapshot that connections could share; "
          "each read is one statement";
      split = false;
    }
  }
  sqlite3_finalize(mode);
  const WideRowid low = split ? sqlite3_column_int64(anchor, 0) : 0;
  const WideRowid span =
      split ? static_cast<WideRowid>(sqlite3_column_int64(anchor, 1)) - low + 1 : 0;
  if (!split || span < kMinRowsToSplit) {
    sqlite3_finalize(anchor);
    return read;
  }
  const int parts = static_cast<int>(helpers.size()) + 1;
  std::vector<std::string> bounds;
  for (int i = 1; i < parts; ++i) {
    bounds.push_back(std::to_string(static_cast<long long>(low + span * i / parts)));
  }
  read.sets = startParts(query, "rowid", bounds, [&](std::size_t i, const std::string& text) {
    SqliteConnection* on = i == 0 ? this : static_cast<SqliteConnection*>(helpers[i - 1]);
    return static_cast<DriverRowSet*>(on->query(text.c_str(), true));
  });
  sqlite3_finalize(anchor);
  return read;
}

}  // namespace

std::unique_ptr<DriverConnection> openSqliteConnection(const DataSourceConfig& config,
                                                       const Logger& log,
                                                       std::shared_ptr<StatementGuard> guard) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(config.path_or_conninfo.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    log.error("openSqliteConnection", rc, config.name.c_str(), config.path_or_conninfo.c_str(),
              db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  // Connections of one pool share the file: a writer makes the others wait
  // rather than fail at once (the connection's busy handler, which also
  // gives up at the time-out or a stop).
  sqlite3_extended_result_codes(db, 1);
  return std::make_unique<SqliteConnection>(db, log, config, std::move(guard));
}

}  // namespace qvrt
