// The query service over a real back-end: routing by status and policy,
// local reads, on-demand caching and its two races, and argument errors.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/reported_shapes.h"
#include "cache/table_state.h"
#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;

const char* kTables =
    "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,name,score</select>"
    "<from>w_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,name</select>"
    "<from>p_src</from></statement><indexs><index name=\"id\" type=\"2\"/></indexs></t>";

class QueryService : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend(
        {"CREATE TABLE w_src (id INTEGER, name VARCHAR(20), score INTEGER)",
         "INSERT INTO w_src VALUES (1, 'one', 10)", "INSERT INTO w_src VALUES (2, 'two', 20)",
         "INSERT INTO w_src VALUES (3, 'three', 30)",
         "CREATE TABLE p_src (id INTEGER, name VARCHAR(20))", "INSERT INTO p_src VALUES (1, 'p1')",
         "INSERT INTO p_src VALUES (2, 'p2')", "INSERT INTO p_src VALUES (2, 'p2b')"});
    ASSERT_EQ(node.start(kTables), 0);
    session = node.impl->getUpdateSession();
    ASSERT_GE(session, 0);
    node.recorder->clear();
  }
  void TearDown() override { node.impl->closeUpdateSession(session); }

  // Whether the answer came from the back-end, and its rows; NULL gives -1.
  std::pair<int, std::vector<std::string>> answer(IR4ResultSet* set) {
    if (set == nullptr) return {-1, {}};
    int backEnd = static_cast<IResultSetEx*>(set)->isBackEndSet();
    return {backEnd, NodeFixture::drain(set)};
  }
  TableInfo* table(const char* name) { return node.table(name); }
  // A refresh whose back-end read fails (-12), leaving the table unusable.
  void failRefresh(TableInfo* t, const char* where) {
    node.recorder->onQuery = [](const std::string&, IR4ResultSet* set) -> IR4ResultSet* {
      set->Release();
      return nullptr;
    };
    EXPECT_EQ(node.impl->updateLocalTable(t, where), -12);
    node.recorder->onQuery = nullptr;
  }
  // Brings the table's status to `status` through the cache's own paths: a
  // refresh that cannot read sets it aside, a refresh of every row gives it
  // back.
  void setStatus(const char* name, int32 status) {
    if (status != 0) {
      failRefresh(table(name), "id=2");
    } else {
      EXPECT_EQ(node.impl->RefreshLocal(name, nullptr), 0) << name;
    }
    ASSERT_EQ(node.status(name), status) << name;
  }

  NodeFixture node;
  int32 session = -1;
};

TEST_F(QueryService, QueryRoutesByStatusAndPolicy) {
  struct Case {
    const char* table;
    int32 status;
    int backEnd;
  } cases[] = {{"W", 0, 0}, {"W", 1, 1}, {"P", 0, 1}, {"P", 1, 1}};
  for (const Case& c : cases) {
    setStatus(c.table, c.status);
    auto [backEnd, rows] = answer(node.impl->Query(session, c.table, "*", "id=2"));
    EXPECT_EQ(backEnd, c.backEnd) << c.table << " status " << c.status;
    EXPECT_EQ(rows.size(), std::string(c.table) == "W" ? 1u : 2u);
  }
}

TEST_F(QueryService, QueryByKeyRoutesByStatusAndPolicy) {
  setStatus("W", 1);
  EXPECT_EQ(answer(node.impl->QueryByKey(session, "W", "*", "id=1")).first, 1);
  setStatus("W", 0);
  EXPECT_EQ(answer(node.impl->QueryByKey(session, "W", "*", "id=1")).first, 0);
  setStatus("P", 1);
  EXPECT_EQ(answer(node.impl->QueryByKey(session, "P", "*", "id=1")).first, 1);
}

TEST_F(QueryService, PartialTableIsFetchedOnceThenAnsweredLocally) {
  auto first = answer(node.impl->QueryByKey(session, "P", "*", "id=2"));
  EXPECT_EQ(first.first, 0) << "cached rows are read back from the local table";
  std::sort(first.second.begin(), first.second.end());
  EXPECT_EQ(first.second, (std::vector<std::string>{"2|p2", "2|p2b"}));
  EXPECT_EQ(node.recorder->statements(),
            (std::vector<std::string>{"select id,name from p_src where id=2"}));
  EXPECT_EQ(node.status("P"), 0);

  node.recorder->clear();
  auto second = answer(node.impl->QueryByKey(session, "P", "*", "id=2"));
  EXPECT_EQ(second.first, 0);
  std::sort(second.second.begin(), second.second.end());
  EXPECT_EQ(second.second, first.second);
  EXPECT_TRUE(node.recorder->statements().empty()) << "a cached key needs no back-end read";
  std::vector<std::string> local = node.localRows("P");
  std::sort(local.begin(), local.end());
  EXPECT_EQ(local, first.second);
}

