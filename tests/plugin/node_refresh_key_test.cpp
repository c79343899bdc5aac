// Refreshes by key over a real back-end: whatever the write changed and
// however the two engines read its condition, the local table ends as the
// back-end's, row for row, with no key held twice.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"
#include "tests/support/random_writes.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using qvtest::Rows;
using qvtest::sorted;

const char* kClients =
    "<t name=\"client\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>client</from></statement></t>";

void makeClients(NodeFixture& node) {
  node.backend(
      {"CREATE TABLE client (id INTEGER PRIMARY KEY, name VARCHAR(20), region "
       "VARCHAR(10), n INTEGER)",
       "INSERT INTO client VALUES (1, 'alice', 'NE', 1)",
       "INSERT INTO client VALUES (2, 'Anna', 'NE', 2)",
       "INSERT INTO client VALUES (3, 'bob', 'SW', 3)"});
}

// The first column of each row, counted: a key held twice shows here.
std::map<std::string, int> keyCounts(const Rows& rows) {
  std::map<std::string, int> counts;
  for (const std::string& row : rows) ++counts[row.substr(0, row.find('|'))];
  return counts;
}

// Fails the test unless the local table holds the back-end's rows exactly.
void expectSameAsBackEnd(NodeFixture& node, const std::string& table, const std::string& source,
                         const std::string& when) {
  const Rows local = sorted(node.localRows(table, nullptr, true));
  EXPECT_EQ(local, sorted(node.backendRows("select * from " + source, true))) << when;
  for (const auto& key : keyCounts(local)) EXPECT_EQ(key.second, 1) << when << ": " << key.first;
  EXPECT_EQ(node.status(table.c_str()), 0) << when;
}

class RefreshByKey : public ::testing::TestWithParam<Backend> {};

TEST_P(RefreshByKey, TheKeyIsTheBackEndsOrTheConfiguredOne) {
  NodeFixture node(GetParam());
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  makeClients(node);
  node.backend({"CREATE TABLE acct (code VARCHAR(8), owner INTEGER, nr INTEGER)",
                "CREATE TABLE note (txt VARCHAR(8))"});
  const std::string tables = std::string(kClients) +
                             "<t name=\"acct\" logic_name=\"main\" type=\"1\" key=\"owner, nr\">"
                             "<statement><select>*</select><from>acct</from></statement></t>"
                             "<t name=\"note\" logic_name=\"main\" type=\"1\">"
                             "<statement><select>*</select><from>note</from></statement></t>"
                             "<t name=\"bad\" logic_name=\"main\" type=\"1\" key=\"nope\">"
                             "<statement><select>*</select><from>note</from></statement></t>";
  ASSERT_EQ(node.start(tables), 0);
  const struct {
    const char* table;
    std::vector<int32> key;
  } cases[] = {{"client", {0}}, {"acct", {1, 2}}, {"note", {}}, {"bad", {}}};
  for (const auto& c : cases) {
    TableInfo* info = node.table(c.table);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::vector<int32>(info->aKeyColumns, info->aKeyColumns + info->iKeyNum), c.key)
        << c.table;
  }
  // One line for each table without a key, and the configured key that
  // names no column.
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplAssignTableKey, 14501, {"缓存表无主键: 按条件整体刷新", "note"}}));
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplAssignTableKey, 14501, {"配置的主键列不在缓存表中", "bad", "nope"}}));
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplAssignTableKey, 14501, {"缓存表无主键: 按条件整体刷新", "bad"}}));
  EXPECT_EQ(node.log.withNumber(14501).size(), 3u);
}

// Writes whose conditions the write itself changes, or that the two engines
// read differently (SQLite's LIKE ignores case, the local engine's does
// not), in the order given.
TEST_P(RefreshByKey, EveryWriteLeavesItsRowsAsTheBackEnd) {
  NodeFixture node(GetParam());
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  makeClients(node);
  ASSERT_EQ(node.start(kClients), 0);
  const struct {
    const char* name;
    std::function<int32(CMDBImpl*)> write;
    int32 result = 0;
  } writes[] = {
      {"update of the tested column",
       [](CMDBImpl* c) { return c->Update("client", "region='NW'", "region='NE'"); }},
      {"update under a LIKE",
       [](CMDBImpl* c) { return c->Update("client", "region='X'", "name like 'a%'"); }},
      {"update of the LIKE's column",
       [](CMDBImpl* c) { return c->Update("client", "name='zed'", "name like 'a%'"); }},
      {"update to NULL", [](CMDBImpl* c) { return c->Update("client", "region=NULL", "n < 3"); }},
      {"update of NULLs",
       [](CMDBImpl* c) { return c->Update("client", "region='Q'", "region is null"); }},
      // A comment is refused before anything is written: the back-ends do
      // not agree on where one ends.
      {"update with a trailing comment",
       [](CMDBImpl* c) { return c->Update("client", "n=n+1", "n > 1 -- all but one"); }, -1},
      {"insert", [](CMDBImpl* c) { return c->Insert("client", "id,name", "4,'Ann'", "id=4"); }},
      {"delete under a LIKE",
       [](CMDBImpl* c) { return c->DeleteFrom("client", "name like 'A%'"); }},
  };
  for (const auto& w : writes) {
    ASSERT_EQ(w.write(node.impl), w.result) << w.name;
    expectSameAsBackEnd(node, "client", "client", w.name);
  }
}

