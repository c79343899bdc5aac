#include "platform/runtime/capture/capture_reader.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/runtime/capture/change_set.h"
#include "platform/runtime/capture/pgoutput.h"
#include "platform/runtime/capture/snapshot.h"

namespace qvrt {
namespace capture {
namespace {

// Microseconds from the Unix epoch to the server's, 2000-01-01 00:00 UTC.
constexpr std::int64_t kServerEpochMicros = 946684800000000LL;

std::int64_t serverClock() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count() - kServerEpochMicros;
}

std::string qualifiedName(const std::string& name) {
  return name.find('.') == std::string::npos ? "public." + name : name;
}

// The lock's key: the slot's name hashed (FNV-1a), so that readers of
// different slots never wait for each other.
std::int64_t lockKey(const std::string& slot) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : "qvmdb_capture:" + slot) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return static_cast<std::int64_t>(hash);
}

// Owns a connection; closes it on every way out.
struct Connection {
  PGconn* pg = nullptr;
  ~Connection() {
    if (pg != nullptr) PQfinish(pg);
  }
  bool open(const std::string& conninfo) {
    pg = PQconnectdb(conninfo.c_str());
    return PQstatus(pg) == CONNECTION_OK;
  }
  std::string error() const { return pg != nullptr ? PQerrorMessage(pg) : "no connection"; }
};

// One statement's result; null when the statement did not give `expected`.
struct Result {
  PGresult* pg = nullptr;
  ~Result() {
    if (pg != nullptr) PQclear(pg);
  }
  const char* value(int row, int column) const { return PQgetvalue(pg, row, column); }
  int rows() const { return PQntuples(pg); }
};

bool execute(PGconn* connection, const std::string& sql, const std::vector<std::string>& params,
             ExecStatusType expected, Result* result, std::string* fault) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& param : params) values.push_back(param.c_str());
  result->pg = PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0);
  if (PQresultStatus(result->pg) == expected) return true;
  *fault = sql.substr(0, 80) + ": " + PQerrorMessage(connection);
  return false;
}

std::string identifier(PGconn* connection, const std::string& name) {
  char* quoted = PQescapeIdentifier(connection, name.c_str(), name.size());
  if (quoted == nullptr) return "\"\"";
  std::string text = quoted;
  PQfreemem(quoted);
  return text;
}

// "schema.table" quoted part by part.
std::string tableIdentifier(PGconn* connection, const std::string& qualified) {
  const std::size_t dot = qualified.find('.');
  return identifier(connection, qualified.substr(0, dot)) + "." +
         identifier(connection, qualified.substr(dot + 1));
}

// Whether a snapshot taken now sees every transaction of `xids` as ended.
bool visibleNow(PGconn* connection, const std::vector<std::uint32_t>& xids, bool* visible,
                std::string* fault) {
  Result taken;
  Snapshot snapshot;
  if (!execute(connection, "select txid_current_snapshot()::text", {}, PGRES_TUPLES_OK, &taken,
               fault)) {
    return false;
  }
  if (taken.rows() != 1 || !snapshot.read(taken.value(0, 0))) {
    *fault = "a snapshot that does not read";
    return false;
  }
  *visible =
      std::all_of(xids.begin(), xids.end(), [&](std::uint32_t xid) { return snapshot.sees(xid); });
  return true;
}

}  // namespace

struct CaptureReader::State {
  CaptureSettings settings;
  Send send;
  Log log;
  std::map<std::string, std::vector<std::string>> cachedNames;  // by "schema.table"

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;   // guarded by mutex
  CaptureFigures figures;  // guarded by mutex

  // Whole-table notices still owed after a slot was made: kept across
  // sessions until every one was sent. Reader thread only.
  bool wholeTablesOwed = false;
  // Whether the last check found the retained WAL past the warning's size;
  // kept across sessions so a reconnecting reader does not warn again.
  // Reader thread only.
  bool retainedWarned = false;