TEST_F(QueryService, LocalAnswerCarriesEveryColumnAndCountsWholeReads) {
  IR4ResultSet* set = node.impl->Query(session, "W", "id", "id=3");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->getColCount(), 3);
  EXPECT_STREQ(set->getStrByName("name"), "three");
  set->Release();

  table("W")->iRecordCount = 99;
  answer(node.impl->Query(session, "W", "*", "id>1"));
  EXPECT_EQ(table("W")->iRecordCount.load(), 99) << "a condition leaves the count";
  answer(node.impl->Query(session, "W", "*", ""));
  EXPECT_EQ(table("W")->iRecordCount.load(), 3);
}

TEST_F(QueryService, EmptyLocalSelectionIsAnEmptySet) {
  IR4ResultSet* set = node.impl->Query(session, "W", "*", "id=42");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->isEmptySet(), 1);
  EXPECT_EQ(set->isEndOfSet(), 1);
  set->Release();
}

// Releasing a local set commits its session; the caller's other sets of
// that session must go on giving their own rows, whichever goes first, and
// also after a local select that failed and committed on its clean-up path.
TEST_F(QueryService, LocalSetsOfOneSessionStayRightWhateverIsReleasedFirst) {
  auto ids = [](IR4ResultSet* set) {
    std::vector<int> seen;
    for (; set->isEndOfSet() == 0; set->nextRow()) seen.push_back(set->getIntByName("id"));
    set->Release();
    return seen;
  };
  const std::vector<int> all{1, 2, 3};
  for (bool firstGoesFirst : {true, false}) {
    IR4ResultSet* sets[2];
    for (IR4ResultSet*& set : sets) {
      set = node.impl->Query(session, "W", "*", "id > 0 order by id");
      ASSERT_NE(set, nullptr);
      ASSERT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 0);
    }
    IR4ResultSet* gone = sets[firstGoesFirst ? 0 : 1];
    IR4ResultSet* kept = sets[firstGoesFirst ? 1 : 0];
    gone->nextRow();
    gone->Release();
    EXPECT_EQ(ids(kept), all) << (firstGoesFirst ? "first released first" : "second first");
  }

  IR4ResultSet* held = node.impl->Query(session, "W", "*", "id > 0 order by id");
  ASSERT_NE(held, nullptr);
  // The engine refuses this one at its fetch: division by zero.
  EXPECT_EQ(node.impl->Query(session, "W", "*", "id / 0 = 1"), nullptr);
  EXPECT_EQ(ids(held), all) << "after a failed local select on the same session";

  // With every set released the session holds nothing: a refresh gets in.
  EXPECT_EQ(node.impl->RefreshLocal("W", "id=1"), 0);
}

// Reads of one shape share a prepared statement: each must still answer
// its own values, fail as its text fails, and see a refresh between reads.
TEST_F(QueryService, RepeatedShapesAnswerAsTheirTexts) {
  using Rows = std::vector<std::string>;
  const struct {
    const char* where;
    Rows rows;  // none with `failed`
    bool failed;
  } cases[] = {
      {"id=1", {"1|one|10"}, false},
      {"id = 3", {"3|three|30"}, false},
      {"id=9", {}, false},
      {"name = 'two'", {"2|two|20"}, false},
      {"id in (1, 3)", {"1|one|10", "3|three|30"}, false},
      {"id in (2, 3)", {"2|two|20", "3|three|30"}, false},
      {"id = '2' and score >= 20", {"2|two|20"}, false},
      {"", {"1|one|10", "2|two|20", "3|three|30"}, false},
      {"id = 'x'", {}, true},
  };
  auto sorted = [](Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const std::size_t reportedBefore = node.log.withNumber(14521).size();
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      node.backend({"UPDATE w_src SET name = 'TWO' WHERE id = 2"});
      ASSERT_EQ(node.impl->RefreshLocal("W", "id=2"), 0);
    }
    for (const auto& c : cases) {
      const std::string what = std::string(c.where) + " round " + std::to_string(round);
      IR4ResultSet* set = node.impl->Query(session, "W", "*", c.where);
      if (c.failed) {
        EXPECT_EQ(set, nullptr) << what;
        continue;
      }
      auto [backEnd, rows] = answer(set);
      EXPECT_EQ(backEnd, 0) << what;
      Rows expected = c.rows;
      for (std::string& row : expected) {
        if (round == 2 && row == "2|two|20") row = "2|TWO|20";
      }
      if (round == 2 && std::string(c.where) == "name = 'two'") expected.clear();
      EXPECT_EQ(sorted(rows), sorted(expected)) << what;
    }
  }
  // The eight reads that answer have five shapes, whose statements were
  // made in the first round and again after the refresh; the failing one's
  // is never kept.
  EXPECT_EQ(node.impl->m_reader.reusedReads(session), 3 + 8 + 3);
  // A failed read is reported as the text path reports it, every time.
  EXPECT_EQ(node.log.withNumber(14521).size() - reportedBefore, 3u);
}

