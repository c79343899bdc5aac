// The change-capture reader against the server that scripts/pg.sh started
// (QVMDB_PG_CONNINFO; skipped without it): writes made straight to the
// server become the notices of the captured tables, a second reader waits
// for the first and takes over without losing what the first did not hand
// over, and a slot that is gone brings whole-table notices.
#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/capture/capture_reader.h"
#include "platform/runtime/capture/snapshot.h"

namespace {

using qvrt::capture::CaptureReader;
using qvrt::capture::CaptureSettings;

// What one reader handed over, as "TABLE:condition" ("TABLE:*" for the
// whole table). `refuse` makes its hand-over fail, as a node whose
// transport is down; `onSend`, when set, sees each notice first, as a node
// that refreshes its rows at once.
struct Received {
  std::mutex mutex;
  std::vector<std::string> notices;
  std::atomic<bool> refuse{false};
  std::function<void(const std::string&)> onSend;

  CaptureReader::Send sender() {
    return [this](const std::string& table, const std::string& condition) {
      if (refuse.load()) return false;
      if (onSend) onSend(condition);
      std::lock_guard<std::mutex> hold(mutex);
      notices.push_back(table + ":" + (condition.empty() ? "*" : condition));
      return true;
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> hold(mutex);
    return notices;
  }
  bool has(const std::string& notice) {
    const std::vector<std::string> now = snapshot();
    return std::find(now.begin(), now.end(), notice) != now.end();
  }

  std::vector<std::string> logged;  // guarded by mutex
  CaptureReader::Log logger() {
    return [this](const std::string& text) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::lock_guard<std::mutex> hold(mutex);
      logged.push_back(text);
    };
  }
  std::size_t loggedWith(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex);
    return static_cast<std::size_t>(std::count_if(
        logged.begin(), logged.end(),
        [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }
};

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class CaptureReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* conninfo = std::getenv("QVMDB_PG_CONNINFO");
    if (conninfo == nullptr || conninfo[0] == '\0') {
      GTEST_SKIP() << "QVMDB_PG_CONNINFO not set (start scripts/pg.sh)";
    }
    conninfo_ = conninfo;
    connection_ = PQconnectdb(conninfo);
    ASSERT_EQ(PQstatus(connection_), CONNECTION_OK) << PQerrorMessage(connection_);
    suffix_ = std::to_string(getpid());
    exec("set client_min_messages = warning");
    exec("drop table if exists reader_client, reader_pair");
    exec("create table reader_client (id int primary key, name text)");
    exec("create table reader_pair (a text, b int, v text, primary key (a, b))");
  }
  void TearDown() override {
    if (connection_ == nullptr) return;
    readers_.clear();
    dropSlot();
    exec("drop publication if exists " + slot());
    exec("drop table if exists reader_client, reader_pair");
    PQfinish(connection_);
  }

