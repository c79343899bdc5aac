// The local copy holds the back-end's values, over a real back-end. Numbers
// that their local column cannot hold exactly, texts longer than it holds:
// the copy stops with a report naming the table, the column and the value,
// the table is answered by the back-end, and it comes back to local answers
// once its values fit again. NULLs are NULLs: conditions on them answer
// locally as the back-end answers, and a refresh of NULL rows replaces them.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using qvtest::Rows;
using qvtest::sorted;

const char* kTable =
    "<t name=\"N\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>n_src</from></statement></t>";

// One write that brings a value in, and what becomes of the local copy.
struct Step {
  const char* set;  // the update's set clause, on row id=1
  const char* column;
  const char* value;  // the value that does not fit, or nullptr when all fit
};

class Values : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
    // The largest values that fit: 32 bits for INTEGER (an "I" column),
    // 2^53 for BIGINT (a "D" column).
    node.backend({"CREATE TABLE n_src (id INTEGER, small INTEGER, big BIGINT)",
                  "INSERT INTO n_src VALUES (1, 2147483647, 9007199254740992)",
                  "INSERT INTO n_src VALUES (2, -2147483648, -9007199254740992)",
                  "INSERT INTO n_src VALUES (3, 7, 9007199254740994)"});
  }
  int32 status() { return node.status("N"); }
  Rows backEnd() { return sorted(node.backendRows("select * from n_src")); }
  // Whether a query is answered locally, and its rows.
  std::pair<int, Rows> query() {
    int32 session = node.impl->getUpdateSession();
    IR4ResultSet* set = node.impl->Query(session, "N", "*", nullptr);
    std::pair<int, Rows> result{-1, {}};
    if (set != nullptr) {
      result.first = static_cast<IResultSetEx*>(set)->isBackEndSet();
      result.second = sorted(NodeFixture::drain(set));
    }
    node.impl->closeUpdateSession(session);
    return result;
  }
  Entry misfit(const char* column, const char* value) {
    return Entry{qvloc::kToolsInsertSetDoInsertValueDoesNotFit, 14502, {"N", column, value}};
  }
  NodeFixture node{GetParam()};
};

TEST_P(Values, NumbersThatDoNotFitAreNeverCopied) {
  ASSERT_EQ(node.start(kTable), 0);
  ASSERT_EQ(status(), 0);
  EXPECT_EQ(sorted(node.localRows("N")), backEnd()) << "the limits themselves fit";

  std::vector<Step> steps = {{"big=9007199254740993", "big", "9007199254740993"},
                             {"big=-9007199254740993", "big", "-9007199254740993"},
                             {"big=123", nullptr, nullptr}};
  if (GetParam() == Backend::kSqlite) {
    // SQLite keeps 64 bits in a column declared INTEGER.
    steps.insert(steps.begin(), {{"small=2147483648", "small", "2147483648"},
                                 {"small=-5000000000", "small", "-5000000000"},
                                 {"small=2.5", "small", "2.5"},
                                 {"small=1", nullptr, nullptr}});
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.set);
    node.log.clear();
    const int32 written = node.impl->Update("N", step.set, "id=1");
    const std::pair<int, Rows> answer = query();
    if (step.value != nullptr) {
      EXPECT_EQ(written, -1001);
      EXPECT_TRUE(node.log.contains(misfit(step.column, step.value)));
      EXPECT_EQ(status(), 1);
      EXPECT_EQ(answer.first, 1) << "answered by the back-end";
    } else {
      EXPECT_EQ(written, 0);
      EXPECT_EQ(status(), 0);
      EXPECT_EQ(answer.first, 0) << "local again once the values fit";
      EXPECT_EQ(sorted(node.localRows("N")), backEnd());
    }
    EXPECT_EQ(answer.second, backEnd()) << "whoever answers, the values are the back-end's";
  }
}

