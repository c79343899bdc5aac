// Transactions: commit, abort and detach; what other sessions see and wait
// for; upgrades; and the undo of every kind of change.
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "tests/platform/mdb/engine_fixture.h"

namespace mdbtest {
namespace {

class Txn : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    createPeople(kMdbHashIndex, kMdbOrderedIndex, kMdbOrderedIndex);
    fillPeople();
    other_ = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
    ASSERT_GE(other_, 0);
    cli_set_lock_timeout(other_, 100);
    cli_set_lock_timeout(session_, 100);
  }
  void TearDown() override {
    EXPECT_EQ(mdb_debug_verify_table(other_, "people"), 1);
    cli_close(other_);
    EngineTest::TearDown();
  }
  int count(int session) {
    Result r = select("select * from people", session);
    return r.code;
  }
  int removeWhere(const char* where) {
    const int st =
        cli_statement(session_, (std::string("select * from people where ") + where).c_str());
    const int n = cli_fetch(st, 1);
    EXPECT_EQ(cli_remove(st), kMdbOk);
    cli_free(st);
    return n;
  }
  // Removes rows on the other session: rows removed, or the failing code.
  int removeOther(const char* where) {
    const int st =
        cli_statement(other_, (std::string("select * from people where ") + where).c_str());
    int n = cli_fetch(st, 1);
    if (n >= 0 && cli_remove(st) != kMdbOk) n = -1;
    cli_free(st);
    return n;
  }
  int other_ = -1;
};

TEST_F(Txn, EndingsDecideWhatStays) {
  struct Ending {
    const char* what;
    int (*end)(int session);
    bool kept;
  };
  const Ending endings[] = {
      {"commit", [](int s) { return cli_commit(s); }, true},
      {"abort", [](int s) { return cli_abort(s); }, false},
      {"detach with commit",
       [](int s) {
         int rc = cli_detach(s, kMdbDetachCommit);
         cli_attach(s);
         return rc;
       },
       true},
      {"detach after load",
       [](int s) {
         int rc = cli_detach(s, 3);
         cli_attach(s);
         return rc;
       },
       true},
  };
  int id = 20;
  for (const Ending& e : endings) {
    insertPerson(id, "new", 1.0, 1);
    ASSERT_EQ(removeWhere("id = 1"), 1);
    ASSERT_EQ(e.end(session_), kMdbOk) << e.what;
    EXPECT_EQ(select("select * from people where id = " + std::to_string(id), other_).code,
              e.kept ? 1 : 0)
        << e.what;
    EXPECT_EQ(select("select * from people where id = 1", other_).code, e.kept ? 0 : 1) << e.what;
    cli_commit(other_);
    if (e.kept) {  // put row 1 back for the next ending
      insertPerson(1, "alice", 9.5, 30);
      cli_commit(session_);
    }
    ++id;
  }
}