  // The tables are this process's own ("reader_client" becomes
  // "reader_client_<pid>"): ctest runs each test as a process of its own,
  // side by side, on one server.
  std::string own(std::string sql) const {
    for (const std::string name : {"reader_client", "reader_pair"}) {
      for (std::size_t at = sql.find(name); at != std::string::npos;
           at = sql.find(name, at + name.size() + suffix_.size() + 1)) {
        sql.insert(at + name.size(), "_" + suffix_);
      }
    }
    return sql;
  }
  void exec(const std::string& text) {
    const std::string sql = own(text);
    PGresult* result = PQexec(connection_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(connection_);
    PQclear(result);
  }
  // The server frees a slot a moment after its reader's connection closed:
  // until then it refuses to drop it as active.
  void dropSlot() {
    EXPECT_TRUE(eventually([&] {
      PGresult* result =
          PQexec(connection_, ("select count(pg_drop_replication_slot(slot_name)) from"
                               " pg_replication_slots where slot_name = '" +
                               slot() + "'")
                                  .c_str());
      const bool dropped = PQresultStatus(result) == PGRES_TUPLES_OK;
      PQclear(result);
      return dropped;
    })) << PQerrorMessage(connection_);
  }
  // The one value of a one-row answer; empty otherwise.
  std::string value(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    const std::string text = PQntuples(result) == 1 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return text;
  }
  std::string slot() const { return "qvtest_capture_" + suffix_; }
  // Started, the reader streams once it sent the whole-table notices of a
  // new slot.
  static bool startsWithNewSlot(CaptureReader& capture, Received& received) {
    capture.start();
    return eventually([&] { return capture.figures().reading && received.snapshot().size() == 2; });
  }

  // `heldCommits` 1: each commit's notices on their own, whatever the
  // reader's pace, so that the tests can name them one by one.
  CaptureReader& reader(Received& received, std::uint64_t retainedWarnBytes = 0,
                        std::size_t heldCommits = 1) {
    CaptureSettings settings;
    settings.retainedWarnBytes = retainedWarnBytes;
    settings.heldCommits = heldCommits;
    settings.conninfo = conninfo_;
    settings.slot = slot();
    settings.publication = slot();
    settings.tables = {{own("reader_client"), "CLIENT", {}},
                       {own("public.reader_pair"), "PAIR", {}}};
    settings.retryMs = 100;
    settings.heartbeatMs = 300;
    readers_.push_back(
        std::make_unique<CaptureReader>(settings, received.sender(), received.logger()));
    return *readers_.back();
  }

  std::string conninfo_;
  std::string suffix_;
  PGconn* connection_ = nullptr;
  std::vector<std::unique_ptr<CaptureReader>> readers_;
};

TEST_F(CaptureReaderTest, DirectWritesBecomeTheCapturedTablesNotices) {
  Received received;
  CaptureReader& capture = reader(received);
  // The slot is new: whatever came before it reloads both tables.
  ASSERT_TRUE(startsWithNewSlot(capture, received));
  EXPECT_EQ(received.snapshot(), (std::vector<std::string>{"CLIENT:*", "PAIR:*"}));

  exec("insert into reader_client values (1, 'one')");
  exec("update reader_client set name = 'uno' where id = 1");
  exec("update reader_client set id = 2 where id = 1");
  exec("delete from reader_client where id = 2");
  exec(
      "begin; insert into reader_client select g, 'n' from generate_series(10, 12) g;"
      " insert into reader_pair values ('it''s', 1, 'x'), ('b', 2, 'y'); update reader_client set "
      "name = "
      "'m'"
      " where id = 11; commit");
  exec("truncate reader_pair");
  const std::string beforeLast = value("select pg_current_wal_insert_lsn()");
  exec("insert into reader_pair values ('c', 3, 'z')");
  const std::vector<std::string> expected = {
      "CLIENT:*",
      "PAIR:*",
      "CLIENT:id in (1)",
      "CLIENT:id in (1)",
      "CLIENT:id in (1, 2)",
      "CLIENT:id in (2)",
      "CLIENT:id in (10, 11, 12)",
      "PAIR:(a = 'it''s' and b = 1) or (a = 'b' and b = 2)",
      "PAIR:*",
      "PAIR:(a = 'c' and b = 3)",
  };
  ASSERT_TRUE(eventually([&] { return received.snapshot().size() >= expected.size(); }));
  EXPECT_EQ(received.snapshot(), expected);

  // Confirmed: the slot's position reaches the last commit.
  ASSERT_TRUE(eventually([&] {
    PGresult* result = PQexec(connection_, ("select confirmed_flush_lsn > '" + beforeLast +
                                            "'::pg_lsn"
                                            " from pg_replication_slots where slot_name = '" +
                                            slot() + "'")
                                               .c_str());
    const bool caughtUp = PQntuples(result) == 1 && std::string(PQgetvalue(result, 0, 0)) == "t";
    PQclear(result);
    return caughtUp;
  }));
  const qvrt::capture::CaptureFigures figures = capture.figures();
  EXPECT_EQ(figures.slotsMade, 1u);
  EXPECT_EQ(figures.transactions, 7u);
  EXPECT_EQ(figures.notices, expected.size());
  EXPECT_EQ(figures.faults, 0u);
}

TEST_F(CaptureReaderTest, ASecondReaderTakesOverWithoutLoss) {
  Received first;
  Received second;
  CaptureReader& a = reader(first);
  ASSERT_TRUE(startsWithNewSlot(a, first));
  CaptureReader& b = reader(second);
  b.start();
  exec("insert into reader_client values (1, 'a')");
  ASSERT_TRUE(eventually([&] { return first.has("CLIENT:id in (1)"); }));
  EXPECT_FALSE(b.figures().reading);

  // The first node's transport fails on the next commit; then it stops.
  first.refuse = true;
  exec("insert into reader_client values (2, 'b')");
  ASSERT_TRUE(eventually([&] { return a.figures().faults > 0; }));
  a.stop();
  exec("insert into reader_client values (3, 'c')");

  ASSERT_TRUE(eventually([&] { return second.has("CLIENT:id in (3)"); }));
  EXPECT_EQ(second.snapshot(), (std::vector<std::string>{"CLIENT:id in (2)", "CLIENT:id in (3)"}));
  EXPECT_FALSE(first.has("CLIENT:id in (2)"));
  EXPECT_EQ(b.figures().slotsMade, 0u);
}

TEST_F(CaptureReaderTest, ASlotThatIsGoneReloadsTheCapturedTables) {
  Received received;
  CaptureReader& capture = reader(received);
  ASSERT_TRUE(startsWithNewSlot(capture, received));
  capture.stop();
  dropSlot();
  exec("insert into reader_client values (5, 'unseen')");

  Received again;
  CaptureReader& next = reader(again);
  ASSERT_TRUE(startsWithNewSlot(next, again));
  EXPECT_EQ(again.snapshot(), (std::vector<std::string>{"CLIENT:*", "PAIR:*"}));
  EXPECT_EQ(next.figures().slotsMade, 1u);
}

// WAL kept past the warning's size is logged when it passes it, not at
// every heartbeat after.
TEST_F(CaptureReaderTest, RetainedWalPastTheWarningSizeIsLoggedOnce) {
  Received received;
  CaptureReader& capture = reader(received, 1);
  ASSERT_TRUE(startsWithNewSlot(capture, received));
  exec("insert into reader_client select g, 'w' from generate_series(1, 200) g");
  ASSERT_TRUE(eventually([&] { return capture.figures().retainedOverWarning; }));
  const std::string warning = "of WAL on the server";
  // Several heartbeats (300 ms apart) later, still one warning.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(capture.figures().retainedOverWarning);
  EXPECT_GT(capture.figures().retainedBytes, 1u);
  EXPECT_EQ(received.loggedWith(warning), 1u);
}

// A reader that comes back to a run of commits waiting in the slot sends
// them as fewer notices, every key in one of them, and confirms them all.
TEST_F(CaptureReaderTest, ABacklogOfCommitsComesAsFewNotices) {
  Received first;
  CaptureReader& capture = reader(first);
  ASSERT_TRUE(startsWithNewSlot(capture, first));
  capture.stop();
  constexpr int kCommits = 200;
  // Flushed at each commit, so the whole backlog waits in the slot when the
  // reader comes: the test server commits asynchronously, and a stream
  // carries only flushed WAL, which would let the backlog in by the trickle.
  exec("set synchronous_commit = on");
  for (int id = 1; id <= kCommits; ++id) {
    exec("insert into reader_client values (" + std::to_string(id) + ", 'b')");
  }
  const std::string last = value("select pg_current_wal_insert_lsn()");

  Received again;
  CaptureReader& next = reader(again, 0, 1000);
  next.start();
  std::set<int> keys;
  ASSERT_TRUE(eventually([&] {
    keys.clear();
    for (const std::string& notice : again.snapshot()) {
      const std::string prefix = "CLIENT:id in (";
      if (notice.rfind(prefix, 0) != 0) continue;
      std::istringstream list(notice.substr(prefix.size()));
      int key = 0;
      char separator = 0;
      while (list >> key) {
        keys.insert(key);
        list >> separator;
      }
    }
    return static_cast<int>(keys.size()) == kCommits;
  })) << keys.size()
      << " keys";
  EXPECT_EQ(*keys.begin(), 1);
  EXPECT_EQ(*keys.rbegin(), kCommits);
  // How many go together depends on how far the server's sending is ahead
  // of the reader (a loaded machine: most; an optimised reader on an idle
  // one: fewer); fewer notices than commits, always.
  EXPECT_LT(again.snapshot().size(), static_cast<std::size_t>(kCommits));
  EXPECT_TRUE(eventually([&] { return next.figures().transactions == kCommits; }));
  EXPECT_TRUE(eventually([&] {
    return value("select confirmed_flush_lsn >= '" + last +
                 "'::pg_lsn from pg_replication_slots where slot_name = '" + slot() + "'") == "t";
  }));
}

// The snapshot the reader asks before it publishes: a transaction still
// open is not seen as ended by another session's snapshot, and is once it
// committed.
TEST_F(CaptureReaderTest, AnotherSessionsSnapshotSeesACommitOnlyOnceItEnded) {
  PGconn* other = PQconnectdb(conninfo_.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  const auto sees = [&](std::uint32_t xid) {
    PGresult* result = PQexec(other, "select txid_current_snapshot()::text");
    qvrt::capture::Snapshot snapshot;
    const bool read = PQntuples(result) == 1 && snapshot.read(PQgetvalue(result, 0, 0));
    PQclear(result);
    EXPECT_TRUE(read);
    return read && snapshot.sees(xid);
  };
  exec("begin");
  const auto xid = static_cast<std::uint32_t>(std::stoull(value("select txid_current()")));
  exec("insert into reader_client values (1, 'open')");
  EXPECT_FALSE(sees(xid));
  // An id not yet given out (other tests share the server and take the
  // next ones) is not seen as ended either.
  EXPECT_FALSE(sees(xid + 1000000));
  exec("commit");
  EXPECT_TRUE(sees(xid));
  PQfinish(other);
}

// The server sends a commit a moment before other sessions see it: a
// notice is handed over only once they do, or a node refreshing its rows
// at once would keep them as they were. Writers commit each value of their
// own row in turn; the row read at its n-th notice holds the n-th value or
// a later one. The moment is short: a busy machine meets it within a few
// hundred commits, an idle one seldom.
TEST_F(CaptureReaderTest, ANoticeComesOnceOtherSessionsSeeItsCommit) {
  constexpr int kWriters = 2;
  constexpr int kCommits = 300;  // each
  Received received;
  CaptureReader& capture = reader(received);
  exec("insert into reader_client select g, '0' from generate_series(1, " +
       std::to_string(kWriters) + ") g");
  PGconn* refresher = PQconnectdb(conninfo_.c_str());
  ASSERT_EQ(PQstatus(refresher), CONNECTION_OK) << PQerrorMessage(refresher);
  std::vector<int> seen(kWriters + 1, 0);  // the reader's thread alone
  std::atomic<int> notices{0};
  std::atomic<int> stale{0};
  // Set before the reader starts: it calls this on its own thread.
  received.onSend = [&](const std::string& condition) {
    const std::string prefix = "id in (";
    if (condition.rfind(prefix, 0) != 0) return;
    const int id = std::atoi(condition.c_str() + prefix.size());
    if (id < 1 || id > kWriters) return;
    const int expected = ++seen[static_cast<std::size_t>(id)];
    const std::string read = own("select name from reader_client where id = ") + std::to_string(id);
    PGresult* result = PQexec(refresher, read.c_str());
    if (PQntuples(result) != 1 || std::atoi(PQgetvalue(result, 0, 0)) < expected) ++stale;
    PQclear(result);
    ++notices;
  };
  ASSERT_TRUE(startsWithNewSlot(capture, received));
  std::vector<std::thread> writers;
  for (int id = 1; id <= kWriters; ++id) {
    writers.emplace_back([&, id] {
      PGconn* writer = PQconnectdb(conninfo_.c_str());
      // Flushed at each commit, as a production server commits.
      PQclear(PQexec(writer, "set synchronous_commit = on"));
      std::mt19937 random(static_cast<unsigned>(id));
      std::uniform_int_distribution<int> pauseUs(0, 2000);
      for (int value = 1; value <= kCommits; ++value) {
        // The reader idle when a commit comes, as between a node's writes,
        // is when its notice comes soonest.
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        const std::string sql = own("update reader_client set name = '") + std::to_string(value) +
                                "' where id = " + std::to_string(id);
        PQclear(PQexec(writer, sql.c_str()));
      }
      PQfinish(writer);
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(eventually([&] { return notices.load() == kWriters * kCommits; })) << notices.load();
  EXPECT_EQ(stale.load(), 0);
  capture.stop();
  PQfinish(refresher);
}

}  // namespace
