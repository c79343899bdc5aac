// A node's start-up over a real back-end: names, the configuration file,
// the load of every configured table with its statuses, counts, probes and
// reports, and the choice of the synchronisation worker.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "sync/rtrans_thread.h"
#include "tests/support/node_fixture.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;

// Five tables in configuration order A..E: whole, partial, failing (no such
// back-end table), whole and empty, partial with a condition using "{".
const char* kTables =
    "<t name=\"A\" logic_name=\"main\" type=\"1\"><statement><select>id,name</select>"
    "<from>a_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"B\" logic_name=\"main\"><statement><select>id,name</select>"
    "<from>b_src</from></statement></t>"
    "<t name=\"C\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>missing_src</from></statement></t>"
    "<t name=\"D\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>d_src</from></statement></t>"
    "<t name=\"E\" logic_name=\"main\" type=\"0\"><statement><select>id,x</select>"
    "<from>e_src</from><where>x{5</where></statement></t>";

// Creates four of the five source tables that kTables names. missing_src is left out, so the load
// of C fails, and d_src gets no rows, so D loads empty. b_src does hold a row, so a count of 0 for
// B shows that a partial table copied nothing at start-up, not that there was nothing to copy.
void makeBackend(NodeFixture& node) {
  node.backend(
      {"CREATE TABLE a_src (id INTEGER, name VARCHAR(20))", "INSERT INTO a_src VALUES (1, 'one')",
       "INSERT INTO a_src VALUES (2, 'two')", "INSERT INTO a_src VALUES (3, 'three')",
       "CREATE TABLE b_src (id INTEGER, name VARCHAR(20))", "INSERT INTO b_src VALUES (7, 'seven')",
       "CREATE TABLE d_src (id INTEGER, note VARCHAR(20))",
       "CREATE TABLE e_src (id INTEGER, x INTEGER)", "INSERT INTO e_src VALUES (1, 2)"});
}

// The statements of the loads, without the questions about each table's key.
std::vector<std::string> loadStatements(const std::vector<std::string>& statements) {
  std::vector<std::string> loads;
  for (const std::string& statement : statements) {
    // A statement is kept only when none of the three marker texts occurs in it. The order is
    // preserved, so comparing the result also checks the order in which the tables were loaded.
    if (statement.find("pragma_table_info") == std::string::npos &&
        statement.find("pg_catalog") == std::string::npos &&
        statement.find("'A' like 'a'") == std::string::npos)
      loads.push_back(statement);
  }
  return loads;
}

// Holds nothing but the back-end parameter. Each test builds its own NodeFixture from GetParam(),
// so no state passes from one run to the next.
class Startup : public ::testing::TestWithParam<Backend> {};

