// What an operator sees of the peer synchronisation, on two nodes over the
// in-process transports in both sync modes: each table's notices, repairs,
// last refresh, hits and misses (GetTableList), the node's link, outbox and
// numbering (GetSyncStatus) and the peers it heard (GetSyncPeers), as they
// move with writes, a notice lost on the way and an outbox that waits.
#include <string>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "sync/sync_notice.h"
#include "tests/support/management_call.h"
#include "tests/sync/sync_peers.h"

namespace {

using peers::eventually;
using peers::Mode;
using peers::Rows;
using peers::sorted;
using qvtest::callFunction;
using qvtest::field;

const char* kSyncs = "<syncs><r as_group_name=\"app\" first=\"1\" last=\"2\"/></syncs>";

class Figures : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    packsOfA.inner = a.packer;
    a.packer = &packsOfA;
    a.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 0)",
               "INSERT INTO w_src VALUES (2, 0)"});
    for (int i = 0; i < 2; ++i) {
      nodes[i]->pubXml = peers::pubOf(i + 1);
      wiring.wire(*nodes[i]);
      ASSERT_EQ(nodes[i]->start(peers::tables(""), peers::argsOf(GetParam()), kSyncs), 0);
    }
    for (NodeFixture* node : nodes) start(*node);
  }
  void start(NodeFixture& node) {
    node.impl->onEvent(1, nullptr);
    if (GetParam() == Mode::kCentre) {
      ASSERT_TRUE(eventually([&] { return node.centreWorker()->status() == 4; }));
    }
  }
  bool settle() { return wiring.settle({&a, &b}, GetParam()); }
  // A figure of table W, or of the node's synchronisation.
  static std::string ofW(NodeFixture& node, const char* name) {
    return field(callFunction(node, 1), name);
  }
  static std::string sync(NodeFixture& node, const char* name) {
    return field(callFunction(node, 8), name);
  }
  // Takes the next notice for b off its transport while b's worker is
  // stopped: a notice lost on the way.
  bool loseOneForB() {
    IESBMessage* message = nullptr;
    eventually([&] {
      message = GetParam() == Mode::kReliable ? b.rtransmit->Receive(qvid::kMdb)
                                              : b.centreWorker()->takeQueued(100);
      return message != nullptr;
    });
    if (message != nullptr) message->Release();
    return message != nullptr;
  }

  peers::Wiring wiring{peers::Wire::kInProcess};
  peers::RefusingPacks packsOfA;  // a's packer service
  NodeFixture a;
  NodeFixture b{a};
  NodeFixture* nodes[2] = {&a, &b};
};

TEST_P(Figures, EachTableAndTheNodeShowWhatTheirNoticesDid) {
  EXPECT_EQ(sync(b, "link_state"), "正常工作");
  EXPECT_EQ(sync(b, "sync_mode"), GetParam() == Mode::kCentre ? "消息中心" : "可靠传送");
  EXPECT_EQ(sync(b, "peers"), "0");
  EXPECT_TRUE(callFunction(b, 9).rows.empty());
  const std::string loaded = ofW(b, "last_refresh");
  EXPECT_FALSE(loaded.empty()) << "the start-up load";

  ASSERT_EQ(a.impl->Update("W", "s=5", "id=1"), 0);
  ASSERT_TRUE(eventually([&] { return sorted(b.localRows("W")) == Rows{"1|5", "2|0"}; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(ofW(b, "notices_received"), "1");
  EXPECT_EQ(ofW(b, "notices_applied"), "1");
  EXPECT_EQ(ofW(a, "notices_received"), "0") << "a node's own notice is not counted";
  EXPECT_GE(ofW(b, "last_refresh"), loaded);
  EXPECT_EQ(sync(b, "new_senders"), "1");
  qvtest::Reply heard = callFunction(b, 9);
  ASSERT_EQ(heard.rows.size(), 1u);
  EXPECT_EQ(field(heard, "peer"), "app#1_svr#2");
  EXPECT_EQ(field(heard, "run"), a.runId());
  EXPECT_EQ(field(heard, "last_seq"), "1");
  EXPECT_LT(std::stol(field(heard, "heard_ms_ago")), 30000);

  // A notice lost on the way: the next one shows the gap, and the repair
  // reads W again.
  b.impl->onEvent(2, nullptr);
  ASSERT_EQ(a.impl->Update("W", "s=6", "id=1"), 0);
  ASSERT_TRUE(loseOneForB());
  ASSERT_EQ(a.impl->Update("W", "s=7", "id=2"), 0);
  start(b);
  EXPECT_TRUE(eventually([&] { return sorted(b.localRows("W")) == Rows{"1|6", "2|7"}; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(sync(b, "seq_gaps"), "1");
  EXPECT_EQ(sync(b, "notice_repairs"), "1");
  EXPECT_EQ(ofW(b, "gap_repairs"), "1");
  EXPECT_EQ(ofW(b, "notices_received"), "2") << "the lost one never came";
  EXPECT_EQ(ofW(b, "notices_applied"), "1") << "the repair covered the one after the gap";
  EXPECT_EQ(field(callFunction(b, 9), "last_seq"), "3");

  // b's answers: from its copy, counted as hits.
  const int32 session = b.impl->getUpdateSession();
  IR4ResultSet* set = b.impl->Query(session, "W", "*", "id=1");
  ASSERT_NE(set, nullptr);
  set->Release();
  b.impl->closeUpdateSession(session);
  EXPECT_EQ(ofW(b, "hits"), "1");
  EXPECT_EQ(ofW(b, "misses"), "0");
}

TEST_P(Figures, TheOutboxShowsWhatWaitsAndHowLong) {
  // With a's worker stopped, a notice that cannot be packed waits.
  a.impl->onEvent(2, nullptr);
  packsOfA.refuse = true;
  ASSERT_EQ(a.impl->Update("W", "s=8", "id=2"), 0);
  packsOfA.refuse = false;
  EXPECT_EQ(sync(a, "outbox_msgs"), "1");
  EXPECT_EQ(sync(a, "lost_sync_msg"), "1");
  EXPECT_TRUE(eventually([&] { return std::stol(sync(a, "outbox_oldest_ms")) >= 20; }));
  if (GetParam() == Mode::kReliable) {
    EXPECT_EQ(sync(a, "link_state"), "发送受阻");
  }

  start(a);
  EXPECT_TRUE(eventually([&] { return sorted(b.localRows("W")) == Rows{"1|0", "2|8"}; }));
  EXPECT_EQ(sync(a, "outbox_msgs"), "0");
  EXPECT_EQ(sync(a, "outbox_oldest_ms"), "0");
  EXPECT_EQ(sync(a, "link_state"), "正常工作");
  ASSERT_TRUE(settle());
  EXPECT_EQ(sync(b, "seq_gaps"), "0") << "numbered as sent";
}

INSTANTIATE_TEST_SUITE_P(Modes, Figures, ::testing::Values(Mode::kReliable, Mode::kCentre),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return mode.param == Mode::kCentre ? "Centre" : "Reliable";
                         });

}  // namespace