TEST_P(Values, StartUpLoadOfANumberThatDoesNotFitLeavesTheTableToTheBackEnd) {
  node.backend({"UPDATE n_src SET big = 9007199254740995 WHERE id = 3"});
  ASSERT_EQ(node.start(kTable), 0);
  EXPECT_TRUE(node.log.contains(misfit("big", "9007199254740995")));
  EXPECT_TRUE(
      node.log.contains(Entry{qvloc::kImplInitOneByConfig, 14501, {"缓存表数据初始化失败", "N"}}));
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(query(), (std::pair<int, Rows>{1, backEnd()}));

  node.backend({"UPDATE n_src SET big = 9007199254740996 WHERE id = 3"});
  EXPECT_EQ(node.impl->RefreshLocal("N", "id=3"), 0);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(query(), (std::pair<int, Rows>{0, backEnd()}));
}

INSTANTIATE_TEST_SUITE_P(Backends, Values, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

const char* kTables =
    "<t name=\"WT\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>wt</from></statement><indexs><index name=\"id\" type=\"1\"/>"
    "<index name=\"qty\" type=\"2\"/></indexs></t>";

class NullValues : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
    node.backend(
        {"CREATE TABLE wt (id INTEGER, qty INTEGER, flag CHAR(1), tag VARCHAR(10),"
         " note VARCHAR(4000))",
         "INSERT INTO wt VALUES (1, 1, 'Y', 'a', 'note 1')",
         "INSERT INTO wt VALUES (2, NULL, NULL, NULL, 'note 12')",
         "INSERT INTO wt VALUES (3, 3, NULL, '', NULL)",
         "INSERT INTO wt VALUES (4, 0, 'N', NULL, 'other')",
         "INSERT INTO wt VALUES (5, NULL, NULL, 'b', '')"});
    ASSERT_EQ(node.start(kTables), 0);
    session = node.impl->getUpdateSession();
    ASSERT_GE(session, 0);
  }
  void TearDown() override {
    if (session >= 0) node.impl->closeUpdateSession(session);
  }

  // A local answer (which it must be) and the back-end's, NULLs shown.
  Rows local(const char* where) {
    IR4ResultSet* set = node.impl->Query(session, "WT", "*", where);
    EXPECT_NE(set, nullptr) << where;
    if (set == nullptr) return {};
    EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 0) << where;
    return sorted(NodeFixture::drain(set, true));
  }
  Rows backEnd(const char* where) {
    return sorted(node.backendRows(std::string("select * from wt where ") + where, true));
  }
  Rows table() { return sorted(node.localRows("WT", nullptr, true)); }
  Rows backEndTable() { return sorted(node.backendRows("select * from wt", true)); }

  NodeFixture node{GetParam()};
  int32 session = -1;
};

TEST_P(NullValues, ConditionsOnNullsAnswerLocallyAsTheBackEnd) {
  EXPECT_EQ(table(), backEndTable());
  EXPECT_EQ(local("id = 2"), (Rows{"2|<NULL>|<NULL>|<NULL>|note 12"}));
  const char* conditions[] = {
      "tag is null",
      "tag is not null",
      "not (note like 'note 1%')",
      "flag is null",
      "flag <> 'Y'",
      "qty > 0",
      "not (qty > 0)",
      "qty in (0, 3)",
      "qty not in (0, 1)",
      "qty between 0 and 2",
      "tag = ''",
      "note = ''",
      "coalesce(qty, -1) < 0",
      "qty is null or tag is null",
      "not (qty = 1 or tag = 'b')",
      "qty >= 0 order by qty desc",
  };
  for (const char* where : conditions) EXPECT_EQ(local(where), backEnd(where)) << where;
}

// The refresh removes the local rows of the condition, NULL rows included,
// before it puts the back-end's in their place: nothing is left twice.
TEST_P(NullValues, WritesSelectingNullsLeaveTheLocalTableAsTheBackEnd) {
  ASSERT_EQ(node.impl->Update("WT", "qty = qty + 1", "flag is null"), 0);
  EXPECT_EQ(table(), backEndTable());
  EXPECT_EQ(table().size(), 5u);
  ASSERT_EQ(node.impl->Update("WT", "note = 'changed'", "qty is null"), 0);
  EXPECT_EQ(table(), backEndTable());
  ASSERT_EQ(node.impl->Update("WT", "tag = NULL, qty = NULL", "id = 1"), 0);
  EXPECT_EQ(table(), backEndTable());
  ASSERT_EQ(node.impl->Insert("WT", "id, note", "6, NULL", "id = 6"), 0);
  EXPECT_EQ(local("id = 6"), (Rows{"6|<NULL>|<NULL>|<NULL>|<NULL>"}));
  ASSERT_EQ(node.impl->DeleteFrom("WT", "tag is null"), 0);
  EXPECT_EQ(table(), backEndTable());
  EXPECT_EQ(local("tag is null"), Rows{});
}

