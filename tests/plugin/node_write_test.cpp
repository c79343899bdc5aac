// Writes through the cache and the local refresh, over a real back-end.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using qvtest::Rows;
using qvtest::sorted;

const char* kTables =
    "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>w_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";

class WriteThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 0)",
                  "INSERT INTO w_src VALUES (2, 0)", "INSERT INTO w_src VALUES (3, 5)"});
    ASSERT_EQ(node.start(kTables), 0);
    node.recorder->clear();
    node.log.clear();
  }
  TableInfo* w() { return node.table("W"); }
  NodeFixture node;
};

TEST_F(WriteThrough, EachWriteSendsItsStatementAndRefreshesItsRows) {
  struct Case {
    const char* name;
    std::function<int32(CMDBImpl*)> write;
    Rows statements;
    Rows localAfter;
  } cases[] = {
      {"update without condition",
       [](CMDBImpl* c) { return c->Update("W", "s=s+1", nullptr); },
       {"UPDATE w_src SET s=s+1", "select id,s from w_src"},
       {"1|1", "2|1", "3|6"}},
      {"update of the tested column",
       [](CMDBImpl* c) { return c->Update("W", "s=9", "s=1"); },
       {"UPDATE w_src SET s=9 WHERE s=1", "select id,s from w_src where s=1"},
       {"3|6"}},
      {"delete with condition",
       [](CMDBImpl* c) { return c->DeleteFrom("W", "id=3"); },
       {"DELETE FROM w_src WHERE id=3", "select id,s from w_src where id=3"},
       {}},
      {"insert refreshing its row",
       [](CMDBImpl* c) { return c->Insert("W", "id,s", "4,4", "id=4"); },
       {"INSERT INTO w_src (id,s) VALUES (4,4)", "select id,s from w_src where id=4"},
       {"4|4"}},
      {"insert refreshing the table",
       [](CMDBImpl* c) { return c->Insert("W", "id,s", "5,5", nullptr); },
       {"INSERT INTO w_src (id,s) VALUES (5,5)", "select id,s from w_src"},
       {"1|9", "2|9", "4|4", "5|5"}},
  };
  for (const Case& c : cases) {
    node.recorder->clear();
    EXPECT_EQ(c.write(node.impl), 0) << c.name;
    EXPECT_EQ(node.recorder->statements(), c.statements) << c.name;
    Rows local = sorted(node.localRows("W"));
    if (std::string(c.name) == "update of the tested column") {
      // The refresh selects by the condition after the write: the changed
      // rows no longer match it and stay out until a later refresh.
      EXPECT_EQ(local, c.localAfter) << c.name;
      node.impl->RefreshLocal("W", nullptr);
    } else if (std::string(c.name) == "delete with condition" ||
               std::string(c.name) == "insert refreshing its row") {
      EXPECT_EQ(node.localRows("W", c.name[0] == 'd' ? "id=3" : "id=4"), c.localAfter) << c.name;
    } else {
      EXPECT_EQ(local, c.localAfter) << c.name;
    }
    EXPECT_EQ(node.status("W"), 0);
  }
  EXPECT_EQ(sorted(node.localRows("W")), sorted(node.backendRows("select id,s from w_src")));
}

TEST_F(WriteThrough, RefreshReportsItsProgress) {
  ASSERT_EQ(node.impl->RefreshLocal("W", "id=1"), 0);
  auto progress = node.log.withNumber(14523);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].values, (Rows{"缓存表[W]满足条件[id=1]的记录开始同步"}));
  EXPECT_EQ(progress[1].values, (Rows{"缓存表[W]满足条件[id=1]的记录开始同步更新成功"}));
}