// A set given up before its last row, or outliving its session, leaves no
// hold of the engine behind.
TEST_F(QueryService, ReusedReadsLeaveNoHoldBehind) {
  for (int i = 0; i < 2; ++i) {
    IR4ResultSet* set = node.impl->Query(session, "W", "*", "id in (1, 2, 3)");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->isEndOfSet(), 0);
    set->Release();
  }
  EXPECT_EQ(node.impl->RefreshLocal("W", "id=1"), 0) << "a refresh gets in";

  const int32 other = node.impl->getUpdateSession();
  ASSERT_GE(other, 0);
  answer(node.impl->Query(other, "W", "*", "id=1"));
  IR4ResultSet* open = node.impl->Query(other, "W", "*", "id=2");
  ASSERT_NE(open, nullptr);
  IR4ResultSet* text = node.impl->Query(other, "W", "*", "id=3");
  ASSERT_NE(text, nullptr) << "the same shape while its statement is lent";
  EXPECT_EQ(answer(text).second, std::vector<std::string>{"3|three|30"});
  EXPECT_STREQ(open->getStrByName("name"), "two");
  EXPECT_EQ(node.impl->closeUpdateSession(other), 0);
  open->Release();
  EXPECT_EQ(answer(node.impl->Query(session, "W", "*", "id=2")).second,
            std::vector<std::string>{"2|two|20"});
  EXPECT_EQ(node.impl->RefreshLocal("W", "id=2"), 0);
}

TEST_F(QueryService, CachingNeedsTheLocalColumnsExactly) {
  struct Case {
    const char* select;
    int backEnd;
    std::size_t localRowsAfter;
  } cases[] = {{"name", 1, 0}, {"id,name", 0, 1}, {"*", 0, 3}};
  const char* keys[] = {"id=1", "id=1", "id=2"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    auto result = answer(node.impl->QueryByKey(session, "P", c.select, keys[i]));
    EXPECT_EQ(result.first, c.backEnd) << c.select;
    EXPECT_EQ(node.localRows("P").size(), c.localRowsAfter) << c.select;
  }
}

TEST_F(QueryService, ArgumentErrorsAreReportedWithNullTexts) {
  struct Case {
    bool byKey;
    int32 session;
    const char* table;
    const char* select;
    const char* where;
    std::vector<std::string> values;
  } cases[] = {
      {false, 0, nullptr, "*", nullptr, {"非法参数", "(null)", "*", "(null)"}},
      {false, 0, "W", "", "a=1", {"非法参数", "W", "", "a=1"}},
      {false, 0, "W", nullptr, nullptr, {"非法参数", "W", "(null)", "(null)"}},
      {false, -1, "W", "*", nullptr, {"非法参数", "W", "*", "(null)"}},
      {false, 0, "X", "*", nullptr, {"指定表未被缓存", "X", "*", "(null)"}},
      {true, 0, "W", "*", nullptr, {"非法参数", "W", "*", "(null)"}},
      {true, 0, nullptr, "*", "a=1", {"非法参数", "(null)", "*", "a=1"}},
      {true, 0, "X", "*", "", {"指定表未被缓存", "X", "*", ""}},
  };
  for (const Case& c : cases) {
    node.log.clear();
    int32 s = c.session < 0 ? c.session : session;
    IR4ResultSet* set = c.byKey ? node.impl->QueryByKey(s, c.table, c.select, c.where)
                                : node.impl->Query(s, c.table, c.select, c.where);
    EXPECT_EQ(set, nullptr);
    Entry expected{c.byKey ? qvloc::kImplQueryByKey : qvloc::kImplQuery, c.byKey ? 14506 : 14505,
                   c.values};
    EXPECT_TRUE(node.log.contains(expected)) << expected.where << " " << c.values[0];
  }
  // An empty condition is a valid key query: the whole local table.
  EXPECT_EQ(answer(node.impl->QueryByKey(session, "W", "*", "")).second.size(), 3u);
}