TEST_P(Startup, LoadsEveryTableInListOrderWithStatusesAndCounts) {
  NodeFixture node(GetParam());
  // GTEST_SKIP leaves the test at once, so this has to stand before anything that needs the
  // back-end, makeBackend included.
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  makeBackend(node);
  // Without this the CREATE and INSERT statements of makeBackend, which loadStatements does not
  // filter out, would stand in front of the expected loads.
  node.recorder->clear();
  ::testing::internal::CaptureStdout();
  // Start-up returns 0 although table C cannot be loaded: one failing table shows in its status
  // and in the log, not in the result of start.
  ASSERT_EQ(node.start(kTables, "timeout=\"777\""), 0);
  std::string out = ::testing::internal::GetCapturedStdout();

  // The list holds the tables in reverse configuration order, and so they
  // load; partial tables are probed for their columns only.
  EXPECT_EQ(
      loadStatements(node.recorder->statements()),
      (std::vector<std::string>{"select id,x from e_src where x<5 and 1=0", "select * from d_src",
                                "select * from missing_src", "select id,name from b_src where 1=0",
                                "select id,name from a_src"}));
  // The configured 777 appears five times, as often as there are tables in kTables, after a first
  // value of 5000 that the attribute does not change.
  EXPECT_EQ(node.progress, (std::vector<int32>{5000, 777, 777, 777, 777, 777}));

  // Status 0 marks a table that loaded and 1 one that failed. A count of 0 alone does not tell
  // them apart: B and E are partial, D is empty and C failed, and all four have no records.
  struct Expect {
    const char* name;
    int32 status;
    int32 records;
  } expected[] = {{"A", 0, 3}, {"B", 0, 0}, {"C", 1, 0}, {"D", 0, 0}, {"E", 0, 0}};
  for (const Expect& e : expected) {
    TableInfo* table = node.table(e.name);
    // Must be an ASSERT, because the record count is read through this pointer two lines further
    // on.
    ASSERT_NE(table, nullptr) << e.name;
    EXPECT_EQ(node.status(e.name), e.status) << e.name;
    EXPECT_EQ(table->iRecordCount.load(), e.records) << e.name;
  }
  EXPECT_EQ(node.localRows("A"), (std::vector<std::string>{"1|one", "2|two", "3|three"}));
  EXPECT_TRUE(node.localRows("B").empty());
  EXPECT_NE(out.find("WARNNING:MDB [D]CACHE IS EMPTY!!!\n"), std::string::npos) << out;

  // The failing table is reported, and the tables after it still loaded.
  EXPECT_TRUE(node.log.contains(Entry{qvloc::kImplGetSetFromQVDBConExecuteQuery,
                                      14520,
                                      {"从数据库查询结果集为空", "select * from missing_src"}}));
  EXPECT_TRUE(
      node.log.contains(Entry{qvloc::kImplInitOneByConfig, 14501, {"数据库查询失败", "C"}}));
  // Exactly one warning is expected. B and E also end up with no rows, but they are partial, and
  // an empty partial table is not reported as an empty cache.
  auto empty = node.log.at(qvloc::kToolsInsertSetDoInsertEmptyWarnning);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].number, 14502);
  EXPECT_EQ(empty[0].values.at(0), "D");
}