TEST_F(WriteThrough, ArgumentAndConfigurationErrors) {
  struct Case {
    std::function<int32(CMDBImpl*)> write;
    int32 result;
    Entry report;
  } cases[] = {
      {[](CMDBImpl* c) { return c->Update(nullptr, "s=1", nullptr); },
       -1,
       {qvloc::kImplUpdate, 14511, {"非法参数", "(null)", "s=1", "(null)"}}},
      {[](CMDBImpl* c) { return c->Update("W", nullptr, "id=1"); },
       -1,
       {qvloc::kImplUpdate, 14511, {"非法参数", "W", "(null)", "id=1"}}},
      {[](CMDBImpl* c) { return c->DeleteFrom(nullptr, "id=1"); },
       -1,
       {qvloc::kImplDeleteFrom, 14512, {"非法参数", "(null)", "id=1"}}},
      {[](CMDBImpl* c) { return c->Insert("W", "id", nullptr, nullptr); },
       -1,
       {qvloc::kImplInsert, 14513, {"非法参数", "W", "id", "(null)"}}},
      {[](CMDBImpl* c) { return c->Update("X", "s=1", nullptr); },
       -2,
       {qvloc::kImplUpdate, 14511, {"指定表未被缓存", "X", "s=1", "(null)"}}},
      {[](CMDBImpl* c) { return c->Update("W", "nosuch=1", "id=1"); },
       -5,
       {qvloc::kImplUpdate, 14511, {"数据库更新操作执行失败", "W", "nosuch=1", "id=1"}}},
      {[](CMDBImpl* c) { return c->DeleteFrom("W", "nosuch=1"); },
       -5,
       {qvloc::kImplDeleteFrom, 14512, {"数据库删除操作执行失败", "W", "nosuch=1"}}},
      {[](CMDBImpl* c) { return c->Insert("W", "id,nosuch", "1,2", nullptr); },
       -5,
       {qvloc::kImplInsert, 14513, {"数据库插入操作执行失败", "W", "id,nosuch", "1,2"}}},
  };
  for (const Case& c : cases) {
    node.log.clear();
    node.recorder->clear();
    EXPECT_EQ(c.write(node.impl), c.result) << c.report.values[0];
    EXPECT_TRUE(node.log.contains(c.report)) << c.report.where << " " << c.report.values[0];
    // A refused or failed write leaves the local table and its status alone.
    EXPECT_EQ(node.status("W"), 0);
    EXPECT_TRUE(node.log.withNumber(14523).empty()) << "no refresh ran";
  }
  EXPECT_EQ(sorted(node.localRows("W")), (Rows{"1|0", "2|0", "3|5"}));
  EXPECT_EQ(node.impl->RefreshLocal(nullptr, nullptr), -1);
  node.log.clear();
  EXPECT_EQ(node.impl->RefreshLocal("X", nullptr), 0);
  EXPECT_EQ(node.log.size(), 0u);
}

TEST_F(WriteThrough, NoConnectionForTheWrite) {
  node.recorder->refuseConnections = true;
  EXPECT_EQ(node.impl->Update("W", "s=1", "id=1"), -4);
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplUpdate, 14511, {"获取数据库连接失败", "W", "s=1", "id=1"}}));
}

TEST_F(WriteThrough, FailedRefreshReadKeepsTheWriteAndSendsQueriesToTheBackEnd) {
  // The write gets its connection; the refresh's back-end read gets none.
  node.recorder->connectionsLeft = 1;
  EXPECT_EQ(node.impl->Update("W", "s=7", "id=1"), -1001);
  node.recorder->connectionsLeft = -1;
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplUpdateLocalTable, 14517, {"从数据库获取数据失败", "W", "id=1"}}));
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplUpdate, 14511, {"从数据库同步数据失败", "W", "s=7", "id=1"}}));
  EXPECT_EQ(node.backendRows("select s from w_src where id=1"), (Rows{"7"}));
  EXPECT_EQ(node.status("W"), 1);

  int32 session = node.impl->getUpdateSession();
  IR4ResultSet* set = node.impl->Query(session, "W", "*", "id=1");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 1);
  set->Release();
  node.impl->closeUpdateSession(session);

  // A later refresh that succeeds makes the copy usable again.
  EXPECT_EQ(node.impl->RefreshLocal("W", "id=1"), 0);
  EXPECT_EQ(node.status("W"), 0);
  EXPECT_EQ(node.localRows("W", "id=1"), (Rows{"1|7"}));
}

// A refresh that failed leaves rows that may be stale outside any later
// refresh's condition: the next refresh, whatever its condition, reads the
// whole table again before the copy is used.
TEST_F(WriteThrough, RefreshAfterAFailedOneReplacesEveryRow) {
  node.recorder->connectionsLeft = 1;
  EXPECT_EQ(node.impl->Update("W", "s=7", "id=1"), -1001);
  node.recorder->connectionsLeft = -1;
  node.backend({"UPDATE w_src SET s=8 WHERE id=2"});  // a change no refresh saw
  node.recorder->clear();

  EXPECT_EQ(node.impl->RefreshLocal("W", "id=3"), 0);
  EXPECT_EQ(node.recorder->statements(), (Rows{"select id,s from w_src"}));
  EXPECT_EQ(sorted(node.localRows("W")), (Rows{"1|7", "2|8", "3|5"}));
  EXPECT_EQ(node.status("W"), 0);
  EXPECT_EQ(w()->iRecordCount.load(), 3);

  // Back to ordinary refreshes of their own rows.
  node.recorder->clear();
  EXPECT_EQ(node.impl->RefreshLocal("W", "id=3"), 0);
  EXPECT_EQ(node.recorder->statements(), (Rows{"select id,s from w_src where id=3"}));
}

