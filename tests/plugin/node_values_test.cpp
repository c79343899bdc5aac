// Numbers that their local column cannot hold exactly, over a real back-end:
// the copy stops with a report naming the table, the column and the value,
// the table is answered by the back-end, and it comes back to local answers
// once its values fit again.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using Rows = std::vector<std::string>;

Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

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
  int32 status() { return node.impl->m_lpSysTable->getTableStatus("N"); }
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
    return Entry{"CMdbTools::insertSetToMdb():doInsert() VALUE DOES NOT FIT", 14502,
                 {"N", column, value}};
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
  EXPECT_TRUE(node.log.contains(
      Entry{"CMDBImpl::initOneByConfig", 14501, {"缓存表数据初始化失败", "N"}}));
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

}  // namespace
