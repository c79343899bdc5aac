// Peers told of every refresh over the reliable transmit service: two nodes
// in this process on one in-process bus, over one SQLite back-end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "sync/rtrans_thread.h"
#include "tests/support/eventually.h"
#include "tests/support/node_fixture.h"
#include "tests/sync/sync_tables.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using peers::Rows;
using peers::tables;
using qvtest::eventually;

const char* kGlobalSyncs = "<syncs><r as_group_name=\"app\" first=\"1\" last=\"2\"/></syncs>";

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    a.bus = std::make_shared<qvrt::InProcessBus>();
    a.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 0)"});
  }
  void startBoth(const std::string& ownSyncs = "") {
    ASSERT_EQ(a.start(tables(ownSyncs), "", kGlobalSyncs), 0);
    b.bus = a.bus;
    b.pubXml = "<pub><AppInfo AppName=\"app\" AppID=\"2\" SvrName=\"svr\" SvrID=\"2\"/></pub>";
    ASSERT_EQ(b.start(tables(ownSyncs), "", kGlobalSyncs), 0);
    a.impl->onEvent(1, nullptr);
    b.impl->onEvent(1, nullptr);
  }
  NodeFixture a;
  NodeFixture b{a};
};

TEST_F(TwoNodes, WriteOnOneNodeRefreshesThePeer) {
  startBoth();
  ASSERT_EQ(a.impl->Update("W", "s=5", "id=1"), 0);
  EXPECT_EQ(a.localRows("W"), (Rows{"1|5"}));
  EXPECT_TRUE(eventually([&] { return b.localRows("W") == Rows{"1|5"}; }));
  // The peer refreshed once, with the sender's condition, and sent nothing on.
  EXPECT_TRUE(eventually([&] { return b.log.withNumber(14523).size() == 2; }));
  EXPECT_EQ(b.log.withNumber(14523)[0].values, (Rows{"缓存表[W]满足条件[id=1]的记录开始同步"}));
  // Whatever the peer sent on has reached the sender's inbox once the peer's
  // worker is idle, and has been handled once the sender's is.
  ASSERT_TRUE(b.transmitWorker()->waitUntilIdle(8000));
  ASSERT_TRUE(a.transmitWorker()->waitUntilIdle(8000));
  EXPECT_EQ(a.log.withNumber(14523).size(), 2u) << "the sender got no notice back";
}

TEST_F(TwoNodes, PeersAreToldEvenWhenTheLocalRefreshFailed) {
  startBoth();
  // The sender's refresh finds no connection for its back-end read.
  a.recorder->connectionsLeft = 1;
  EXPECT_EQ(a.impl->Update("W", "s=6", "id=1"), -1001);
  a.recorder->connectionsLeft = -1;
  EXPECT_EQ(a.status("W"), 1);
  EXPECT_TRUE(eventually([&] { return b.localRows("W") == Rows{"1|6"}; }));
}

// A peer whose back-end was down at its start-up has no local table; the
// first notice after the back-end is back loads it whole.
TEST_F(TwoNodes, NoticeLoadsATableThatThePeerCouldNotLoadAtStartUp) {
  a.backend({"INSERT INTO w_src VALUES (2, 7)"});
  b.recorder->onQuery = [](const std::string&, IR4ResultSet* set) -> IR4ResultSet* {
    set->Release();
    return nullptr;
  };
  startBoth();
  ASSERT_EQ(b.status("W"), 1);
  b.recorder->onQuery = nullptr;
  ASSERT_EQ(a.impl->Update("W", "s=5", "id=1"), 0);
  EXPECT_TRUE(eventually([&] { return b.status("W") == 0; }));
  EXPECT_EQ(b.localRows("W"), (Rows{"1|5", "2|7"}));
}

TEST_F(TwoNodes, TableOwnRangesReplaceTheGlobalOnes) {
  // The table's own list names only a node that does not exist: nothing
  // reaches the peer named by the global list.
  startBoth("<syncs><sync><r as_group_name=\"other\" first=\"9\" last=\"9\"/></sync></syncs>");
  ASSERT_EQ(a.impl->Update("W", "s=7", "id=1"), 0);
  ASSERT_TRUE(b.transmitWorker()->waitUntilIdle(8000));
  EXPECT_EQ(b.localRows("W"), (Rows{"1|0"}));
}

TEST_F(TwoNodes, MalformedNoticesAreLoggedAndDropped) {
  startBoth();
  struct Case {
    std::function<void(IESBMessage*)> build;
    std::string logged;
  } cases[] = {
      {[](IESBMessage* m) { m->GetItem(9)->SetString("app#3", 0); }, "通知对象有误"},
      {[](IESBMessage* m) { m->GetItem(9)->SetString("app#2", 0); }, "同步通知为空"},
      {[](IESBMessage* m) {
         m->GetItem(9)->SetString("app#2", 0);
         m->GetItem(8)->SetRawData("not a record set", 16);
       },
       "同步通知格式错误"},
  };
  for (const Case& c : cases) {
    b.log.clear();
    IESBMessage* message = b.esb->NewMessage();
    c.build(message);
    if (b.transmitWorker() != nullptr) {
      b.transmitWorker()->handleNotice(message);
    }
    message->Release();
    EXPECT_TRUE(b.log.contains(Entry{qvloc::kTransmitRun, 14523, {c.logged}})) << c.logged;
  }
  // A notice for a table this node does not cache.
  IPacker* packer = nullptr;
  ASSERT_EQ(a.impl->packSyncNotice("Nope", "", &packer), 0);
  IESBMessage* message = b.esb->NewMessage();
  message->GetItem(9)->SetString("app#2", 0);
  void* data = packer->PackedBuffer();
  message->GetItem(8)->SetRawData(data, packer->PackedLength());
  packer->FreePacked(data);
  packer->Release();
  b.log.clear();
  b.transmitWorker()->handleNotice(message);
  message->Release();
  EXPECT_TRUE(
      b.log.contains(Entry{qvloc::kTransmitRun, 14523, {"同步通知指定的缓存表[Nope]不存在"}}));
}

}  // namespace