TEST_F(WriteThrough, NoLocalSessionForTheRefresh) {
  // A size that cannot be formed leaves the refresh without a session.
  node.impl->m_lpConfig->m_options.iSize = 4096;
  EXPECT_EQ(node.impl->updateLocalTable(w(), "id=1"), -14);
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplUpdateLocalTable, 14517, {"获取内存数据库操作句柄失败", "W", "id=1"}}));
  EXPECT_EQ(node.status("W"), 0) << "status untouched";
}

// A table configured with "*" is described at start-up. When the back-end
// table changes its columns afterwards, a refresh never copies rows of the
// other columns into the local table: it fails with a report naming the
// table, the table is answered by the back-end, and the next refresh loads
// it again, described as it is now.
TEST(BackEndColumnsChange, RowsOfOtherColumnsAreNeverCopied) {
  const char* tables =
      "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
      "<from>w_src</from></statement></t>";
  struct Change {
    const char* what;
    std::vector<std::string> statements;
    const char* differs;
  } changes[] = {
      {"a column added",
       {"ALTER TABLE w_src ADD COLUMN extra VARCHAR(8) DEFAULT 'x'"},
       "3 columns, local 2"},
      {"a column dropped", {"ALTER TABLE w_src DROP COLUMN s"}, "1 columns, local 2"},
      {"a column renamed", {"ALTER TABLE w_src RENAME COLUMN s TO t"}, "column 2: t I, local s I"},
      {"a column of another type",
       {"ALTER TABLE w_src RENAME TO old_src", "CREATE TABLE w_src (id INTEGER, s VARCHAR(8))",
        "INSERT INTO w_src SELECT id, s FROM old_src"},
       "column 2: s S, local s I"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    NodeFixture node;
    node.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 0)",
                  "INSERT INTO w_src VALUES (2, 0)", "INSERT INTO w_src VALUES (3, 5)"});
    ASSERT_EQ(node.start(tables), 0);
    node.backend(change.statements);
    node.log.clear();

    EXPECT_EQ(node.impl->Update("W", "id=id", "id=2"), -1001);
    const auto reports = node.log.at(qvloc::kToolsInsertSetColumnsDiffer);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].values[0], "W");
    EXPECT_EQ(reports[0].values[2], change.differs);
    EXPECT_EQ(node.status("W"), 1);
    int32 session = node.impl->getUpdateSession();
    IR4ResultSet* set = node.impl->Query(session, "W", "*", "id=1");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 1);
    EXPECT_EQ(NodeFixture::drain(set), node.backendRows("select * from w_src where id=1"));

    // The next refresh, of any rows, describes the table again.
    EXPECT_EQ(node.impl->RefreshLocal("W", "id=3"), 0);
    EXPECT_EQ(node.status("W"), 0);
    EXPECT_EQ(sorted(node.localRows("W")), sorted(node.backendRows("select * from w_src")));
    set = node.impl->Query(session, "W", "*", "id=1");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 0);
    EXPECT_EQ(set->getColCount(), node.table("W")->iFieldNum);
    EXPECT_EQ(NodeFixture::drain(set), node.backendRows("select * from w_src where id=1"));
    node.impl->closeUpdateSession(session);
    // And ordinary refreshes go on from there.
    EXPECT_EQ(node.impl->Update("W", "id=id", "id=2"), 0);
    EXPECT_EQ(node.log.at(qvloc::kToolsInsertSetColumnsDiffer).size(), 1u);
  }
}