  bool stopRequested() {
    std::lock_guard<std::mutex> hold(mutex);
    return stopping;
  }
  // Sleeps for `ms` or until stop(); true when stopping.
  bool pause(int ms) {
    std::unique_lock<std::mutex> hold(mutex);
    wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopping; });
    return stopping;
  }
  template <typename Change>
  void update(Change change) {
    std::lock_guard<std::mutex> hold(mutex);
    change(figures);
  }
  void fault(const std::string& text) {
    update([](CaptureFigures& f) { ++f.faults; });
    log("change capture: " + text);
  }

  bool preparePublication(PGconn* connection, std::string* fault);
  bool prepareSlot(PGconn* connection, std::string* fault);
  bool sendOwedTables();
  void noteRetained(std::uint64_t bytes);
  bool sendCommit(const std::vector<TableNotice>& notices);
  void session();
  void stream(PGconn* lock, PGconn* replication);
};

bool CaptureReader::State::preparePublication(PGconn* connection, std::string* fault) {
  Result listed;
  if (!execute(connection,
               "select p.pubname, t.schemaname || '.' || t.tablename from pg_publication p "
               "left join pg_publication_tables t on t.pubname = p.pubname where p.pubname = $1",
               {settings.publication}, PGRES_TUPLES_OK, &listed, fault)) {
    return false;
  }
  std::set<std::string> present;
  for (int row = 0; row < listed.rows(); ++row) present.insert(listed.value(row, 1));
  std::string missing;
  for (const auto& table : cachedNames) {
    if (present.count(table.first) == 0) {
      missing += (missing.empty() ? "" : ", ") + tableIdentifier(connection, table.first);
    }
  }
  if (missing.empty()) return true;
  const std::string publication = identifier(connection, settings.publication);
  const std::string sql = listed.rows() == 0
                              ? "create publication " + publication + " for table " + missing
                              : "alter publication " + publication + " add table " + missing;
  Result made;
  if (!execute(connection, sql, {}, PGRES_COMMAND_OK, &made, fault)) return false;
  log("change capture: publication " + settings.publication + " takes " + missing);
  return true;
}

bool CaptureReader::State::prepareSlot(PGconn* connection, std::string* fault) {
  Result found;
  if (!execute(connection, "select wal_status from pg_replication_slots where slot_name = $1",
               {settings.slot}, PGRES_TUPLES_OK, &found, fault)) {
    return false;
  }
  if (found.rows() == 1 && std::string(found.value(0, 0)) == "lost") {
    // The server removed WAL the slot still needed: it can never stream
    // again, and what it missed is reloaded below.
    Result dropped;
    if (!execute(connection, "select pg_drop_replication_slot($1)", {settings.slot},
                 PGRES_TUPLES_OK, &dropped, fault)) {
      return false;
    }
    log("change capture: slot " + settings.slot + " had lost WAL it needed; dropped");
  } else if (found.rows() == 1) {
    return true;
  }
  Result made;
  if (!execute(connection, "select pg_create_logical_replication_slot($1, 'pgoutput')",
               {settings.slot}, PGRES_TUPLES_OK, &made, fault)) {
    return false;
  }
  wholeTablesOwed = true;
  update([](CaptureFigures& f) { ++f.slotsMade; });
  log("change capture: slot " + settings.slot +
      " made; changes before it are not in it, so every captured table is reloaded");
  return true;
}

bool CaptureReader::State::sendOwedTables() {
  if (!wholeTablesOwed) return true;
  for (const auto& table : cachedNames) {
    for (const std::string& cached : table.second) {
      if (!send(cached, std::string())) return false;
      update([](CaptureFigures& f) { ++f.notices; });
    }
  }
  wholeTablesOwed = false;
  return true;
}

void CaptureReader::State::noteRetained(std::uint64_t bytes) {
  const std::uint64_t limit = settings.retainedWarnBytes;
  const bool over = limit != 0 && bytes > limit;
  update([&](CaptureFigures& f) {
    f.retainedBytes = bytes;
    f.retainedOverWarning = over;
  });
  if (over == retainedWarned) return;
  retainedWarned = over;
  const std::string sizes =
      std::to_string(bytes) + " bytes (warning past " + std::to_string(limit) + ")";
  log(over ? "change capture: slot " + settings.slot + " keeps " + sizes +
                 " of WAL on the server; the reader is behind or stopped confirming"
           : "change capture: slot " + settings.slot + " is back to " + sizes + " of WAL");
}