// What a cursor answers once its transaction has ended: rows fetched and
// not yet delivered are held only by that transaction, so they are "not
// fetched" any more, never "no more rows"; a cursor that delivered them all
// has no more rows whatever came after.
TEST_F(Txn, ACursorAfterItsTransactionEndedSaysWhetherRowsWereLeft) {
  struct Case {
    const char* what;
    const char* where;
    int delivered;        // rows read before the ending
    bool write;           // the transaction also writes, so a commit ends it
    const char* removed;  // rows the session removes before the ending, if any
    int (*end)(int session);
    int next;  // what cli_get_next answers after the ending
  };
  auto commit = [](int s) { return cli_commit(s); };
  auto abort = [](int s) { return cli_abort(s); };
  auto detach = [](int s) {
    const int rc = cli_detach(s, kMdbDetachCommit);
    cli_attach(s);
    return rc;
  };
  const Case cases[] = {
      {"commit after a write, rows left", "id <= 8", 3, true, nullptr, commit, kMdbNotFetched},
      {"commit after a write, none delivered", "id <= 8", 0, true, nullptr, commit, kMdbNotFetched},
      {"commit after a write, all delivered", "id <= 8", 8, true, nullptr, commit, kMdbNoMoreRows},
      {"commit after a write, nothing selected", "id < 0", 0, true, nullptr, commit,
       kMdbNoMoreRows},
      {"abort, rows left", "id <= 8", 7, false, nullptr, abort, kMdbNotFetched},
      {"abort, all delivered", "id <= 8", 8, false, nullptr, abort, kMdbNoMoreRows},
      {"detach with commit, rows left", "id <= 8", 1, false, nullptr, detach, kMdbNotFetched},
      // A commit that only read does not end the transaction under the cursor.
      {"commit of a read, rows left", "id <= 8", 3, false, nullptr, commit, kMdbOk},
      // The row left was removed: the cursor cannot know that any more.
      {"commit after removing the row left", "id <= 8 order by id", 7, false, "id = 8", commit,
       kMdbNotFetched},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int st =
        cli_statement(session_, (std::string("select * from people where ") + c.where).c_str());
    ASSERT_GE(st, 0);
    ASSERT_GE(cli_fetch(st, 0), c.delivered);
    for (int i = 0; i < c.delivered; ++i) ASSERT_EQ(cli_get_next(st), kMdbOk);
    if (c.write) insertPerson(++id, "w", 1.0, 1);
    if (c.removed != nullptr) {
      ASSERT_EQ(removeWhere(c.removed), 1);
    }
    ASSERT_EQ(c.end(session_), kMdbOk);
    EXPECT_EQ(cli_get_next(st), c.next);
    EXPECT_EQ(cli_get_next(st), c.next) << "asked again";
    ASSERT_EQ(cli_free(st), kMdbOk);
    ASSERT_EQ(cli_commit(session_), kMdbOk);
  }
}

TEST_F(Txn, CloseRollsBack) {
  const int third = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  const int st = cli_statement(third, "select * from people where score > 0");
  ASSERT_EQ(cli_fetch(st, 1), 6);
  ASSERT_EQ(cli_remove(st), kMdbOk);
  EXPECT_EQ(cli_close(third), kMdbOk);
  EXPECT_EQ(count(other_), 8);
}

TEST_F(Txn, AbortRestoresIndexes) {
  ASSERT_EQ(removeWhere("score > 0"), 6);
  for (int i = 0; i < 300; ++i) insertPerson(100 + i, "bulk", i * 0.25, i);
  EXPECT_EQ(select("select * from people where score > 50").code, 99);
  ASSERT_EQ(cli_abort(session_), kMdbOk);
  EXPECT_EQ(mdb_debug_verify_table(session_, "people"), 1);
  EXPECT_EQ(select("select * from people where id = 3").ids, std::vector<int>{3});
  EXPECT_EQ(select("select * from people where score > 8 order by score").ids,
            (std::vector<int>{1, 6}));
  EXPECT_EQ(select("select * from people where name = 'carol'").ids, std::vector<int>{3});
  EXPECT_EQ(count(session_), 8);
}

TEST_F(Txn, AbortUndoesTablesAndIndexChanges) {
  // Inside an open transaction DDL becomes part of it.
  EXPECT_EQ(count(session_), 8);
  FieldDescriptor f[] = {{kMdbInt32, kMdbHashIndex, "k", nullptr, nullptr}};
  ASSERT_EQ(cli_create_table(session_, "fresh", 1, f), kMdbOk);
  ASSERT_EQ(cli_alter_index(session_, "people", "age", kMdbHashIndex), kMdbOk);
  ASSERT_EQ(cli_alter_index(session_, "people", "score", kMdbNoIndex), kMdbOk);
  const int stale = cli_statement(session_, "select * from fresh");
  ASSERT_GE(stale, 0);
  ASSERT_EQ(cli_abort(session_), kMdbOk);
  FieldDescriptor* d = nullptr;
  EXPECT_EQ(cli_describe(session_, "fresh", &d), kMdbUnknownTable);
  ASSERT_EQ(cli_describe(session_, "people", &d), 4);
  EXPECT_EQ(d[2].flags, kMdbOrderedIndex);
  EXPECT_EQ(d[3].flags, 0);
  std::free(d);
  EXPECT_EQ(cli_fetch(stale, 0), kMdbUnknownTable);
  cli_free(stale);
  EXPECT_EQ(plan("select * from people where score > 3"), "ordered-range(score) filter");
  EXPECT_EQ(select("select * from people where score > 8").code, 2);
  // Without an open transaction DDL commits at once.
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  ASSERT_EQ(cli_create_table(session_, "fresh", 1, f), kMdbOk);
  ASSERT_EQ(cli_abort(session_), kMdbOk);
  EXPECT_EQ(cli_describe(session_, "fresh", &d), 1);
  std::free(d);
}