TEST_F(QueryService, IllegalSelectListIsRefusedBeforeTheBackEnd) {
  EXPECT_EQ(node.impl->Query(session, "P", "id, name", "id=1"), nullptr);
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplGetSetFromQVDBIsLegal, 14520, {"查询字段与缓存字段不符", "id, name"}}));
  EXPECT_TRUE(node.recorder->statements().empty());
}

// Key conditions the back-end runs but the local engine refuses, or runs
// and selects other rows with (its LIKE tells letter cases apart): every
// call is answered by the back-end, each kind of condition is reported once,
// and nothing is inserted, so plain keys afterwards find their rows once.
TEST_F(QueryService, KeyConditionsTheLocalEngineCannotUseAreAnsweredByTheBackEnd) {
  const std::string refused = "内存数据库不能执行该条件, 由数据库应答";
  const std::string differs = "内存数据库按该条件选出的记录与数据库不同, 不缓存";
  struct Case {
    const char* where;
    std::vector<std::string> rows;
    const std::string& report;
  } cases[] = {
      {"id in (select 1)", {"1|p1"}, refused},
      {"cast(id as text) = '1'", {"1|p1"}, refused},
      {"name like 'P2%'", {"2|p2", "2|p2b"}, differs},
      // The first one's shape: not reported again.
      {"id in (select 2)", {"2|p2", "2|p2b"}, refused},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto result = answer(node.impl->QueryByKey(session, "P", "*", c.where));
      EXPECT_EQ(result.first, 1) << c.where;
      EXPECT_EQ(qvtest::sorted(result.second), c.rows) << c.where;
    }
  }
  EXPECT_TRUE(node.localRows("P").empty()) << "nothing inserted";
  EXPECT_EQ(node.status("P"), 0) << "the table stays local";
  std::vector<std::string> reported;
  for (const Entry& e : node.log.at(qvloc::kImplCacheAndGetSet)) {
    ASSERT_GE(e.values.size(), 3u);
    reported.push_back(e.values[0] == refused   ? "refused " + e.values[2]
                       : e.values[0] == differs ? "differs " + e.values[2]
                                                : e.values[0]);
  }
  EXPECT_EQ(reported,
            (std::vector<std::string>{"refused id in (select 1)", "refused cast(id as text) = '1'",
                                      "differs name like 'P2%'"}));

  for (const char* key : {"id = 1", "id = 2"}) {
    for (int round = 0; round < 2; ++round) answer(node.impl->QueryByKey(session, "P", "*", key));
  }
  EXPECT_EQ(qvtest::sorted(node.localRows("P")),
            (std::vector<std::string>{"1|p1", "2|p2", "2|p2b"}));
  auto one = answer(node.impl->QueryByKey(session, "P", "*", "id = 1"));
  EXPECT_EQ(one.first, 0);
  EXPECT_EQ(one.second, (std::vector<std::string>{"1|p1"}));
}

// A key of more rows than one batch of a bulk copy, whose last value the
// local table cannot hold: the table goes to the back-end, and not one of
// the key's rows stays behind to be inserted again by the next miss.
TEST_F(QueryService, AKeyThatCannotBeCopiedLeavesNoneOfItsRows) {
  node.backend(
      {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1500) "
       "INSERT INTO p_src SELECT 5, 'r' || x FROM n",
       "INSERT INTO p_src VALUES (5, '" + std::string(kMdbMaxText + 1, 'x') + "')"});
  auto result = answer(node.impl->QueryByKey(session, "P", "*", "id=5"));
  EXPECT_EQ(result.first, 1);
  EXPECT_EQ(result.second.size(), 1501u);
  EXPECT_EQ(node.status("P"), 1);
  EXPECT_TRUE(node.localRows("P").empty());
}