bool CaptureReader::State::sendCommit(const std::vector<TableNotice>& notices) {
  for (const TableNotice& notice : notices) {
    const auto names = cachedNames.find(notice.schema + "." + notice.table);
    if (names == cachedNames.end()) continue;
    for (const std::string& cached : names->second) {
      if (!send(cached, notice.condition)) return false;
      update([](CaptureFigures& f) { ++f.notices; });
    }
  }
  return true;
}

void CaptureReader::State::session() {
  Connection lock;
  if (!lock.open(settings.conninfo)) return fault("no connection: " + lock.error());
  Result locked;
  std::string why;
  if (!execute(lock.pg, "select pg_try_advisory_lock($1)", {std::to_string(lockKey(settings.slot))},
               PGRES_TUPLES_OK, &locked, &why)) {
    return fault(why);
  }
  if (std::string(locked.value(0, 0)) != "t") return;  // another node reads
  log("change capture: this node reads slot " + settings.slot);
  if (!preparePublication(lock.pg, &why) || !prepareSlot(lock.pg, &why)) return fault(why);
  if (!sendOwedTables()) return fault("a whole-table notice could not be sent");

  Connection replication;
  if (!replication.open(settings.conninfo + " replication=database")) {
    return fault("no replication connection: " + replication.error());
  }
  const std::string start = "START_REPLICATION SLOT " + identifier(replication.pg, settings.slot) +
                            " LOGICAL 0/0 (proto_version '1', publication_names '" +
                            identifier(replication.pg, settings.publication) + "')";
  Result started;
  started.pg = PQexec(replication.pg, start.c_str());
  if (PQresultStatus(started.pg) != PGRES_COPY_BOTH) {
    return fault("the stream did not start: " + replication.error());
  }
  update([](CaptureFigures& f) { f.reading = true; });
  stream(lock.pg, replication.pg);
  update([](CaptureFigures& f) { f.reading = false; });
}

