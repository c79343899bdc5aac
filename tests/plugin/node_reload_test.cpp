// The reload of every table, in its three forms, over a real back-end.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "sync/rtrans_thread.h"
#include "tests/support/eventually.h"
#include "tests/support/node_fixture.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using qvtest::Rows;
using qvtest::sorted;

// Configured A, P, B: the table list holds them as B, P, A.
const char* kTables =
    "<t name=\"A\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>a_src</from></statement></t>"
    "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,s</select>"
    "<from>p_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"B\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>b_src</from></statement></t>";

// Each test starts from a node whose local copies are behind the back-end: A and B are held whole
// with s=1, P holds one of its two rows, and the back-end already has s=10, 20 and 30. A row's
// value therefore tells whether it was read again.
class ReloadAll : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend({"CREATE TABLE a_src (id INTEGER, s INTEGER)", "INSERT INTO a_src VALUES (1, 1)",
                  "CREATE TABLE p_src (id INTEGER, s INTEGER)", "INSERT INTO p_src VALUES (1, 1)",
                  "INSERT INTO p_src VALUES (2, 2)", "CREATE TABLE b_src (id INTEGER, s INTEGER)",
                  "INSERT INTO b_src VALUES (1, 1)"});
    ASSERT_EQ(node.start(kTables), 0);
    // P fills on demand: one row asked for by key.
    int32 session = node.impl->getUpdateSession();
    NodeFixture::drain(node.impl->QueryByKey(session, "P", "*", "id=1"));
    node.impl->closeUpdateSession(session);
    // One row of two matters: after a reload P shows two rows if it was read whole, none if it was
    // dropped.
    ASSERT_EQ(node.localRows("P"), (Rows{"1|1"}));
    // Changes that no refresh saw.
    node.backend({"UPDATE a_src SET s=10", "UPDATE p_src SET s=20", "UPDATE b_src SET s=30"});
    // Start-up and the key query have left statements and log entries of their own. Without
    // clearing them the exact statement lists compared below would not match.
    node.recorder->clear();
    node.log.clear();
  }
  TableInfo* table(const char* name) { return node.table(name); }
  NodeFixture node;
};

TEST_F(ReloadAll, ReadsEveryTableAgainInListOrder) {
  // The preset text shows that a reload without failures empties the caller's string rather than
  // leaving it as it was.
  std::string failed = "stale";
  // The first flag announces the reload to the peers, the second drops the rows of partial tables
  // instead of reading them.
  EXPECT_EQ(node.impl->reloadAllTables(false, false, &failed), 0);
  EXPECT_EQ(failed, "");
  EXPECT_EQ(node.recorder->statements(),
            (Rows{"select id,s from b_src", "select id,s from p_src", "select id,s from a_src"}));
  EXPECT_EQ(node.localRows("A"), (Rows{"1|10"}));
  EXPECT_EQ(node.localRows("B"), (Rows{"1|30"}));
  // A whole-condition refresh of a partial table brings every back-end row.
  EXPECT_EQ(sorted(node.localRows("P")), (Rows{"1|20", "2|20"}));
}

TEST_F(ReloadAll, AFailingTableIsListedAndTheLoopGoesOn) {
  // A is last in the list, so leaving only its source in place shows that two failures in a row do
  // not end the loop.
  node.backend({"DROP TABLE b_src", "DROP TABLE p_src"});
  std::string failed;
  EXPECT_EQ(node.impl->reloadAllTables(false, false, &failed), -12);
  // Names are joined by commas in list order, so B comes before P.
  EXPECT_EQ(failed, "B,P");
  EXPECT_EQ(node.localRows("A"), (Rows{"1|10"})) << "the table after the failures was reloaded";
  EXPECT_EQ(node.status("B"), 1);
  EXPECT_EQ(node.status("A"), 0);
  // Without a list to fill, the result alone.
  EXPECT_EQ(node.impl->reloadAllTables(false, false, nullptr), -12);
}