// Keys asked the same way share a shape, and each shape of each table and
// kind is reported once, up to a bound.
TEST(ReportedShapesTest, LiteralsAreLeftOutOfTheShape) {
  struct Case {
    const char* condition;
    const char* shape;
  } cases[] = {
      {"id = 35", "id = ?"},
      {"name = 'a''b' and c2 = 1", "name = ? and c2 = ?"},
      {"t1.x between 1.5 and 2e3", "t1.x between ? and ?"},
      {"name = 'not ended", "name = ?"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReportedShapes::shapeOf(c.condition), c.shape);

  ReportedShapes seen;
  EXPECT_TRUE(seen.firstTime('r', "P", "id = 1"));
  EXPECT_FALSE(seen.firstTime('r', "P", "id = 2"));
  EXPECT_TRUE(seen.firstTime('d', "P", "id = 1"));
  EXPECT_TRUE(seen.firstTime('r', "Q", "id = 1"));
  for (std::size_t i = seen.kMostShapes; i > 3; --i) {
    EXPECT_TRUE(seen.firstTime('r', "P", ("c" + std::to_string(i) + " = 1").c_str()));
  }
  EXPECT_FALSE(seen.firstTime('r', "P", "another = 1")) << "no more once the bound is reached";
}

// Two callers miss the same key at once: both fetched the rows, and only the
// first may insert them.
TEST_F(QueryService, ConcurrentMissesOfOneKeyInsertItOnce) {
  TableInfo* p = table("P");
  unsigned before = TableState::generation(*p);
  IR4ResultSet* first = node.impl->cacheAndGetSet(session, p, "*", "id=2", before);
  IR4ResultSet* second = node.impl->cacheAndGetSet(session, p, "*", "id=2", before);
  auto a = answer(first);
  auto b = answer(second);
  EXPECT_EQ(a.second, (std::vector<std::string>{"2|p2", "2|p2b"}));
  EXPECT_EQ(b.second, a.second) << "the second caller still gets the right rows";
  EXPECT_EQ(node.localRows("P"), (std::vector<std::string>{"2|p2", "2|p2b"}));
}

// A refresh runs after a caller fetched its rows from the back-end and before
// it inserts them: the older rows must not follow the newer ones in.
TEST_F(QueryService, RefreshBetweenFetchAndInsertKeepsTheNewerRows) {
  TableInfo* p = table("P");
  bool raced = false;
  node.recorder->onQuery = [&](const std::string& sql, IR4ResultSet* set) -> IR4ResultSet* {
    if (raced || sql != "select id,name from p_src where id=1") return set;
    raced = true;
    IR4ResultSet* old = snapshotOf(set);
    node.backend({"UPDATE p_src SET name='new' WHERE id=1"});
    EXPECT_EQ(node.impl->updateLocalTable(p, "id=1"), 0);
    return old;
  };
  unsigned before = TableState::generation(*p);
  auto result = answer(node.impl->cacheAndGetSet(session, p, "*", "id=1", before));
  node.recorder->onQuery = nullptr;
  ASSERT_TRUE(raced);
  EXPECT_EQ(result.second, (std::vector<std::string>{"1|p1"})) << "the caller's own rows";
  EXPECT_EQ(node.localRows("P"), (std::vector<std::string>{"1|new"}));
}

// A refresh failed (the table is left to the back-end) after a caller saw
// the table local but before it read the generation: its miss must not put
// the table back to local answers.
TEST_F(QueryService, MissAfterAFailedRefreshLeavesTheTableToTheBackEnd) {
  TableInfo* p = table("P");
  failRefresh(p, "id=1");
  ASSERT_EQ(node.status("P"), 1);

  auto result =
      answer(node.impl->cacheAndGetSet(session, p, "*", "id=2", TableState::generation(*p)));
  EXPECT_EQ(result.first, 1) << "answered by the back-end";
  EXPECT_EQ(result.second, (std::vector<std::string>{"2|p2", "2|p2b"}));
  EXPECT_EQ(node.status("P"), 1);
  EXPECT_TRUE(node.localRows("P").empty());
}

// On a partial table the refresh after a failed one drops every other key:
// those come again on demand, from the back-end as it is then.
TEST_F(QueryService, RefreshAfterAFailedOneDropsTheOtherKeysOfAPartialTable) {
  for (const char* key : {"id=1", "id=2"}) {
    IR4ResultSet* set = node.impl->QueryByKey(session, "P", "*", key);
    ASSERT_NE(set, nullptr);
    set->Release();
  }
  ASSERT_EQ(node.localRows("P").size(), 3u);
  TableInfo* p = table("P");
  failRefresh(p, "id=1");
  node.backend({"UPDATE p_src SET name='changed' WHERE id=2"});

  EXPECT_EQ(node.impl->updateLocalTable(p, "id=1"), 0);
  EXPECT_EQ(node.localRows("P"), (std::vector<std::string>{"1|p1"}));
  EXPECT_EQ(node.status("P"), 0);
  auto again = answer(node.impl->QueryByKey(session, "P", "*", "id=2"));
  EXPECT_EQ(again.second, (std::vector<std::string>{"2|changed", "2|changed"}));
}

}  // namespace