// A text longer than the local limit keeps its table on the back-end, which
// gives it whole; no text is cut.
TEST_P(NullValues, TooLongTextKeepsTheTableOnTheBackEnd) {
  const std::string longest(2000, 'L');
  ASSERT_EQ(node.impl->Update("WT", ("note = '" + longest + "'").c_str(), "id = 4"), 0);
  EXPECT_EQ(local("id = 4"), (Rows{"4|0|N|<NULL>|" + longest}));

  node.log.clear();
  const std::string tooLong = longest + "xyz";
  EXPECT_EQ(node.impl->Update("WT", ("note = '" + tooLong + "'").c_str(), "id = 4"), -1001);
  const auto reports = node.log.at(qvloc::kToolsInsertSetDoInsertTextTooLong);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].values, (Rows{"WT", "note", "2003"}));
  EXPECT_EQ(node.status("WT"), 1);
  IR4ResultSet* set = node.impl->Query(session, "WT", "*", "id = 4");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 1);
  EXPECT_EQ(NodeFixture::drain(set), (Rows{"4|0|N||" + tooLong}));

  // Once the value fits again, a refresh gives the table back to the copy.
  ASSERT_EQ(node.impl->Update("WT", "note = 'short'", "id = 4"), 0);
  EXPECT_EQ(node.status("WT"), 0);
  EXPECT_EQ(table(), backEndTable());
}

INSTANTIATE_TEST_SUITE_P(Backends, NullValues,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

// Decimals a double cannot show at their column's scale as the back-end
// shows them keep their table on the back-end, reported with the column and
// the value; those it can are copied and shown with the column's scale.
TEST(ExactValues, DecimalsAreCopiedOnlyWhenExactAtTheirScale) {
  struct Case {
    Backend backend;
    const char* type;
    const char* value;
    const char* shown;  // nullptr: the load fails with this value reported
  };
  const Case cases[] = {
      {Backend::kPostgres, "NUMERIC(18,2)", "1234567890123456.78", nullptr},
      {Backend::kPostgres, "NUMERIC(18,2)", "1234567890123.45", "1234567890123.45"},
      {Backend::kPostgres, "NUMERIC(10,2)", "1.5", "1.50"},
      {Backend::kPostgres, "NUMERIC", "2.25", "2.250000"},
      {Backend::kPostgres, "NUMERIC", "1.23456789", nullptr},
      {Backend::kSqlite, "NUMERIC(10,2)", "1.5", "1.50"},
      {Backend::kSqlite, "REAL", "0.1", "0.100000"},
      // Integers in "D" columns: shown at the scale, or as their digits.
      {Backend::kSqlite, "NUMERIC(10,2)", "3", "3.00"},
      {Backend::kSqlite, "BIGINT", "-9007199254740992", "-9007199254740992"},
      {Backend::kSqlite, "BIGINT", "9007199254740993", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    NodeFixture node(c.backend);
    if (!node.available()) continue;
    node.backend({std::string("CREATE TABLE num (id INTEGER, v ") + c.type + ")",
                  std::string("INSERT INTO num VALUES (1, ") + c.value + ")"});
    ASSERT_EQ(node.start("<t name=\"N\" logic_name=\"main\" type=\"1\"><statement><select>*"
                         "</select><from>num</from></statement></t>"),
              0);
    const auto reports = node.log.at(qvloc::kToolsInsertSetDoInsertValueDoesNotFit);
    if (c.shown != nullptr) {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(node.status("N"), 0);
      EXPECT_EQ(node.localRows("N"), (Rows{std::string("1|") + c.shown}));
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].values, (Rows{"N", "v", c.value}));
      EXPECT_EQ(node.status("N"), 1);
    }
  }
}

}  // namespace
