// The "postgresql" driver over libpq. Statements go through the extended
// query protocol (PQsendQueryParams / PQexecParams), which the server refuses
// for a text of more than one command. Rows are streamed either in
// single-row mode or through a cursor read in FETCH batches.
#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/qvdb/driver.h"

namespace qvrt {

namespace {

// Type oids of pg_type that the mapping tells apart.
constexpr Oid kBoolOid = 16;
constexpr Oid kCharOid = 18;  // the one-byte "char"
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kNumericOid = 1700;

}  // namespace

ColumnInfo pgColumnFromType(unsigned int oid, int typmod) {
  switch (oid) {
    case kInt2Oid: return columnOf(qvtype::kInt, 5, 0);
    case kInt4Oid: return columnOf(qvtype::kInt, 10, 0);
    case kInt8Oid: return columnOf(qvtype::kDouble, 19, 0);
    case kOidOid: return columnOf(qvtype::kDouble, 10, 0);
    case kFloat4Oid: return columnOf(qvtype::kDouble, 7, 6);
    case kFloat8Oid: return columnOf(qvtype::kDouble, 15, 6);
    case kNumericOid: {
      if (typmod < 4) return columnOf(qvtype::kDouble, 0, 6);
      int precision = ((typmod - 4) >> 16) & 0xffff;
      // The low half is a signed scale since PostgreSQL 15; a negative one
      // rounds left of the point, so no decimals are shown.
      int scale = static_cast<int16_t>((typmod - 4) & 0xffff);
      if (scale < 0) scale = 0;
      if (scale > kMaxScale) scale = kMaxScale;
      return columnOf(qvtype::kDouble, precision, scale);
    }
    case kBoolOid:
    case kCharOid: return columnOf(qvtype::kChar, 1, 0);
    case kBpcharOid:
      if (typmod == 5) return columnOf(qvtype::kChar, 1, 0);
      return columnOf(qvtype::kString, typmod > 4 ? typmod - 4 : 0, 0);
    case kVarcharOid: return columnOf(qvtype::kString, typmod > 4 ? typmod - 4 : 0, 0);
    case kNameOid: return columnOf(qvtype::kString, 63, 0);
    default: return columnOf(qvtype::kString, 0, 0);
  }
}

bool postgresDriverBuilt() { return true; }

bool conninfoHasPassword(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    PQfreemem(error);
    return true;
  }
  bool found = false;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        option->val[0] != '\0') {
      found = true;
    }
  }
  PQconninfoFree(options);
  return found;
}

namespace {

class PgConnection;

class PgRowSet final : public DriverRowSet {
 public:
  // `first` is the first result of the statement (a row in single-row mode,
  // or the first FETCH batch); the set owns it.
  PgRowSet(PgConnection* owner, PGresult* first, bool cursor);

  const char* getStrByIndex(int32 index) override;
  double getDoubleByIndex(int32 index) override;
  int32 getIntByIndex(int32 index) override;
  int32 nextRow() override;
  // What is left of the stream is given up: the set no longer touches the
  // connection.
  void detach() override;

 protected:
  bool isNullAt(int32 index) override {
    return !end_ && result_ != nullptr && PQgetisnull(result_, row_, index) != 0;
  }

 private:
  ~PgRowSet() override;
  bool loadBatch(PGresult* result);
  void endOnFailure(PGresult* failure);
  void finish(bool completed);

