// The size limit: a write that would pass it fails whole, and the space
// comes back when rows go.
#include <cstring>

#include "tests/platform/mdb/engine_fixture.h"

namespace mdbtest {
namespace {

// Each test calls open() itself because every case needs its own sizes. The insert statement stays
// bound to id_ and body_, so each insert sends whatever those members hold at that moment, and
// they have to outlive the statement.
class Limits : public ::testing::Test {
 protected:
  void open(std::size_t init, std::size_t step, std::size_t limit) {
    name_ = uniqueName("limits");
    s_ = cli_create(name_.c_str(), nullptr, 0, 0, init, step, 0, limit);
    ASSERT_GE(s_, 0);
    FieldDescriptor f[] = {{kMdbInt32, kMdbHashIndex | kMdbOrderedIndex, "id", nullptr, nullptr},
                           {kMdbText, kMdbOrderedIndex, "body", nullptr, nullptr}};
    ASSERT_EQ(cli_create_table(s_, "t", 2, f), kMdbOk);
    ins_ = cli_statement(s_, "insert into t");
    // Bound before it has a value; fill() sets id_ ahead of each insert.
    cli_column(ins_, "id", kMdbInt32, nullptr, &id_);
    cli_column(ins_, "body", kMdbText, nullptr, body_);
    std::memset(body_, 'b', 1500);
    body_[1500] = '\0';
  }
  void TearDown() override {
    cli_free(ins_);
    cli_close(s_);
  }
  // Inserts until the limit; returns how many went in.
  int fill() {
    // next_ carries on from the last call, so a second fill() never repeats an id, and the id
    // refused at the limit is skipped. Any other error, or passing 100000 rows, also ends the
    // loop, so a limit that never takes effect cannot hang the test.
    int n = 0;
    for (;;) {
      id_ = next_++;
      const int rc = cli_insert(ins_, nullptr);
      if (rc == kMdbLimitReached) return n;
      EXPECT_EQ(rc, kMdbOk);
      if (rc != kMdbOk || ++n > 100000) return n;
    }
  }
  int count() {
    // Runs on the inserting session, so it also counts rows that are not committed yet.
    const int st = cli_statement(s_, "select * from t");
    const int n = cli_fetch(st, 0);
    cli_free(st);
    return n;
  }

  std::string name_;
  int s_ = -1, ins_ = -1, id_ = 0, next_ = 0;
  char body_[kMdbMaxText + 1];
};

struct LimitCase {
  std::size_t init, step, limit;
};

TEST_F(Limits, FailedInsertLeavesNothingAndSpaceComesBack) {
  // The last case asks for a first size of 4 MiB under a limit of 3 MiB, and the memory check
  // below still holds the table to the limit.
  const LimitCase cases[] = {
      {0, 0, 1 << 20}, {256 << 10, 64 << 10, 2 << 20}, {4 << 20, 0, 3 << 20}};
  for (const LimitCase& c : cases) {
    open(c.init, c.step, c.limit);
    const int n = fill();
    EXPECT_GT(n, 100);
    // The bodies alone cap the count: 1048576 / 1500 gives 699 for the first case, and a row also
    // needs room for its id and index entries.
    EXPECT_LT(n, int(c.limit / 1500));
    EXPECT_EQ(count(), n);  // the refused insert added nothing
    EXPECT_LE(cli_table_memory(s_, "t"), static_cast<long long>(c.limit));
    ASSERT_EQ(cli_commit(s_), kMdbOk);
    EXPECT_EQ(mdb_debug_verify_table(s_, "t"), 1);

    // Remove half; their space serves new rows.
    const int del = cli_statement(s_, "select * from t where id % 2 = 0");
    const int removed = cli_fetch(del, 1);
    ASSERT_EQ(cli_remove(del), kMdbOk);
    cli_free(del);
    ASSERT_EQ(cli_commit(s_), kMdbOk);
    const int again = fill();
    // A tenth may be missing: with 300 rows removed, at least 270 must fit again.
    EXPECT_GE(again, removed * 9 / 10);
    ASSERT_EQ(cli_commit(s_), kMdbOk);
    EXPECT_EQ(count(), n - removed + again);
    EXPECT_EQ(mdb_debug_verify_table(s_, "t"), 1);
    // Called by hand because the next open() overwrites s_ and ins_, which would leave this
    // database open.
    TearDown();
  }
  s_ = cli_create("unused", nullptr, 0, 0, 0, 0, 0, 0);  // for the fixture's TearDown
  // The old handle was already freed in the loop, so it must not reach TearDown a second time.
  ins_ = -1;
}

TEST_F(Limits, IndexBuildOverTheLimitChangesNothing) {
  open(0, 0, 1 << 20);
  // Without indexes the rows alone fill the space, which leaves no room for the build below.
  ASSERT_EQ(cli_alter_index(s_, "t", "body", kMdbNoIndex), kMdbOk);
  ASSERT_EQ(cli_alter_index(s_, "t", "id", kMdbNoIndex), kMdbOk);
  const int n = fill();
  ASSERT_EQ(cli_commit(s_), kMdbOk);
  EXPECT_EQ(cli_alter_index(s_, "t", "id", kMdbHashIndex | kMdbOrderedIndex), kMdbLimitReached);
  FieldDescriptor* d = nullptr;
  // The return value is the number of fields; the array belongs to the caller, who frees it.
  ASSERT_EQ(cli_describe(s_, "t", &d), 2);
  EXPECT_EQ(d[0].flags, 0);
  std::free(d);
  EXPECT_EQ(count(), n);
}

TEST(LimitsNone, ZeroMeansNoLimit) {
  const std::string name = uniqueName("nolimit");
  const int s = cli_create(name.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  FieldDescriptor f[] = {{kMdbText, 0, "body", nullptr, nullptr}};
  ASSERT_EQ(cli_create_table(s, "t", 1, f), kMdbOk);
  char body[kMdbMaxText + 1];
  std::memset(body, 'x', kMdbMaxText);
  body[kMdbMaxText] = '\0';
  const int ins = cli_statement(s, "insert into t");
  cli_column(ins, "body", kMdbText, nullptr, body);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(cli_insert(ins, nullptr), kMdbOk);
  cli_free(ins);
  // The LL keeps the product in long long, the type the memory call is compared in elsewhere.
  EXPECT_GT(cli_table_memory(s, "t"), 5000LL * kMdbMaxText);
  cli_close(s);
}

}  // namespace
}  // namespace mdbtest