INSTANTIATE_TEST_SUITE_P(Backends, Startup, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           // The returned text becomes the last part of the test's name, as in
                           // Backends/Startup.LoadsEveryTableInListOrderWithStatusesAndCounts/Sqlite,
                           // so it may hold only letters, digits and underscores.
                           return param.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST(StartupNames, BuiltFromAppInfo) {
  // Forty characters are more than a key holds. The expected app key is a shorter run of n with no
  // "#1" behind it, so the cut takes the ID away too, and the database name is then built from the
  // cut key.
  std::string forty(40, 'n');
  struct Case {
    std::string appInfo;
    int32 result;
    const char* appKey;
    const char* svrKey;
    const char* mdbName;
  } cases[] = {
      {"AppName=\"app\" AppID=\"1\" SvrName=\"svr\" SvrID=\"2\"", 0, "app#1", "svr#2",
       "app#1#svr#2_qvmdb"},
      {"AppName=\"" + forty + "\" AppID=\"1\" SvrName=\"s\" SvrID=\"2\"", 0,
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "s#2", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn#s#2_qvmdb"},
      {"AppName=\"app\" AppID=\"\" SvrName=\"svr\" SvrID=\"2\"", 0, "app#", "svr#2",
       "app##svr#2_qvmdb"},
      {"AppName=\"app\" SvrName=\"svr\" SvrID=\"2\"", -1, "", "", ""},
  };
  // An AppID that is present but empty is accepted and gives "app#", while a missing AppID makes
  // start return -1 with both keys left empty.
  for (const Case& c : cases) {
    NodeFixture node;
    node.pubXml = "<pub><AppInfo " + c.appInfo + "/></pub>";
    // A local database file left by an earlier run of the node, in the
    // working folder: start-up deletes the file of its own name (the
    // engine may make it anew), and no other.
    const std::string file = node.dir + "/" + c.mdbName + ".db";
    // The failing case has an empty mdbName, so its first path is just ".db" in the working
    // folder. That file has to survive as well, since no name was ever formed.
    const std::string other = node.dir + "/other_qvmdb.db";
    for (const std::string& path : {file, other}) std::ofstream(path) << "old";
    EXPECT_EQ(node.start(""), c.result) << c.appInfo;
    EXPECT_EQ(node.appKey(), c.appKey);
    EXPECT_STREQ(node.impl->syncServices().svrKey, c.svrKey);
    // Reads the first word only, and yields an empty text when the file does not exist. A deleted
    // file and one made anew by the engine therefore both compare unequal to "old".
    auto content = [](const std::string& path) {
      std::string text;
      std::ifstream(path) >> text;
      return text;
    };
    // Both sides are true for a failed start, where the file must be untouched, and both false for
    // a successful one, where the old content must be gone.
    EXPECT_EQ(content(file) == "old", c.result != 0) << file;
    EXPECT_EQ(content(other), "old");
    if (c.result != 0) {
      EXPECT_EQ(node.impl->configuration(), nullptr) << "nothing is created";
    }
  }
}

TEST(StartupNames, NoAppInfoFailsBeforeAnythingIsCreated) {
  NodeFixture node;
  node.pubXml = "<pub/>";
  EXPECT_EQ(node.start(""), -1);
  EXPECT_EQ(node.impl->configuration(), nullptr);
  EXPECT_EQ(node.transmitWorker(), nullptr);
}

// Only a value that reads as the number 1 selects mode 1; " 1x" counts as 1 despite the space and
// the letter. An absent, empty, "0" or "2" attribute gives mode 0, which creates the transmit
// worker.
TEST(StartupWorker, SyncModeFollowsMcSync) {
  struct Case {
    const char* attribute;
    int32 result;
    int32 mode;
    bool rtransWorker;
  } cases[] = {{"mc_sync=\"0\"", 0, 0, true},   {"mc_sync=\"\"", 0, 0, true},
               {"mc_sync=\"2\"", 0, 0, true},   {"", 0, 0, true},
               {"mc_sync=\"1\"", -1, 1, false}, {"mc_sync=\" 1x\"", -1, 1, false}};
  for (const Case& c : cases) {
    NodeFixture node;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(node.start("", c.attribute), c.result) << c.attribute;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(node.impl->syncMode(), c.mode) << c.attribute;
    EXPECT_EQ(node.transmitWorker() != nullptr, c.rtransWorker) << c.attribute;
    // Holds in both modes: mode 0 does not use this worker, and in mode 1 start-up fails before
    // one is available.
    EXPECT_EQ(node.centreWorker(), nullptr);
    if (c.mode == 1) {
      // No core service is wired, so the message-centre client is missing.
      EXPECT_NE(err.find("[内存数据库] ERR:获取订阅api失败\n"), std::string::npos) << err;
    }
  }
}

TEST(StartupWorker, StartEventWithoutReliableTransmitStartsNothing) {
  NodeFixture node;
  ASSERT_EQ(node.start(""), 0);
  ASSERT_NE(node.transmitWorker(), nullptr);
  node.impl->onEvent(1, nullptr);
  // The worker object exists after start-up, but event 1 must not set its thread running in this
  // configuration.
  EXPECT_FALSE(node.transmitWorker()->IsRunning());
  // Sent while the worker has not been running; the test passes if the call simply returns.
  node.impl->onEvent(2, nullptr);
}

TEST(StartupDatabase, LeftoverFileIsReplacedAndSessionsWork) {
  NodeFixture node;
  {
    // The enclosing block closes the stream, so the text is on disk before start-up looks at the
    // file.
    std::ofstream leftover(node.dir + "/app#1#svr#2_qvmdb.db");
    leftover << "left over from an earlier run";
  }
  ASSERT_EQ(node.start(""), 0);
  std::ifstream file(node.dir + "/app#1#svr#2_qvmdb.db");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Also passes when no file exists under that name, because the content is then empty. What
  // counts is that the old text is gone.
  EXPECT_EQ(content.find("left over"), std::string::npos);

  int32 first = node.impl->getUpdateSession();
  int32 second = node.impl->getUpdateSession();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Both sessions are open at the same time here, so their handles have to differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(node.impl->closeUpdateSession(first), 0);
  EXPECT_EQ(node.impl->closeUpdateSession(second), 0);
  EXPECT_EQ(node.impl->closeUpdateSession(second), -1) << "a closed session cannot be detached";
}

// The configuration and the status registry tell "pair" from "PAIR"; so
// do the local tables: each loads, answers and refreshes its own rows.
TEST(StartupDatabase, TablesWhoseNamesDifferInCaseKeepTheirOwnRows) {
  NodeFixture node;
  // Both tables read the same source and differ only in their condition, so a row in the wrong
  // local table shows at once: "pair" may hold only 1|1 and "PAIR" only 2|2.
  node.backend({"CREATE TABLE pairs (id INTEGER, a INTEGER)", "INSERT INTO pairs VALUES (1, 1)",
                "INSERT INTO pairs VALUES (2, 2)"});
  ASSERT_EQ(node.start("<t name=\"pair\" logic_name=\"main\" type=\"1\"><statement>"
                       "<select>*</select><from>pairs</from><where>a=1</where></statement></t>"
                       "<t name=\"PAIR\" logic_name=\"main\" type=\"1\"><statement>"
                       "<select>*</select><from>pairs</from><where>a=2</where></statement></t>"),
            0);
  const struct {
    const char* table;
    const char* row;
  } tables[] = {{"pair", "1|1"}, {"PAIR", "2|2"}};
  auto check = [&](const char* when) {
    for (const auto& t : tables) {
      EXPECT_EQ(node.status(t.table), 0) << t.table << when;
      EXPECT_EQ(node.localRows(t.table), std::vector<std::string>{t.row}) << t.table << when;
      int32 session = node.impl->getUpdateSession();
      IR4ResultSet* set = node.impl->Query(session, t.table, "*", nullptr);
      ASSERT_NE(set, nullptr);
      // 0 means the local copy answered. The back-end would return the same rows, so without this
      // check a mixed-up copy could go unnoticed.
      EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 0) << t.table << when;
      EXPECT_EQ(NodeFixture::drain(set), std::vector<std::string>{t.row}) << t.table << when;
      node.impl->closeUpdateSession(session);
    }
  };
  check(" after the load");
  // One refresh of the whole table and one limited to a condition. If the two names shared a local
  // table, either call would disturb the other's rows, which the second check would show.
  EXPECT_EQ(node.impl->RefreshLocal("PAIR", nullptr), 0);
  EXPECT_EQ(node.impl->RefreshLocal("pair", "id=1"), 0);
  check(" after refreshes");
  // Loads report only their failures, beside the note of a table without a key.
  for (const auto& entry : node.log.withNumber(14501))
    EXPECT_EQ(entry.where, qvloc::kImplAssignTableKey) << entry.values[0];
}

TEST(StartupDatabase, NoLocalSessionLeavesEveryTableUnusable) {
  NodeFixture node;
  makeBackend(node);
  // 4096 MiB cannot be formed in 32-bit arithmetic, so no session opens.
  ASSERT_EQ(node.start(kTables, "size=\"4096\""), 0);
  EXPECT_TRUE(node.log.contains(Entry{qvloc::kImplInitMdbGetUpdateSession,
                                      14500,
                                      {"内存数据库操作句柄获取失败", "app#1#svr#2_qvmdb"}}));
  // A, B, D and E load without trouble in the first test from the same back-end, so status 1 for
  // all five comes from the absent session alone.
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    EXPECT_EQ(node.status(name), 1) << name;
  }
  EXPECT_EQ(node.impl->getUpdateSession(), -1);
}