  PgConnection* owner_;  // nullptr once the stream is over
  PGresult* result_;
  int row_ = 0;
  int rows_ = 0;
  bool cursor_;
  std::vector<bool> reformat_;      // float columns: text printed with the scale
  std::vector<std::string> texts_;  // their formatted texts
};

class PgConnection final : public DriverConnection {
 public:
  PgConnection(PGconn* conn, const Logger& log, const DataSourceConfig& config,
               std::shared_ptr<StatementGuard> guard)
      : conn_(conn),
        log_(log),
        name_(config.name),
        fetchRows_(config.fetch_rows),
        timeoutMs_(config.statement_timeout_ms),
        guard_(std::move(guard)) {
    guard_->enlist(this);
  }
  ~PgConnection() override {
    guard_->leave(this);
    endOpenSets();
    PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  bool healthy() override;
  bool broken() override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
  int32 executeUpdate(const char* sql) override;
  int64 lastChangedRows() override { return changed_; }
  IR4ResultSet* executeQuery(const char* sql) override;
  // By ranges of the table's blocks (ctid), each part in a transaction that
  // imports the snapshot this connection's transaction exported.
  PartRead queryInParts(const PartQuery& query,
                        const std::vector<DriverConnection*>& helpers) override;
  void endOpenSets() override {
    if (streaming_ != nullptr) streaming_->detach();
  }
  void interrupt() override {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    if (cancel_ == nullptr) return;
    char error[256];
    PQcancel(cancel_, error, sizeof error);
  }
  // The settings every statement of the session relies on, made after each
  // (re)connection: the time-out, and strings read as SQL reads them (no
  // backslash escapes), as the plug-in's check of conditions reads them.
  bool prepareSession();

  // Next result of a single-row stream; nullptr at its end.
  PGresult* nextResult() { return PQgetResult(conn_); }
  // Next batch of a cursor; nullptr (logged) on failure.
  PGresult* fetchBatch();
  // The stream of `set` is over: `completed` when it was read to its end,
  // otherwise what is left is cancelled and discarded.
  void streamEnded(bool completed, bool cursor);
  void failed(const char* where, const PGresult* result);

 private:
  // `opening`: the statements that begin the read's transaction; none when
  // this connection's transaction is open already.
  PgRowSet* startQuery(const char* sql, bool* retry, const std::vector<std::string>& opening);
  bool ensureOpen(const char* where);
  bool refuseWhenStopping(const char* where);
  void drain();
  void endRead();
  int32 codeOf(const PGresult* result) const;

  PGconn* conn_;
  Logger log_;
  std::string name_;
  int fetchRows_;
  int timeoutMs_;
  std::shared_ptr<StatementGuard> guard_;
  std::mutex cancelMutex_;      // guards cancel_: interrupt() comes from other threads
  PGcancel* cancel_ = nullptr;  // of the server session now open
  bool broken_ = false;
  PgRowSet* streaming_ = nullptr;  // the set now reading from conn_
  int64 changed_ = -1;             // by the last executeUpdate
  friend class PgRowSet;
};

bool isRowResult(const PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  return status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK;
}

PgRowSet::PgRowSet(PgConnection* owner, PGresult* first, bool cursor)
    : owner_(owner), result_(nullptr), cursor_(cursor) {
  int count = PQnfields(first);
  columns_.reserve(static_cast<size_t>(count));
  reformat_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Oid oid = PQftype(first, i);
    ColumnInfo info = pgColumnFromType(oid, PQfmod(first, i));
    info.name = PQfname(first, i);
    columns_.push_back(std::move(info));
    reformat_[static_cast<size_t>(i)] = oid == kFloat4Oid || oid == kFloat8Oid;
  }
  texts_.resize(columns_.size());
  offerNulls();
  owner_->streaming_ = this;
  if (!loadBatch(first)) empty_ = true;
}

PgRowSet::~PgRowSet() {
  if (owner_ != nullptr) finish(false);
  PQclear(result_);
}

void PgRowSet::detach() {
  if (owner_ != nullptr) finish(false);
  PQclear(result_);
  result_ = nullptr;
  end_ = true;
}

// The statement failed while its rows were read: `failure` is its result, or
// nullptr when fetchBatch has logged the failure already. The statement is
// over, so nothing is left to cancel.
void PgRowSet::endOnFailure(PGresult* failure) {
  if (failure != nullptr) {
    owner_->failed("PgRowSet::nextRow", failure);
    PQclear(failure);
  }
  PQclear(result_);
  result_ = nullptr;
  end_ = true;
  finish(true);
}

void PgRowSet::finish(bool completed) {
  PgConnection* owner = owner_;
  owner_ = nullptr;
  owner->streaming_ = nullptr;
  owner->streamEnded(completed, cursor_);
}

// Takes `result` as the current batch; false (and the set ended) when the
// statement has no more rows.
bool PgRowSet::loadBatch(PGresult* result) {
  for (;;) {
    PQclear(result_);
    result_ = result;
    row_ = 0;
    rows_ = result != nullptr ? PQntuples(result) : 0;
    if (rows_ > 0) return true;
    if (result == nullptr || owner_ == nullptr) break;
    // An empty batch: in single-row mode the closing TUPLES_OK, after which
    // libpq hands out nullptr; a cursor's empty FETCH is its end.
    if (cursor_) break;
    result = owner_->nextResult();
    if (result != nullptr && !isRowResult(result)) {
      endOnFailure(result);
      return false;
    }
  }
  end_ = true;
  if (owner_ != nullptr) finish(true);
  return false;
}

const char* PgRowSet::getStrByIndex(int32 index) {
  if (!valid(index)) return nullptr;
  if (end_) return "";
  const char* text = PQgetvalue(result_, row_, index);
  if (reformat_[static_cast<size_t>(index)] && *text != '\0') {
    return formatFixed(textToDouble(text), columns_[static_cast<size_t>(index)].scale,
                       texts_[static_cast<size_t>(index)]);
  }
  return text;
}

double PgRowSet::getDoubleByIndex(int32 index) {
  if (!valid(index) || end_) return 0.0;
  const char* text = PQgetvalue(result_, row_, index);
  if (columns_[static_cast<size_t>(index)].type == qvtype::kInt) return textToInt(text);
  return textToDouble(text);
}

int32 PgRowSet::getIntByIndex(int32 index) {
  if (!valid(index) || end_) return 0;
  const char* text = PQgetvalue(result_, row_, index);
  if (columns_[static_cast<size_t>(index)].type == qvtype::kDouble) {
    return doubleToInt(textToDouble(text));
  }
  return textToInt(text);
}

int32 PgRowSet::nextRow() {
  if (end_) return 0;
  if (++row_ < rows_) return 0;
  if (owner_ == nullptr) {
    end_ = true;
    return 0;
  }
  PGresult* next = cursor_ ? owner_->fetchBatch() : owner_->nextResult();
  if ((next != nullptr && !isRowResult(next)) || (next == nullptr && cursor_)) {
    endOnFailure(next);
    return kErrStatement;
  }
  loadBatch(next);
  return 0;
}

bool PgConnection::healthy() {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return false;
  // An idle connection has nothing to read; when the socket is readable the
  // server has sent its farewell (shutdown, termination) or closed it.
  // The service never LISTENs, so any input at all is such a farewell; its
  // closing may not have arrived yet, so the connection is not kept.
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (fd.fd < 0 || poll(&fd, 1, 0) != 0) return false;
  return PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

int32 PgConnection::codeOf(const PGresult* result) const {
  if (PQstatus(conn_) != CONNECTION_OK) return kErrConnectionLost;
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (state != nullptr && std::strcmp(state, "42601") == 0) {
    const char* message = PQresultErrorMessage(result);
    if (message != nullptr && std::strstr(message, "multiple commands") != nullptr) {
      return kErrMultiStatement;
    }
  }
  return kErrStatement;
}

void PgConnection::failed(const char* where, const PGresult* result) {
  const char* message = result != nullptr ? PQresultErrorMessage(result) : "";
  if (message == nullptr || *message == '\0') message = PQerrorMessage(conn_);
  int32 code = codeOf(result);
  if (code == kErrConnectionLost) broken_ = true;
  log_.error(where, code, name_.c_str(), message);
}

bool PgConnection::prepareSession() {
  const std::string settings = "SET statement_timeout = " + std::to_string(timeoutMs_) +
                               "; SET standard_conforming_strings = on";
  PGresult* result = PQexec(conn_, settings.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) failed("PgConnection session settings", result);
  PQclear(result);
  std::lock_guard<std::mutex> lock(cancelMutex_);
  PQfreeCancel(cancel_);
  cancel_ = PQgetCancel(conn_);
  return ok;
}

bool PgConnection::refuseWhenStopping(const char* where) {
  if (!guard_->stopping()) return false;
  log_.error(where, kErrStatement, name_.c_str(), "the host is stopping; nothing was run");
  return true;
}

bool PgConnection::ensureOpen(const char* where) {
  if (PQstatus(conn_) == CONNECTION_OK && !broken_) return true;
  // The server went away since the last statement: a held connection comes
  // back by itself once the server is there again.
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK || !prepareSession()) {
    broken_ = true;
    log_.error(where, kErrConnectionLost, name_.c_str(), PQerrorMessage(conn_));
    return false;
  }
  broken_ = false;
  return true;
}

void PgConnection::drain() {
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) {
    while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
    return;
  }
  // A read's pipeline: the results of its statements, each closed by a
  // NULL, then its synchronisation point. Two NULLs in a row mean nothing
  // more is coming (the connection failed).
  int nulls = 0;
  while (nulls < 2) {
    PGresult* rest = PQgetResult(conn_);
    if (rest == nullptr) {
      ++nulls;
      continue;
    }
    nulls = 0;
    const bool synced = PQresultStatus(rest) == PGRES_PIPELINE_SYNC;
    PQclear(rest);
    if (synced) break;
  }
  if (PQexitPipelineMode(conn_) == 0) broken_ = true;
}

