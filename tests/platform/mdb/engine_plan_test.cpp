// Which access path a condition gets, and that every path selects the same
// rows as a scan of an unindexed copy of the table.
#include <algorithm>

#include "tests/platform/mdb/engine_fixture.h"
#include "tests/support/printable_name.h"

namespace mdbtest {
namespace {

// The test puts "select * from people " before sql, so an empty sql reads the whole table. plan is
// matched as a whole string, down to its spaces.
struct PlanCase {
  const char* sql;
  const char* plan;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlanCase. Without it a case would print as the raw bytes of two pointers.
void PrintTo(const PlanCase& c, std::ostream* os) { testsupport::printName(c.sql, os); }

// With the parameter as a mix-in, one fixture serves both TEST_P and TEST_F. A TEST_F on it has no
// parameter and must not call GetParam.
class Planner : public EngineTest, public ::testing::WithParamInterface<PlanCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // id: hash; score: ordered; name: hash and ordered; age: none.
    createPeople(kMdbHashIndex, kMdbOrderedIndex, kMdbHashIndex | kMdbOrderedIndex);
    fillPeople();
  }
};

TEST_P(Planner, ChoosesTheAccessPath) {
  const PlanCase& c = GetParam();
  EXPECT_EQ(plan(std::string("select * from people ") + c.sql), c.plan) << c.sql;
}

// A plan names the access path, then any index order, then "filter" if rows must still be tested.
// In "score > 1 and id = 2" the hash lookup on id finds the rows and score > 1 is left to the
// filter. A sort that the path does not supply leaves no mark: "id = 3 order by score" is plain
// hash-eq(id).
const PlanCase kPlans[] = {
    {"where id = 3", "hash-eq(id)"},
    {"where 3 = id", "hash-eq(id)"},
    {"where id = 3 and age > 1", "hash-eq(id) filter"},
    {"where id = 2.5", "hash-eq(id) filter"},  // converted probe: checked again
    {"where id in (1, 2)", "hash-in(id)"},
    {"where id > 3", "scan filter"},  // a hash index has no order
    {"where id = 3 or id = 4", "scan filter"},
    {"where id = age", "scan filter"},
    {"where age = 3", "scan filter"},
    {"where score = 2", "ordered-eq(score)"},
    {"where score in (2, 3)", "ordered-in(score)"},
    {"where score > 2", "ordered-range(score) filter"},
    {"where 2 < score", "ordered-range(score) filter"},
    {"where score between 1 and 2", "ordered-range(score) filter"},
    {"where score > 1 and score < 5", "ordered-range(score) filter"},
    {"where score > 1 and id = 2", "hash-eq(id) filter"},  // equality beats a range
    {"where score = 1 and id in (1, 2)", "ordered-eq(score) filter"},
    {"where name = 'Bob'", "hash-eq(name)"},  // hash before ordered
    {"where name >= 'B'", "ordered-range(name) filter"},
    {"where score > 1 order by score", "ordered-range(score) order filter"},
    {"where score > 1 order by score desc", "ordered-range(score) order-desc filter"},
    {"order by score desc", "ordered-full(score) order-desc"},
    {"where age > 1 order by score", "ordered-full(score) order filter"},
    {"where age > 1 order by score, id", "scan filter"},
    {"where id = 3 order by score", "hash-eq(id)"},
    {"", "scan"},
};
INSTANTIATE_TEST_SUITE_P(Paths, Planner, ::testing::ValuesIn(kPlans));

TEST_F(Planner, IndexOrderHonoursDirectionAndLimit) {
  // By rising score the rows above 1 are 8, 7, 2, 3, 1, 6. Read backwards they begin 6, 1, 3, so
  // the limit has to count rows in index order.
  EXPECT_EQ(select("select * from people where score > 1 order by score desc limit 3").ids,
            (std::vector<int>{6, 1, 3}));
  // The offset applies before the limit: row 8 is skipped, then 7 and 2 are taken.
  EXPECT_EQ(select("select * from people where score > 1 order by score limit 2 offset 1").ids,
            (std::vector<int>{7, 2}));
  EXPECT_EQ(select("select * from people order by score desc limit 2").ids,
            (std::vector<int>{6, 1}));
  // Rows 6 and 1 score above 8, so the backward walk must leave them out and give row 3 first.
  EXPECT_EQ(select("select * from people where score between 2 and 8 order by score desc").ids,
            (std::vector<int>{3, 2, 7, 8}));
  EXPECT_EQ(select("select * from people where name >= 'a' order by name limit 2").ids,
            (std::vector<int>{7, 1}));
}

// Each path against the same condition on a table without indexes.
TEST_F(EngineTest, IndexedPathsSelectWhatAScanSelects) {
  createPeople(kMdbHashIndex, kMdbOrderedIndex, kMdbHashIndex | kMdbOrderedIndex);
  // Zero flags leave every column without an index, so a select on this table has nothing but a
  // scan to use.
  FieldDescriptor bare[] = {{kMdbInt32, 0, "id", nullptr, nullptr},
                            {kMdbText, 0, "name", nullptr, nullptr},
                            {kMdbDouble, 0, "score", nullptr, nullptr},
                            {kMdbInt32, 0, "age", nullptr, nullptr}};
  ASSERT_EQ(cli_create_table(session_, "plain", 4, bare), kMdbOk);
  // Many rows with repeated values, so indexes hold duplicates.
  for (int i = 0; i < 600; ++i) {
    // 37, 101 and 53 are different primes, so the columns repeat out of step. Ids 0 to 94 come six
    // times and 95 to 100 five times. Scores run from -5 to 21 in halves, which a double holds
    // exactly.
    const std::string name = "n" + std::to_string(i % 37);
    for (const char* table : {"people", "plain"}) {
      const int st = cli_statement(session_, (std::string("insert into ") + table).c_str());
      int id = i % 101, age = i;
      double score = (i % 53) * 0.5 - 5;
      char text[kMdbMaxText + 1];
      std::snprintf(text, sizeof text, "%s", name.c_str());
      cli_column(st, "id", kMdbInt32, nullptr, &id);
      cli_column(st, "name", kMdbText, nullptr, text);
      cli_column(st, "score", kMdbDouble, nullptr, &score);
      cli_column(st, "age", kMdbInt32, nullptr, &age);
      ASSERT_EQ(cli_insert(st, nullptr), kMdbOk);
      cli_free(st);
    }
  }
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  const char* conditions[] = {
      "id = 7",
      "id in (3, 5, 100, 101, 3)",
      "score = 2.5",
      "score = 2",
      "score > 10.5",
      "score >= 10.5",
      "score < -4.5",
      "score between -1 and 1",
      "score in (0, 1.5, 7)",
      "name = 'n3'",
      "name > 'n35'",
      "name between 'n1' and 'n2'",
      "id = 7 and score > 0",
      "score > 1 and score < 3 and id < 50",
      "name like 'n1%' and score >= 0",
      "id = 2.0",
      "id = 2.5",
      "score > 10.5 order by score desc",
  };
  for (const char* c : conditions) {
    Result a = select(std::string("select * from people where ") + c);
    Result b = select(std::string("select * from plain where ") + c);
    ASSERT_GE(a.code, 0) << c;
    // Ties in ORDER BY may come in either order; compare as sets.
    std::sort(a.ids.begin(), a.ids.end());
    // Sorted lists still count repeats. "id in (3, 5, 100, 101, 3)" names 3 twice, yet its six
    // rows may come only once each; 101 matches nothing.
    std::sort(b.ids.begin(), b.ids.end());
    EXPECT_EQ(a.ids, b.ids) << c;
  }
  EXPECT_EQ(mdb_debug_verify_table(session_, "people"), 1);
}

}  // namespace
}  // namespace mdbtest