TEST_F(Txn, ReadersHoldUntilTheyCommit) {
  const int st = cli_statement(other_, "select * from people");
  ASSERT_EQ(cli_fetch(st, 0), 8);
  // A writer waits for the reader's hold and gives up after its time-out.
  const auto start = std::chrono::steady_clock::now();
  const int ins = cli_statement(session_, "insert into people");
  int id = 9, age = 1;
  double score = 1;
  char name[kMdbMaxText + 1] = "x";
  cli_column(ins, "id", kMdbInt32, nullptr, &id);
  cli_column(ins, "name", kMdbText, nullptr, name);
  cli_column(ins, "score", kMdbDouble, nullptr, &score);
  cli_column(ins, "age", kMdbInt32, nullptr, &age);
  EXPECT_EQ(cli_insert(ins, nullptr), kMdbLockTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  // The reader's rows stay readable, also after its commit: the hold is kept
  // for the open cursor until it is freed.
  EXPECT_EQ(cli_get_next(st), kMdbOk);
  ASSERT_EQ(cli_commit(other_), kMdbOk);
  EXPECT_EQ(cli_get_next(st), kMdbOk);
  EXPECT_EQ(cli_insert(ins, nullptr), kMdbLockTimeout);
  cli_free(st);
  EXPECT_EQ(cli_insert(ins, nullptr), kMdbOk);
  // Now the reader waits for the writer.
  const int again = cli_statement(other_, "select * from people");
  EXPECT_EQ(cli_fetch(again, 0), kMdbLockTimeout);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  EXPECT_EQ(cli_fetch(again, 0), 9);
  cli_free(again);
  cli_free(ins);
  cli_commit(other_);
}

// A writer with a lock time-out of 0, from no hold or upgrading a read of
// its own, fails at once while another session reads, and leaves no sign of
// having tried: a third session that may not wait either still reads, and
// once the read ends the writer gets in, still without waiting.
TEST_F(Txn, AWriterThatMayNotWaitLeavesNoMarkBehind) {
  const int third = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  ASSERT_GE(third, 0);
  ASSERT_EQ(cli_set_lock_timeout(other_, 0), kMdbOk);
  ASSERT_EQ(cli_set_lock_timeout(third, 0), kMdbOk);
  for (bool upgrades : {false, true}) {
    SCOPED_TRACE(upgrades ? "upgrade" : "exclusive");
    const int reading = cli_statement(session_, "select * from people");
    ASSERT_EQ(cli_fetch(reading, 0), 8);
    if (upgrades) {
      EXPECT_EQ(select("select * from people where id = 2", other_).code, 1);
    }
    const int writer = cli_statement(other_, "select * from people where id = 1");
    ASSERT_GE(writer, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(cli_fetch(writer, 1), kMdbLockTimeout);
      EXPECT_EQ(select("select * from people where id = 3", third).code, 1);
      ASSERT_EQ(cli_commit(third), kMdbOk);
    }
    EXPECT_EQ(cli_get_next(reading), kMdbOk) << "the reader is untouched";
    cli_free(reading);
    ASSERT_EQ(cli_commit(session_), kMdbOk);
    EXPECT_EQ(cli_fetch(writer, 1), 1);
    EXPECT_EQ(select("select * from people", third).code, kMdbLockTimeout);
    cli_free(writer);
    ASSERT_EQ(cli_abort(other_), kMdbOk);
  }
  cli_close(third);
}

// A text whose shape the session holds is prepared without the hold; a new
// one is parsed under the shared hold, so a writer's hold makes it wait.
TEST_F(Txn, PreparingANewTextWaitsForAWriter) {
  EXPECT_EQ(select("select * from people where id = 1", other_).code, 1);
  ASSERT_EQ(cli_commit(other_), kMdbOk);
  const int writer = cli_statement(session_, "select * from people where id = 3");
  ASSERT_EQ(cli_fetch(writer, 1), 1);
  const int parses = mdb_debug_parses(other_);
  const int cached = cli_statement(other_, "select * from people where id = 2");
  EXPECT_GE(cached, 0);
  EXPECT_EQ(cli_statement(other_, "select * from people where age = 25"), kMdbLockTimeout);
  EXPECT_EQ(mdb_debug_parses(other_), parses);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  const int fresh = cli_statement(other_, "select * from people where age = 25");
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(mdb_debug_parses(other_), parses + 1);
  EXPECT_EQ(cli_fetch(fresh, 0), 1);
  EXPECT_EQ(cli_fetch(cached, 0), 1);
  cli_free(fresh);
  cli_free(cached);
  cli_free(writer);
  ASSERT_EQ(cli_commit(other_), kMdbOk);
}

// A caller may hold several cursors of one session and end each with a
// commit, in any order: a commit that only read leaves the other cursors
// reading their own rows, and the hold goes with the last of them.
TEST_F(Txn, ReadOnlyCommitsLeaveTheOtherCursorsOfTheSessionReading) {
  struct Order {
    const char* what;
    bool firstFreedFirst;  // which cursor is committed and freed first
    bool readToTheEnd;     // the survivor is read out rather than freed
  } orders[] = {{"first freed first, survivor read out", true, true},
                {"second freed first, survivor read out", false, true},
                {"first freed first, survivor freed early", true, false},
                {"second freed first, survivor freed early", false, false}};
  for (const Order& o : orders) {
    SCOPED_TRACE(o.what);
    int ids[2] = {0, 0};
    int st[2];
    for (int k = 0; k < 2; ++k) {
      st[k] = cli_statement(session_, "select * from people where id <= 3 order by id");
      ASSERT_EQ(cli_column(st[k], "id", kMdbInt32, nullptr, &ids[k]), kMdbOk);
      ASSERT_EQ(cli_fetch(st[k], 0), 3);
      ASSERT_EQ(cli_get_next(st[k]), kMdbOk);
    }
    const int gone = o.firstFreedFirst ? 0 : 1;
    const int kept = 1 - gone;
    ASSERT_EQ(cli_commit(session_), kMdbOk);
    ASSERT_EQ(cli_free(st[gone]), kMdbOk);
    // A writer still waits: the rows the survivor reads stay as they are.
    EXPECT_EQ(removeOther("id = 2"), kMdbLockTimeout);
    std::vector<int> seen{ids[kept]};
    if (o.readToTheEnd) {
      while (cli_get_next(st[kept]) == kMdbOk) seen.push_back(ids[kept]);
      EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
      EXPECT_EQ(cli_get_next(st[kept]), kMdbNoMoreRows);
      // Its last row ended the transaction that the commit asked to end.
      EXPECT_EQ(removeOther("id = 2"), 1);
      ASSERT_EQ(cli_abort(other_), kMdbOk);
      ASSERT_EQ(cli_commit(session_), kMdbOk);
      ASSERT_EQ(cli_free(st[kept]), kMdbOk);
    } else {
      EXPECT_EQ(cli_get_next(st[kept]), kMdbOk);
      EXPECT_EQ(ids[kept], 2);
      ASSERT_EQ(cli_commit(session_), kMdbOk);
      ASSERT_EQ(cli_free(st[kept]), kMdbOk);
      EXPECT_EQ(removeOther("id = 2"), 1);
      ASSERT_EQ(cli_abort(other_), kMdbOk);
    }
  }
}

// Only a commit asked for ends the transaction: new reads after it, or a
// write, keep it going until the next commit; a commit with writes ends it
// at once, and a cursor with rows left then says so.
TEST_F(Txn, NewWorkAfterADeferredCommitWaitsForTheNextCommit) {
  int id = 0;
  const int a = cli_statement(session_, "select * from people order by id");
  cli_column(a, "id", kMdbInt32, nullptr, &id);
  ASSERT_EQ(cli_fetch(a, 0), 8);
  ASSERT_EQ(cli_commit(session_), kMdbOk);  // a is open: deferred
  const int b = cli_statement(session_, "select * from people where id = 1");
  ASSERT_EQ(cli_fetch(b, 0), 1);  // new work in the same transaction
  cli_free(b);
  ASSERT_EQ(cli_free(a), kMdbOk);
  EXPECT_EQ(removeOther("id = 2"), kMdbLockTimeout) << "not committed since the fetch of b";
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  EXPECT_EQ(removeOther("id = 2"), 1);
  ASSERT_EQ(cli_abort(other_), kMdbOk);

  const int c = cli_statement(session_, "select * from people order by id");
  cli_column(c, "id", kMdbInt32, nullptr, &id);
  ASSERT_EQ(cli_fetch(c, 0), 8);
  insertPerson(40, "w", 1.0, 1);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  EXPECT_EQ(cli_get_next(c), kMdbNotFetched);
  EXPECT_EQ(removeOther("id = 40"), 1);
  ASSERT_EQ(cli_commit(other_), kMdbOk);
  cli_free(c);
}

TEST_F(Txn, ConcurrentUpgradesDoNotDeadlock) {
  cli_set_lock_timeout(session_, 5000);
  cli_set_lock_timeout(other_, 5000);
  ASSERT_EQ(count(session_), 8);  // both hold the database shared
  ASSERT_EQ(count(other_), 8);
  std::promise<int> firstDone;
  std::thread first([&] {
    // Waits for `other_` to let go of its shared hold.
    const int st = cli_statement(session_, "select * from people where id = 1");
    cli_fetch(st, 1);
    const int rc = cli_remove(st);
    cli_free(st);
    firstDone.set_value(rc);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The second upgrade cannot succeed while the first waits for it: it fails
  // at once instead of waiting out its time-out.
  const auto start = std::chrono::steady_clock::now();
  const int st = cli_statement(other_, "select * from people where id = 2");
  EXPECT_EQ(cli_fetch(st, 1), kMdbLockTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  cli_free(st);
  ASSERT_EQ(cli_abort(other_), kMdbOk);
  auto f = firstDone.get_future();
  EXPECT_EQ(f.get(), kMdbOk);
  first.join();
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  EXPECT_EQ(count(other_), 7);
  cli_commit(other_);
}

TEST_F(Txn, SessionSeesItsOwnChanges) {
  insertPerson(30, "mine", 5.0, 5);
  EXPECT_EQ(select("select * from people where id = 30").code, 1);
  const int st = cli_statement(session_, "select * from people where score > 4 order by score");
  int id = 0;
  cli_column(st, "id", kMdbInt32, nullptr, &id);
  ASSERT_EQ(cli_fetch(st, 0), 5);
  ASSERT_EQ(removeWhere("id = 2"), 1);  // also in st's rows: skipped from now on
  std::vector<int> seen;
  while (cli_get_next(st) == kMdbOk) seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<int>{30, 3, 1, 6}));
  cli_free(st);
  ASSERT_EQ(cli_abort(session_), kMdbOk);
  EXPECT_EQ(count(session_), 8);
}

}  // namespace
}  // namespace mdbtest