PGresult* PgConnection::fetchBatch() {
  std::string fetch = "FETCH " + std::to_string(fetchRows_) + " FROM qvmdb_cursor";
  PGresult* result = PQexec(conn_, fetch.c_str());
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    failed("PgRowSet::nextRow fetch", result);
    PQclear(result);
    return nullptr;
  }
  return result;
}

void PgConnection::endRead() {
  // A pipelined read has ended its transaction itself unless it failed.
  if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PQclear(PQexec(conn_, "ROLLBACK"));
  }
}

void PgConnection::streamEnded(bool completed, bool cursor) {
  if (PQstatus(conn_) != CONNECTION_OK) return;
  if (cursor) {
    // Ending the transaction also closes the cursor.
    endRead();
    return;
  }
  if (!completed) {
    // The rest of the rows would still be sent: the server is asked to stop,
    // and what already arrived is discarded.
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }
  }
  drain();
  endRead();
}

int32 PgConnection::executeUpdate(const char* sql) {
  changed_ = -1;
  if (sql == nullptr) return kErrArgument;
  if (streaming_ != nullptr) {
    log_.error("PgConnection::executeUpdate", kErrArgument, name_.c_str(),
               "a result set of this connection is still being read");
    return kErrArgument;
  }
  if (refuseWhenStopping("PgConnection::executeUpdate")) return kErrStatement;
  if (!ensureOpen("PgConnection::executeUpdate connect")) return kErrConnectionLost;
  PGresult* result = PQexecParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
  ExecStatusType status = PQresultStatus(result);
  int32 code = 0;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    failed("PgConnection::executeUpdate", result);
    code = codeOf(result);
  }
  // "" for a command the server counts no rows of (DDL): it changed none,
  // as sqlite has it.
  const char* tuples = PQcmdTuples(result);
  const int64 changed = tuples[0] != '\0' ? std::strtoll(tuples, nullptr, 10) : 0;
  PQclear(result);
  if (code == 0 && status == PGRES_EMPTY_QUERY) {
    log_.error("PgConnection::executeUpdate", kErrArgument, name_.c_str(),
               "no statement in the text");
    code = kErrArgument;
  }
  // A BEGIN leaves a transaction open: it is committed with the statement.
  if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PGresult* end = PQexec(conn_, code == 0 ? "COMMIT" : "ROLLBACK");
    if (code == 0 && PQresultStatus(end) != PGRES_COMMAND_OK) {
      failed("PgConnection::executeUpdate commit", end);
      code = kErrStatement;
    }
    PQclear(end);
  }
  if (code == 0) changed_ = changed;
  return code;
}