TEST_F(ReloadAll, DroppingPartialRowsReadsOnlyTheWholeTables) {
  std::string failed;
  EXPECT_EQ(node.impl->reloadAllTables(false, true, &failed), 0);
  EXPECT_EQ(failed, "");
  // P's select is absent: dropping its rows needs no back-end read.
  EXPECT_EQ(node.recorder->statements(),
            (Rows{"select id,s from b_src", "select id,s from a_src"}));
  EXPECT_EQ(node.localRows("P"), Rows{});
  // The record count is kept apart from the rows, so it has to fall to 0 with them.
  EXPECT_EQ(table("P")->iRecordCount.load(), 0);
  EXPECT_EQ(node.status("P"), 0);
  EXPECT_EQ(node.localRows("B"), (Rows{"1|30"}));
  // The partial table fills again on demand, with the back-end's current row.
  int32 session = node.impl->getUpdateSession();
  // The value 20 shows that the row came from the back-end; a leftover local row would still read
  // 1|1.
  EXPECT_EQ(NodeFixture::drain(node.impl->QueryByKey(session, "P", "*", "id=1")), (Rows{"1|20"}));
  node.impl->closeUpdateSession(session);
  EXPECT_EQ(node.localRows("P"), (Rows{"1|20"}));
}

TEST_F(ReloadAll, DroppingPartialRowsFailsCleanlyWithoutASession) {
  // A size that cannot be formed leaves every reload without a session.
  node.impl->m_lpConfig->m_options.iSize = 4096;
  std::string failed;
  // Without a session neither a read nor a drop can be done, so P fails along with the whole
  // tables, and the result is -14 rather than the -12 of a failed back-end read.
  EXPECT_EQ(node.impl->reloadAllTables(false, true, &failed), -14);
  EXPECT_EQ(failed, "B,P,A");
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kImplDropLocalRows, 14517, {"获取内存数据库操作句柄失败", "P", ""}}));
}

TEST(ReloadAllAnnounced, EveryTableReachesThePeers) {
  NodeFixture a;
  a.bus = std::make_shared<qvrt::InProcessBus>();
  a.backend({"CREATE TABLE a_src (id INTEGER, s INTEGER)", "INSERT INTO a_src VALUES (1, 1)",
             "CREATE TABLE p_src (id INTEGER, s INTEGER)",
             "CREATE TABLE b_src (id INTEGER, s INTEGER)"});
  const char* syncs = "<syncs><r as_group_name=\"app\" first=\"1\" last=\"2\"/></syncs>";
  ASSERT_EQ(a.start(kTables, "", syncs), 0);
  // Both nodes read one back-end and share one bus, so a change made through a is there for b to
  // read once a notice arrives.
  NodeFixture b(a);
  b.bus = a.bus;
  // AppID 2 lies within the range 1 to 2 of the syncs entry.
  b.pubXml = "<pub><AppInfo AppName=\"app\" AppID=\"2\" SvrName=\"svr\" SvrID=\"2\"/></pub>";
  ASSERT_EQ(b.start(kTables, "", syncs), 0);
  a.impl->onEvent(1, nullptr);
  b.impl->onEvent(1, nullptr);

  a.backend({"UPDATE a_src SET s=5", "INSERT INTO b_src VALUES (7, 7)"});
  std::string failed;
  EXPECT_EQ(a.impl->reloadAllTables(true, false, &failed), 0);
  EXPECT_EQ(a.localRows("A"), (Rows{"1|5"}));
  // One notice per table: the peer refreshes all three.
  EXPECT_TRUE(qvtest::eventually([&] { return b.log.withNumber(14523).size() >= 6; }));
  // Six entries are two for each of three refreshes. Waiting for the worker to go idle lets a
  // surplus refresh show up before the exact count is checked.
  ASSERT_TRUE(b.transmitWorker()->waitUntilIdle(8000));
  EXPECT_EQ(b.log.withNumber(14523).size(), 6u);
  EXPECT_EQ(b.localRows("A"), (Rows{"1|5"}));
  EXPECT_EQ(b.localRows("B"), (Rows{"7|7"}));
  a.impl->onEvent(2, nullptr);
  b.impl->onEvent(2, nullptr);
}

}  // namespace