// The same for rows cached on demand into a partial table.
TEST(BackEndColumnsChange, OnDemandRowsOfOtherColumnsAreNeverCached) {
  NodeFixture node;
  node.backend({"CREATE TABLE p_src (id INTEGER, s INTEGER)", "INSERT INTO p_src VALUES (1, 4)"});
  ASSERT_EQ(node.start("<t name=\"P\" logic_name=\"main\" type=\"0\"><statement>"
                       "<select>*</select><from>p_src</from></statement></t>"),
            0);
  node.backend({"ALTER TABLE p_src ADD COLUMN extra INTEGER DEFAULT 9"});
  int32 session = node.impl->getUpdateSession();
  IR4ResultSet* set = node.impl->QueryByKey(session, "P", "*", "id=1");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 1);
  EXPECT_EQ(NodeFixture::drain(set), (Rows{"1|4|9"}));
  EXPECT_EQ(node.log.at(qvloc::kToolsInsertSetColumnsDiffer).size(), 1u);
  EXPECT_EQ(node.status("P"), 1);
  EXPECT_TRUE(node.localRows("P").empty());

  EXPECT_EQ(node.impl->RefreshLocal("P", "id=1"), 0);
  set = node.impl->QueryByKey(session, "P", "*", "id=1");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 0);
  EXPECT_EQ(NodeFixture::drain(set), (Rows{"1|4|9"}));
  node.impl->closeUpdateSession(session);
}

// A back-end that was down at start-up leaves tables without a local table.
// Once it is back, the next refresh of each, of whatever kind and condition,
// loads the table as start-up does; until then the table stays with the
// back-end.
TEST(BackEndDownAtStartUp, TheNextRefreshOfAnyKindLoadsTheTable) {
  const char* tables =
      "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
      "<from>w_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
      "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,s</select>"
      "<from>w_src</from></statement></t>";
  struct Way {
    const char* what;
    std::function<int32(CMDBImpl*, TableInfo*)> refresh;
  } ways[] = {
      {"a write's refresh",
       [](CMDBImpl* c, TableInfo* t) { return c->Update(t->szTableName, "s=s+1", "id=2"); }},
      {"a refresh of some rows",
       [](CMDBImpl* c, TableInfo* t) { return c->RefreshLocal(t->szTableName, "id=1"); }},
      {"an operator's reload of the whole table",
       [](CMDBImpl* c, TableInfo* t) { return c->updateLocalTable(t, ""); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    NodeFixture node;
    node.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 0)",
                  "INSERT INTO w_src VALUES (2, 0)", "INSERT INTO w_src VALUES (3, 5)"});
    // Down: every query fails (the configuration's check of its data
    // source still gets its connection).
    node.recorder->onQuery = [](const std::string&, IR4ResultSet* set) -> IR4ResultSet* {
      set->Release();
      return nullptr;
    };
    ASSERT_EQ(node.start(tables), 0);
    for (const char* name : {"W", "P"}) {
      TableInfo* table = node.table(name);
      EXPECT_EQ(node.status(name), 1) << name;
      // Still down: the refresh fails and the table stays with the back-end.
      EXPECT_NE(way.refresh(node.impl, table), 0) << name;
      EXPECT_EQ(node.status(name), 1) << name;
    }
    node.recorder->onQuery = nullptr;
    node.log.clear();

    TableInfo* whole = node.table("W");
    EXPECT_EQ(way.refresh(node.impl, whole), 0);
    EXPECT_EQ(node.status("W"), 0);
    EXPECT_EQ(sorted(node.localRows("W")), sorted(node.backendRows("select id,s from w_src")))
        << "every row, whatever the refresh's condition";
    EXPECT_EQ(whole->iRecordCount.load(), 3);
    EXPECT_EQ(node.log.withNumber(14517).size(), 0u);
    int32 session = node.impl->getUpdateSession();
    IR4ResultSet* set = node.impl->Query(session, "W", "*", "id=3");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 0);
    EXPECT_EQ(NodeFixture::drain(set), (Rows{"3|5"}));
    // The table was made with its configured index.
    FieldDescriptor* fields = nullptr;
    ASSERT_EQ(cli_describe(session, "W", &fields), 2);
    EXPECT_EQ(fields[0].flags, 1);
    std::free(fields);

    // A partial table is made empty; its rows come on demand.
    TableInfo* partial = node.table("P");
    EXPECT_EQ(way.refresh(node.impl, partial), 0);
    EXPECT_EQ(node.status("P"), 0);
    EXPECT_TRUE(node.localRows("P").empty());
    set = node.impl->QueryByKey(session, "P", "*", "id=3");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 0);
    EXPECT_EQ(NodeFixture::drain(set), (Rows{"3|5"}));
    node.impl->closeUpdateSession(session);
  }
}

}  // namespace