// A read runs in a read-only transaction that ends in a rollback: whatever
// its text calls (setval, set_config, ...), nothing it did outlives it.
PgRowSet* PgConnection::startQuery(const char* sql, bool* retry,
                                   const std::vector<std::string>& opening) {
  *retry = false;
  if (fetchRows_ > 0) {
    for (const std::string& text : opening) {
      PGresult* begin = PQexec(conn_, text.c_str());
      bool begun = PQresultStatus(begin) == PGRES_COMMAND_OK;
      if (!begun) failed("PgConnection::executeQuery begin", begin);
      PQclear(begin);
      if (!begun) {
        *retry = PQstatus(conn_) != CONNECTION_OK;
        endRead();
        return nullptr;
      }
    }
    std::string declare = std::string("DECLARE qvmdb_cursor NO SCROLL CURSOR FOR ") + sql;
    PGresult* declared =
        PQexecParams(conn_, declare.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    bool ok = PQresultStatus(declared) == PGRES_COMMAND_OK;
    if (!ok) failed("PgConnection::executeQuery", declared);
    PQclear(declared);
    PGresult* first = ok ? fetchBatch() : nullptr;
    if (first == nullptr) {
      endRead();
      return nullptr;
    }
    return new PgRowSet(this, first, true);
  }

  // The transaction's start, the query and the transaction's end go to the
  // server together, in one round trip; the rows stream in between.
  auto send = [this](const char* text) {
    return PQsendQueryParams(conn_, text, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  };
  bool sent = PQenterPipelineMode(conn_) == 1;
  for (const std::string& text : opening) sent = sent && send(text.c_str());
  sent = sent && send(sql) && send("ROLLBACK") && PQpipelineSync(conn_) == 1;
  bool begun = sent;
  for (std::size_t i = 0; begun && i < opening.size(); ++i) {
    PGresult* begin = PQgetResult(conn_);
    begun = PQresultStatus(begin) == PGRES_COMMAND_OK;
    PQclear(begin);
    // The NULL that closes each opening statement's results.
    if (begun) begun = PQgetResult(conn_) == nullptr;
  }
  if (!begun || PQsetSingleRowMode(conn_) == 0) {
    failed("PgConnection::executeQuery send", nullptr);
    *retry = PQstatus(conn_) != CONNECTION_OK;
    drain();
    endRead();
    return nullptr;
  }
  PGresult* first = PQgetResult(conn_);
  if (first == nullptr || !isRowResult(first)) {
    ExecStatusType status = PQresultStatus(first);
    if (first != nullptr && status == PGRES_COMMAND_OK) {
      // A statement without rows: an empty set without columns (its end
      // ends the read).
      drain();
      auto* set = new PgRowSet(this, first, false);
      return set;
    }
    failed("PgConnection::executeQuery", first);
    *retry = PQstatus(conn_) != CONNECTION_OK;
    PQclear(first);
    drain();
    endRead();
    return nullptr;
  }
  return new PgRowSet(this, first, false);
}

IR4ResultSet* PgConnection::executeQuery(const char* sql) {
  if (sql == nullptr) {
    log_.error("PgConnection::executeQuery", kErrArgument, name_.c_str(), "no statement text");
    return nullptr;
  }
  if (streaming_ != nullptr) {
    log_.error("PgConnection::executeQuery", kErrArgument, name_.c_str(),
               "a result set of this connection is still being read");
    return nullptr;
  }
  if (refuseWhenStopping("PgConnection::executeQuery")) return nullptr;
  if (!ensureOpen("PgConnection::executeQuery connect")) return nullptr;
  bool retry = false;
  const std::vector<std::string> opening{"BEGIN READ ONLY"};
  IR4ResultSet* set = startQuery(sql, &retry, opening);
  if (set == nullptr && retry) {
    // A query that failed because the connection was lost ran nothing:
    // reconnect once and run it again.
    broken_ = false;
    if (ensureOpen("PgConnection::executeQuery reconnect")) set = startQuery(sql, &retry, opening);
  }
  return set;
}

// Tables of fewer blocks than this are read in one part: a part's own
// connection and thread would cost more than they save.
constexpr long long kMinBlocksToSplit = 1024;

// A snapshot name as the server makes them: hexadecimal digits and dashes.
bool snapshotName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

PartRead PgConnection::queryInParts(const PartQuery& query,
                                    const std::vector<DriverConnection*>& helpers) {
  PartRead read;
  if (helpers.empty() || streaming_ != nullptr || guard_->stopping() ||
      !ensureOpen("PgConnection::queryInParts connect")) {
    return read;
  }
  // The exporting transaction stays open until every part has imported its
  // snapshot; a table the name does not resolve to fails quietly here.
  PGresult* begin = PQexec(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  const bool begun = PQresultStatus(begin) == PGRES_COMMAND_OK;
  PQclear(begin);
  long long blocks = -1;
  std::string snapshot;
  if (begun) {
    const char* values[] = {query.table};
    PGresult* size = PQexecParams(conn_,
                                  "select pg_relation_size(c.oid) / "
                                  "current_setting('block_size')::bigint, pg_export_snapshot() "
                                  "from pg_class c where c.oid = to_regclass($1) and "
                                  "c.relkind in ('r', 'm')",
                                  1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(size) == PGRES_TUPLES_OK && PQntuples(size) == 1) {
      blocks = std::strtoll(PQgetvalue(size, 0, 0), nullptr, 10);
      snapshot = PQgetvalue(size, 0, 1);
    }
    PQclear(size);
  }
  if (blocks < kMinBlocksToSplit || !snapshotName(snapshot)) {
    endRead();
    return read;
  }
  const int parts = static_cast<int>(helpers.size()) + 1;
  std::vector<std::string> bounds;
  for (int i = 1; i < parts; ++i)
    bounds.push_back("'(" + std::to_string(blocks * i / parts) + ",0)'");
  const std::vector<std::string> importing{"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                                           "SET TRANSACTION SNAPSHOT '" + snapshot + "'"};
  read.sets = startParts(query, "ctid", bounds, [&](std::size_t i, const std::string& text) {
    bool retry = false;
    if (i == 0) return static_cast<DriverRowSet*>(startQuery(text.c_str(), &retry, {}));
    auto* helper = static_cast<PgConnection*>(helpers[i - 1]);
    if (helper->streaming_ != nullptr || !helper->ensureOpen("PgConnection::queryInParts part")) {
      return static_cast<DriverRowSet*>(nullptr);
    }
    return static_cast<DriverRowSet*>(helper->startQuery(text.c_str(), &retry, importing));
  });
  // The exporting transaction ends with the first part, or here when the
  // parts could not all begin.
  if (read.sets.empty()) endRead();
  return read;
}

}  // namespace

std::unique_ptr<DriverConnection> openPostgresConnection(const DataSourceConfig& config,
                                                         const Logger& log,
                                                         std::shared_ptr<StatementGuard> guard) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(config.path_or_conninfo.c_str(), &error);
  if (options == nullptr) {
    log.error("openPostgresConnection parse", kErrArgument, config.name.c_str(),
              error != nullptr ? error : "conninfo cannot be read");
    PQfreemem(error);
    return nullptr;
  }
  std::vector<std::string> keys;
  std::vector<std::string> values;
  bool hasTimeout = false;
  bool hasName = false;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    if (std::strcmp(option->keyword, "password") == 0) continue;  // refused earlier
    hasTimeout = hasTimeout || std::strcmp(option->keyword, "connect_timeout") == 0;
    hasName = hasName || std::strcmp(option->keyword, "application_name") == 0;
    keys.emplace_back(option->keyword);
    values.emplace_back(option->val);
  }
  PQconninfoFree(options);
  if (!config.passfile.empty()) {
    keys.emplace_back("passfile");
    values.push_back(config.passfile);
  }
  if (!hasTimeout) {
    keys.emplace_back("connect_timeout");
    values.emplace_back("5");
  }
  if (!hasName) {
    keys.emplace_back("application_name");
    values.emplace_back("qvmdb");
  }
  std::vector<const char*> keyPtrs;
  std::vector<const char*> valuePtrs;
  for (size_t i = 0; i < keys.size(); ++i) {
    keyPtrs.push_back(keys[i].c_str());
    valuePtrs.push_back(values[i].c_str());
  }
  keyPtrs.push_back(nullptr);
  valuePtrs.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keyPtrs.data(), valuePtrs.data(), 0);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    log.error("openPostgresConnection connect", kErrConnectionLost, config.name.c_str(),
              conn != nullptr ? PQerrorMessage(conn) : "out of memory");
    PQfinish(conn);
    return nullptr;
  }
  // Server notices (NOTICE, the FATAL of a shutdown) would go to stderr;
  // failures that matter are logged where they happen.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  auto connection = std::make_unique<PgConnection>(conn, log, config, std::move(guard));
  if (!connection->prepareSession()) return nullptr;
  return connection;
}

}  // namespace qvrt
