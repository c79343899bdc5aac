// Sessions and handles: opening, sharing and closing databases, the
// attach/detach states, and calls with handles that are wrong or stale.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/platform/mdb/engine_fixture.h"

namespace mdbtest {
namespace {

class Sessions : public EngineTest {};

TEST_F(Sessions, SameNameSharesTheDatabase) {
  createPeople();
  fillPeople();
  // Opening a name that is already open gives a new handle onto the same database, so the table
  // made through session_ can be read through this one.
  const int second = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(second, session_);
  EXPECT_EQ(select("select * from people where id = 2", second).ids, std::vector<int>{2});
  EXPECT_EQ(cli_close(second), kMdbOk);
  // The database lives on with the first session.
  EXPECT_EQ(select("select * from people where id = 3").ids, std::vector<int>{3});

  // Tables belong to the named database, so "people" is unknown under another name even while
  // session_ still has it.
  const std::string other = dbName_ + "_other";
  const int third = cli_create(other.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(select("select * from people", third).code, kMdbUnknownTable);
  EXPECT_EQ(cli_close(third), kMdbOk);
}

TEST_F(Sessions, DatabaseGoesWithItsLastSession) {
  createPeople();
  fillPeople();
  EXPECT_EQ(cli_close(session_), kMdbOk);
  // The handle goes back into the fixture's member because the old one died with the close. The
  // name now opens an empty database: the answer is an unknown table, not a table without rows.
  session_ = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  ASSERT_GE(session_, 0);
  EXPECT_EQ(select("select * from people").code, kMdbUnknownTable);
}

TEST_F(Sessions, CreatesTheMarkerFile) {
  char path[] = "/tmp/mdb_session_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp is used just for a unique path. Its file is removed again, so the one found after
  // cli_create can only have been made by that call.
  close(fd);
  unlink(path);
  // A name not yet open makes cli_create set up a new database instead of joining the one session_
  // uses.
  const std::string name = dbName_ + "_file";
  const int s = cli_create(name.c_str(), path, 0, 0, 0, 0, 0, 0);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(std::ifstream(path).good());
  EXPECT_EQ(cli_close(s), kMdbOk);
  unlink(path);
  EXPECT_EQ(cli_create((name + "x").c_str(), "/nonexistent-dir/x/y.db", 0, 0, 0, 0, 0, 0),
            kMdbOpenFailed);
}

TEST_F(Sessions, DetachedSessionRefusesWork) {
  createPeople();
  fillPeople();
  const int st = cli_statement(session_, "select * from people");
  ASSERT_GE(st, 0);
  EXPECT_EQ(cli_detach(session_, 0), kMdbOk);
  EXPECT_EQ(cli_detach(session_, 0), kMdbNotAttached);
  EXPECT_EQ(cli_statement(session_, "select * from people"), kMdbNotAttached);
  // The statement handle is still valid here; the refusal comes from the state of its session.
  // After the attach the same handle fetches all 8 rows.
  EXPECT_EQ(cli_fetch(st, 0), kMdbNotAttached);
  EXPECT_EQ(cli_commit(session_), kMdbNotAttached);
  EXPECT_EQ(cli_attach(session_), kMdbOk);
  EXPECT_EQ(cli_fetch(st, 0), 8);
  EXPECT_EQ(cli_free(st), kMdbOk);
  EXPECT_EQ(cli_detach(session_, 3), kMdbOk);  // commit and drop the parsed statements
  EXPECT_EQ(cli_attach(session_), kMdbOk);
  EXPECT_EQ(select("select * from people where id = 1").ids, std::vector<int>{1});
  // The session is attached at this point, so the refusal is about the mode 4 and not about the
  // state.
  EXPECT_EQ(cli_detach(session_, 4), kMdbBadArgument);
}

struct BadCall {
  const char* what;
  // A plain function pointer, so the lambdas in the table below must not capture anything.
  int (*call)(int session, int statement);
  int code;
};

// Each call with a handle that was never given, is negative, or was freed.
TEST_F(Sessions, BadHandlesAnswerWithCodes) {
  createPeople();
  fillPeople();
  const int freed = cli_statement(session_, "select * from people");
  ASSERT_GE(freed, 0);
  ASSERT_EQ(cli_free(freed), kMdbOk);
  int var = 0;
  // A captureless lambda can use a static but not a local pointer. It is assigned on its own line
  // because a static initialiser runs once, while a repeated test has a new var each time.
  static int* varp;
  varp = &var;
  const BadCall calls[] = {
      {"fetch", [](int, int st) { return cli_fetch(st, 0); }, kMdbBadHandle},
      {"get_next", [](int, int st) { return cli_get_next(st); }, kMdbBadHandle},
      {"column", [](int, int st) { return cli_column(st, "id", kMdbInt32, nullptr, varp); },
       kMdbBadHandle},
      {"insert", [](int, int st) { return cli_insert(st, nullptr); }, kMdbBadHandle},
      {"remove", [](int, int st) { return cli_remove(st); }, kMdbBadHandle},
      {"free", [](int, int st) { return cli_free(st); }, kMdbBadHandle},
      {"debug_plan",
       [](int, int st) {
         // Buffer and size are valid, which leaves the handle as the only thing to refuse.
         char b[8];
         return mdb_debug_plan(st, b, sizeof b);
       },
       kMdbBadHandle},
  };
  const int badStatements[] = {freed, -1, -100, 12345678, 0x7FFFFFFF};
  // The lambdas ignore the session argument: a statement handle alone has to be enough to detect
  // the bad call.
  for (const BadCall& c : calls) {
    for (int st : badStatements) EXPECT_EQ(c.call(session_, st), c.code) << c.what << " " << st;
  }
  // This test opens no further session, so session_ + 1 was never given out. Several calls below
  // carry other odd arguments, such as a null column array with count 0; the handle's code must
  // win over them.
  const int badSessions[] = {-1, 0x7FFFFFFF, session_ + 1};
  for (int s : badSessions) {
    FieldDescriptor* d = nullptr;
    EXPECT_EQ(cli_statement(s, "select * from people"), kMdbBadHandle);
    EXPECT_EQ(cli_commit(s), kMdbBadHandle);
    EXPECT_EQ(cli_abort(s), kMdbBadHandle);
    EXPECT_EQ(cli_attach(s), kMdbBadHandle);
    EXPECT_EQ(cli_detach(s, 1), kMdbBadHandle);
    EXPECT_EQ(cli_close(s), kMdbBadHandle);
    EXPECT_EQ(cli_set_lock_timeout(s, 5), kMdbBadHandle);
    EXPECT_EQ(cli_describe(s, "people", &d), kMdbBadHandle);
    EXPECT_EQ(cli_table_memory(s, "people"), kMdbBadHandle);
    EXPECT_EQ(cli_alter_index(s, "people", "id", 0), kMdbBadHandle);
    EXPECT_EQ(cli_create_table(s, "x", 0, nullptr), kMdbBadHandle);
  }
}

TEST_F(Sessions, ReusedSlotsDoNotRevivePreviousHandles) {
  createPeople();
  fillPeople();
  std::vector<int> old;
  // Each statement is freed before the next is opened, so its slot is free for reuse. A handle
  // made of the slot number alone could then repeat, which the inner loop would catch.
  for (int i = 0; i < 50; ++i) {
    const int st = cli_statement(session_, "select * from people where id = 1");
    ASSERT_GE(st, 0);
    for (int o : old) EXPECT_NE(st, o);
    EXPECT_EQ(cli_free(st), kMdbOk);
    old.push_back(st);
  }
  // Opened after all the frees, so it may sit in a slot that old handles once named. They must be
  // refused, and must not disturb it: it still fetches its one row.
  const int live = cli_statement(session_, "select * from people where id = 1");
  for (int o : old) EXPECT_EQ(cli_fetch(o, 0), kMdbBadHandle);
  EXPECT_EQ(cli_fetch(live, 0), 1);
  cli_free(live);

  // Statements of a closed session die with it; so does the session handle.
  const int other = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  const int st = cli_statement(other, "select * from people");
  ASSERT_GE(st, 0);
  EXPECT_EQ(cli_close(other), kMdbOk);
  EXPECT_EQ(cli_fetch(st, 0), kMdbBadHandle);
  EXPECT_EQ(cli_close(other), kMdbBadHandle);
  // The closed session's slot is free again, so the new handle must differ. The old one has to
  // stay refused while the new session is open.
  const int again = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  EXPECT_NE(again, other);
  EXPECT_EQ(cli_commit(other), kMdbBadHandle);
  EXPECT_EQ(cli_close(again), kMdbOk);
}

TEST_F(Sessions, NullAndOutOfRangeArguments) {
  createPeople();
  EXPECT_EQ(cli_create(nullptr, nullptr, 0, 0, 0, 0, 0, 0), kMdbBadArgument);
  EXPECT_EQ(cli_create("", nullptr, 0, 0, 0, 0, 0, 0), kMdbBadArgument);
  EXPECT_EQ(cli_statement(session_, nullptr), kMdbBadArgument);
  EXPECT_EQ(cli_set_lock_timeout(session_, -2), kMdbBadArgument);
  // -1 is accepted as a time-out although it is negative; -2 is not.
  EXPECT_EQ(cli_set_lock_timeout(session_, -1), kMdbOk);
  const int st = cli_statement(session_, "select * from people");
  EXPECT_EQ(cli_fetch(st, 2), kMdbBadArgument);
  char buf[4];
  EXPECT_EQ(mdb_debug_plan(st, nullptr, 4), kMdbBadArgument);
  // A cut plan still counts as success. Four bytes hold three characters and the terminator, so
  // "scan" becomes "sca". No successful fetch is needed before asking for the plan.
  EXPECT_EQ(mdb_debug_plan(st, buf, sizeof buf), kMdbOk);
  EXPECT_STREQ(buf, "sca");  // cut to the buffer
  cli_free(st);
}

}  // namespace
}  // namespace mdbtest