TEST_P(RefreshByKey, ARepeatedRefreshHoldsEachRowOnce) {
  NodeFixture node(GetParam());
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  makeClients(node);
  ASSERT_EQ(node.start(kClients), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(node.impl->RefreshLocal("client", "name like 'a%'"), 0);
  expectSameAsBackEnd(node, "client", "client", "ten refreshes");
  EXPECT_EQ(node.table("client")->iRecordCount.load(), 3);
}

// A peer's notice carries the condition alone: the local keys it selects
// are read back with it, in one back-end read.
TEST_P(RefreshByKey, ANoticeReadsTheConditionAndTheLocalKeysOnce) {
  NodeFixture node(GetParam());
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  makeClients(node);
  ASSERT_EQ(node.start(kClients), 0);
  node.backend({"UPDATE client SET region='NW' WHERE region='NE'"});
  node.recorder->clear();
  ASSERT_EQ(node.impl->RefreshLocal("client", "region='NE'"), 0);
  const Rows statements = node.recorder->statements();
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_NE(statements[0].find("(region='NE'\n) or (id in ("), std::string::npos) << statements[0];
  expectSameAsBackEnd(node, "client", "client", "notice");
}

// More keys than one statement takes: read and removed in chunks, and still
// each row once. Thousands of keys that fill their range are read as the
// range, in one statement; spread wider, in chunks again.
TEST_P(RefreshByKey, LongKeyListsAreReadInChunksOrAsTheirRange) {
  const struct {
    int rows;
    int step;  // between two ids
    int keyReads;
    int rangeReads;
  } cases[] = {{1200, 1, 3, 0}, {2500, 1, 0, 1}, {2500, 2, 0, 1}, {2500, 3, 5, 0}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.rows) + " keys " + std::to_string(c.step) + " apart";
    NodeFixture node(GetParam());
    if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
    node.backend(
        {"CREATE TABLE client (id INTEGER PRIMARY KEY, name VARCHAR(20), region "
         "VARCHAR(10), n INTEGER)"});
    // One statement: a row a statement takes seconds over SQLite.
    std::string insert = "INSERT INTO client VALUES (1, 'c', 'NE', 0)";
    for (int i = 2; i <= c.rows; ++i)
      insert += ", (" + std::to_string(1 + (i - 1) * c.step) + ", 'c', 'NE', 0)";
    // Rows in the range that the condition does not select.
    for (int i = 2; i <= c.step; ++i) insert += ", (" + std::to_string(i) + ", 'd', 'SW', 0)";
    node.backend({insert});
    ASSERT_EQ(node.start(kClients), 0);
    node.recorder->clear();
    ASSERT_EQ(node.impl->Update("client", "region='NW'", "region='NE'"), 0) << what;
    int keyReads = 0;
    int rangeReads = 0;
    for (const std::string& statement : node.recorder->statements()) {
      keyReads += statement.find("id in (") != std::string::npos ? 1 : 0;
      rangeReads += statement.find("id >= ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(keyReads, c.keyReads) << what << ", 500 a read";
    EXPECT_EQ(rangeReads, c.rangeReads) << what;
    expectSameAsBackEnd(node, "client", "client", what);
  }
}

// Random writes through the cache, their conditions testing the columns
// they change, LIKE in mixed case, NULLs: after each one the
// local table is the back-end's. Over a configured key too.
TEST_P(RefreshByKey, RandomWritesKeepTheLocalTableEqualToTheBackEnd) {
  NodeFixture node(GetParam());
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  qvtest::RandomWrites writes(2027);
  node.backend(writes.tables());
  ASSERT_EQ(node.start(qvtest::RandomWrites::config()), 0);
  for (int step = 0; step < 120; ++step) {
    const char* table = step % 2 == 0 ? "client" : "pair";
    std::string what;
    ASSERT_EQ(writes.write(node.impl, table, &what), 0) << what;
    expectSameAsBackEnd(node, table, table, std::to_string(step) + ": " + what);
    if (HasFailure()) break;
  }
}

// A key query on a partial table answers locally only keys it holds all of;
// a condition on another column, or keys held in part, go to the back-end,
// and nothing is held twice.
TEST_P(RefreshByKey, AKeyQueryAnswersWholeOrFromTheBackEnd) {
  NodeFixture node(GetParam());
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  node.backend({"CREATE TABLE account (id INTEGER PRIMARY KEY, client_id INTEGER, amount INTEGER)",
                "INSERT INTO account VALUES (1, 2, 10)", "INSERT INTO account VALUES (2, 2, 20)",
                "INSERT INTO account VALUES (3, 5, 30)"});
  ASSERT_EQ(node.start("<t name=\"account\" logic_name=\"main\" type=\"0\"><statement>"
                       "<select>*</select><from>account</from></statement><indexs>"
                       "<index name=\"client_id\" type=\"1\"/></indexs></t>"),
            0);
  const struct {
    const char* where;
    Rows rows;
    int32 fromBackEnd;
    Rows localAfter;
  } cases[] = {
      {"id = 1", {"1|2|10"}, 0, {"1|2|10"}},
      {"client_id = 2", {"1|2|10", "2|2|20"}, 1, {"1|2|10"}},
      {"id in (1, 2)", {"1|2|10", "2|2|20"}, 1, {"1|2|10"}},
      {"id = 2", {"2|2|20"}, 0, {"1|2|10", "2|2|20"}},
      {"id in (2, 1)", {"1|2|10", "2|2|20"}, 0, {"1|2|10", "2|2|20"}},
  };
  const int32 session = node.impl->getUpdateSession();
  for (const auto& c : cases) {
    IR4ResultSet* set = node.impl->QueryByKey(session, "account", "*", c.where);
    ASSERT_NE(set, nullptr) << c.where;
    EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), c.fromBackEnd) << c.where;
    EXPECT_EQ(sorted(NodeFixture::drain(set)), c.rows) << c.where;
    EXPECT_EQ(sorted(node.localRows("account")), c.localAfter) << c.where;
  }
  node.impl->closeUpdateSession(session);
}