void CaptureReader::State::stream(PGconn* lock, PGconn* replication) {
  ChangeSet changes;
  for (const auto& table : settings.tables) {
    if (!table.keyColumns.empty())
      changes.setKeyColumns(qualifiedName(table.backend), table.keyColumns);
  }
  Lsn confirmed = 0;
  Lsn serverEnd = 0;
  const auto confirm = [&](bool reply) {
    const std::vector<std::uint8_t> status =
        standbyStatusUpdate(confirmed, confirmed, confirmed, serverClock(), reply);
    if (PQputCopyData(replication, reinterpret_cast<const char*>(status.data()),
                      static_cast<int>(status.size())) != 1 ||
        PQflush(replication) != 0) {
      return false;
    }
    update(
        [&](CaptureFigures& f) { f.lagBytes = serverEnd > confirmed ? serverEnd - confirmed : 0; });
    return true;
  };
  static const char* const kNotSent =
      "a notice could not be sent or confirmed; its commits are read again";
  // Hands over the held commits' notices, then confirms the last of them;
  // false when a notice could not be sent: unconfirmed, the commits come
  // again on the next stream.
  const auto sendHeld = [&]() {
    const std::size_t commits = changes.heldCommits();
    // The server sends a commit once its WAL is flushed, a moment before
    // the committing session leaves the running transactions: a node that
    // refreshed its rows in that moment would read them as they were and
    // keep them so. The notices wait until a new snapshot sees the
    // commits (at once, nearly always); past a few seconds they go anyway.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool visible = changes.heldXids().empty();
    while (!visible && std::chrono::steady_clock::now() < until) {
      std::string why;
      if (!visibleNow(lock, changes.heldXids(), &visible, &why)) {
        log("change capture: " + why);
        return false;
      }
      if (!visible) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!visible) {
      log("change capture: commits the server sent were still not visible after 5 s; their "
          "notices go now");
    }
    if (!sendCommit(changes.takeNotices())) return false;
    confirmed = changes.commitEnd();
    const double lag = static_cast<double>(serverClock() - changes.commitTime()) / 1e6;
    update([&](CaptureFigures& f) {
      f.transactions += commits;
      f.lagSeconds = lag > 0 ? lag : 0;
    });
    return confirm(false);
  };
  auto nextBeat = std::chrono::steady_clock::now();
  while (!stopRequested()) {
    if (std::chrono::steady_clock::now() >= nextBeat) {
      // The beat proves the lock's connection alive (a dead one has given
      // the lock back, and another node may read already) and lets an
      // idle slot move on.
      Result retained;
      std::string why;
      if (!execute(lock,
                   "select coalesce(pg_current_wal_lsn() - restart_lsn, 0)::bigint from "
                   "pg_replication_slots where slot_name = $1",
                   {settings.slot}, PGRES_TUPLES_OK, &retained, &why) ||
          retained.rows() != 1) {
        return fault("the lock's connection or the slot is gone: " + why);
      }
      noteRetained(std::stoull(retained.value(0, 0)));
      if (!confirm(false))
        return fault("a status update failed: " + std::string(PQerrorMessage(replication)));
      nextBeat = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.heartbeatMs);
    }
    char* buffer = nullptr;
    int length = PQgetCopyData(replication, &buffer, 1);
    if (length == 0 && changes.committed()) {
      // Commits are held while the stream has more: what the socket holds
      // already is read first, so that a reader behind the server sends a
      // run of commits as one notice per table; then they go out.
      if (PQconsumeInput(replication) == 0) {
        return fault("the stream broke: " + std::string(PQerrorMessage(replication)));
      }
      length = PQgetCopyData(replication, &buffer, 1);
      if (length == 0 && !sendHeld()) return fault(kNotSent);
    }
    if (length == 0) {
      pollfd socket{PQsocket(replication), POLLIN, 0};
      poll(&socket, 1, 100);
      if (PQconsumeInput(replication) == 0) {
        return fault("the stream broke: " + std::string(PQerrorMessage(replication)));
      }
      continue;
    }
    if (length < 0) {
      // The end of the copy (-1) carries the server's reason, such as a
      // walsender ended by an administrator, in the result that follows.
      std::string why = PQerrorMessage(replication);
      if (length == -1) {
        Result ended;
        ended.pg = PQgetResult(replication);
        if (ended.pg != nullptr && *PQresultErrorMessage(ended.pg) != '\0') {
          why = PQresultErrorMessage(ended.pg);
        }
      }
      return fault("the stream ended: " + why);
    }
    StreamFrame frame;
    Message message;
    std::string why;
    const bool read =
        readStreamFrame(reinterpret_cast<const std::uint8_t*>(buffer),
                        static_cast<std::size_t>(length), &frame, &why) &&
        (frame.kind != 'w' || (decodeMessage(frame.body, frame.bodySize, &message, &why) &&
                               changes.feed(message, &why)));
    PQfreemem(buffer);
    if (!read) return fault("a stream that does not fit: " + why);
    if (frame.walEnd > serverEnd) serverEnd = frame.walEnd;
    if (frame.kind == 'k') {
      // Outside a transaction, with nothing held, everything before the
      // server's end was sent and handled: confirming it keeps an idle slot
      // from holding WAL.
      if (!changes.inTransaction() && !changes.committed() && frame.walEnd > confirmed) {
        confirmed = frame.walEnd;
      }
      if (frame.replyRequested && !confirm(false)) return fault("a status update failed");
      continue;
    }
    if (changes.committed() && changes.heldCommits() >= settings.heldCommits && !sendHeld()) {
      return fault(kNotSent);
    }
  }
}

CaptureReader::CaptureReader(CaptureSettings settings, Send send, Log log) : state_(new State()) {
  state_->settings = std::move(settings);
  state_->send = std::move(send);
  state_->log = std::move(log);
  for (const CapturedTable& table : state_->settings.tables) {
    state_->cachedNames[qualifiedName(table.backend)].push_back(table.cached);
  }
}

CaptureReader::~CaptureReader() { stop(); }

void CaptureReader::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->stopping = false;
  }
  thread_ = std::thread([this] { run(); });
}

void CaptureReader::stop() {
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

CaptureFigures CaptureReader::figures() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->figures;
}

void CaptureReader::run() {
  while (!state_->stopRequested()) {
    state_->session();
    if (state_->pause(state_->settings.retryMs)) break;
  }
}

}  // namespace capture
}  // namespace qvrt