TEST(StartupConfigFile, ReplacesThePluginConfigurationWhenItLoads) {
  struct Case {
    bool fileExists;
    const char* table;
  } cases[] = {{true, "A"}, {false, "B"}};
  for (const Case& c : cases) {
    NodeFixture node;
    makeBackend(node);
    // The file names table A and the plug-in configuration table B, so the table found after
    // start-up tells which of the two was used.
    std::string path = node.dir + (c.fileExists ? "/cache.xml" : "/missing.xml");
    if (c.fileExists) {
      std::ofstream file(path);
      file << "<root><args><qvmdb><t name=\"A\" logic_name=\"main\" type=\"1\"><statement>"
              "<select>id</select><from>a_src</from></statement></t></qvmdb></args></root>";
    }
    std::string given =
        "<t name=\"B\" logic_name=\"main\"><statement><from>b_src</from></statement></t>";
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(node.start(given, "config_file=\"" + path + "\""), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(node.table(c.table), nullptr) << path;
    // A count of 1 shows that the file replaces the given configuration and is not merged with it.
    EXPECT_EQ(node.impl->configuration()->tableCount(), 1);
    // The message must appear exactly when the file was loaded. With a missing file the node
    // starts quietly on the given configuration.
    EXPECT_EQ(out.find("qvmdb use config:" + path + "\n") != std::string::npos, c.fileExists)
        << out;
  }
}

}  // namespace