// Rows fetched on demand replace the held rows of their keys, in the
// insertion's one transaction: a held row that the local reading of the
// condition does not select (here older than the back-end's) is never held
// twice, however often the condition is asked, by a primary or a
// configured key.
TEST_P(RefreshByKey, OnDemandRowsReplaceTheHeldRowsOfTheirKeys) {
  NodeFixture node(GetParam());
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  node.backend({"CREATE TABLE account (id INTEGER PRIMARY KEY, name VARCHAR(20))",
                "INSERT INTO account VALUES (1, 'alice')", "INSERT INTO account VALUES (2, 'Anna')",
                "INSERT INTO account VALUES (3, 'bob')",
                "CREATE TABLE coded (code VARCHAR(8), name VARCHAR(20))",
                "INSERT INTO coded VALUES ('k1', 'alice')",
                "INSERT INTO coded VALUES ('k2', 'Anna')",
                "INSERT INTO coded VALUES ('k3', 'bob')"});
  ASSERT_EQ(node.start("<t name=\"account\" logic_name=\"main\" type=\"0\"><statement>"
                       "<select>*</select><from>account</from></statement></t>"
                       "<t name=\"coded\" logic_name=\"main\" type=\"0\" key=\"code\"><statement>"
                       "<select>*</select><from>coded</from></statement></t>"),
            0);
  const struct {
    const char* table;
    const char* second;  // the condition of the second row's key
  } tables[] = {{"account", "id = 2"}, {"coded", "code = 'k2'"}};
  // The local engine's LIKE keeps case; SQLite's does not, so the last two
  // select the same rows there and differ locally.
  const char* asks[] = {"name like 'a%'", "name like 'a%'", "name like 'A%'"};
  const int32 session = node.impl->getUpdateSession();
  for (const auto& t : tables) {
    TableInfo* info = node.table(t.table);
    ASSERT_NE(info, nullptr);
    NodeFixture::drain(node.impl->QueryByKey(session, t.table, "*", t.second));
    ASSERT_EQ(node.localRows(t.table).size(), 1u) << t.table;
    node.backend({std::string("UPDATE ") + t.table + " SET name = 'anna' WHERE " + t.second});
    const Rows backEnd = sorted(node.backendRows(std::string("select * from ") + t.table));
    for (const char* where : asks) {
      const std::string what = std::string(t.table) + " where " + where;
      const Rows answer =
          sorted(NodeFixture::drain(node.impl->cacheAndGetSet(session, info, "*", where)));
      EXPECT_EQ(answer, sorted(node.backendRows(std::string("select * from ") + t.table +
                                                " where " + where)))
          << what;
      const Rows local = sorted(node.localRows(t.table));
      for (const std::string& row : local) {
        EXPECT_NE(std::find(backEnd.begin(), backEnd.end(), row), backEnd.end())
            << what << ": " << row;
      }
      for (const auto& key : keyCounts(local))
        EXPECT_EQ(key.second, 1) << what << ": " << key.first;
      EXPECT_EQ(info->iRecordCount.load(), static_cast<int32>(local.size())) << what;
    }
  }
  node.impl->closeUpdateSession(session);
}

INSTANTIATE_TEST_SUITE_P(Backends, RefreshByKey,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
