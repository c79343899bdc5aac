// Peer nodes over real NATS servers that go away and come back: down at
// start, restarted mid-run, a node that is not running while messages are
// sent to it, refused credentials, and a cluster of three that loses a
// server.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "tests/sync/sync_peers.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using peers::eventually;
using peers::Mode;
using peers::Rows;
using peers::sorted;
using peers::Wire;

// Every node started here gets the same tables: the tests expect W to hold all its rows from the
// start and P only rows that were asked for.
const char* const kTables = peers::kWholeAndPartial;
const char* const kGlobalSyncs = peers::kThreeNodes;

// Says that the connection to the message centre was interrupted, that notices may have been
// missed and that all cached tables are reloaded. repaired() compares it whole, so the worker must
// log exactly this text.
const char* kRepairText = "与消息中心的连接中断过，可能漏收同步通知，本地重新加载全部缓存表";

// Runs up to three nodes against real servers and judges them from outside, by their local rows,
// their logs and their links. SetUp only fills the back-end through a; each test calls start()
// itself, because several need a server stopped before a node first connects.
class NatsPeers : public ::testing::Test {
 protected:
  explicit NatsPeers(int serverCount = 1) : servers(serverCount) {}
  void SetUp() override {
    ASSERT_TRUE(servers.ok()) << servers.error();
    a.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 0)",
               "INSERT INTO w_src VALUES (2, 0)", "CREATE TABLE p_src (id INTEGER, s INTEGER)",
               "INSERT INTO p_src VALUES (1, 0)"});
  }
  // Node i (0-based) as app#(i+1), on its own connection.
  void start(int i, Mode mode, qvrt::NatsSettings settings) {
    // The publication text and the transport must be in place before node.start(); event 1 then
    // sets the worker going.
    NodeFixture& node = *nodes[i];
    node.pubXml = peers::pubOf(i + 1);
    wiring.wire(node, settings);
    ASSERT_EQ(node.start(kTables, peers::argsOf(mode), kGlobalSyncs), 0);
    node.impl->onEvent(1, nullptr);
  }
  void start(int i, Mode mode) { start(i, mode, servers.settings()); }
  // The null check lets a test poll a node that has no centre worker.
  static bool working(NodeFixture& node) {
    return node.centreWorker() != nullptr && node.centreWorker()->status() == 4;
  }
  // Rows read "id|s" and are sorted first, so the order in which the local table returns them does
  // not matter.
  static bool shows(NodeFixture& node, const Rows& rows) {
    return sorted(node.localRows("W")) == rows;
  }
  // Entries match only when location, number and the whole text agree, so `where` must be spelt as
  // in the Update that caused the notice: "id=1" does not match "id = 1".
  static bool refreshedFor(NodeFixture& node, const std::string& where) {
    return node.log.contains(Entry{
        qvloc::kImplUpdateLocalTable, 14523, {"缓存表[W]满足条件[" + where + "]的记录开始同步"}});
  }
  // Both entries are required, the reason (14515) and the one naming the tables (14514). The empty
  // third value counts too: the log drops null values but keeps empty ones.
  static bool repaired(NodeFixture& node) {
    return node.log.contains(Entry{qvloc::kCentreRun, 14515, {kRepairText, "all tables", ""}}) &&
           node.log.contains(Entry{qvloc::kCentreRun, 14514, {"all tables"}});
  }

  // Declared first and so destroyed last: the nodes go before the wiring, and the wiring before
  // the servers.
  qvtest::NatsServers servers;
  peers::Wiring wiring{Wire::kNats};
  NodeFixture a;
  NodeFixture b{a};
  NodeFixture c{a};
  NodeFixture* nodes[3] = {&a, &b, &c};
};

TEST_F(NatsPeers, AWorkerStartedWithoutServerRetriesAndWorksOnceOneIsUp) {
  ASSERT_TRUE(servers.stop());
  auto startedAt = std::chrono::steady_clock::now();
  start(0, Mode::kCentre);
  start(1, Mode::kCentre);
  // The first attempt before the tables load, the next when the worker
  // starts, the one after 1.1 s later; each one logged.
  auto failures = [](NodeFixture& node, const char* what) {
    // Counts only failures of the operation `what` that say the server was not reachable, so that
    // another kind of refusal cannot pass for an outage.
    size_t count = 0;
    for (const Entry& entry : node.log.at(qvloc::kCentreInitSubAndPub)) {
      if (entry.number == 14515 && entry.values.size() == 2 && entry.values[0] == what &&
          entry.values[1].find("not reachable") != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] {
    return failures(a, "Failed to NewSubscribe.") >= 3 &&
           failures(b, "Failed to NewSubscribe.") >= 3;
  }));
  // Three failures include one full retry pause of 1.1 s, so less than 1 s would mean the worker
  // retries without waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, std::chrono::milliseconds(1000));
  EXPECT_GE(failures(a, "Failed to NewPublish."), 3u);
  EXPECT_FALSE(working(a));
  EXPECT_EQ(a.impl->Update("W", "s=1", "id=1"), 0) << "writes go on without the centre";

  ASSERT_TRUE(servers.restart());
  ASSERT_TRUE(eventually([&] { return working(a) && working(b); }));
  // Notices of the time without the centre were missed: the tables are
  // read again.
  EXPECT_TRUE(eventually([&] { return repaired(a) && repaired(b); }));
  EXPECT_TRUE(shows(b, {"1|1", "2|0"}));
  // A write made after the repair shows that notices flow again: row 2 goes from 0 to 2 on b.
  ASSERT_EQ(a.impl->Update("W", "s=2", "id=2"), 0);
  EXPECT_TRUE(eventually([&] { return shows(b, {"1|1", "2|2"}); }));
}

TEST_F(NatsPeers, AfterTheServerComesBackNodesReloadAndDeliveryResumes) {
  for (int i = 0; i < 3; ++i) start(i, Mode::kCentre);
  for (NodeFixture* node : nodes) ASSERT_TRUE(eventually([&] { return working(*node); }));
  // c holds a row of the partial table, which the repair drops.
  int32 session = c.impl->getUpdateSession();
  // Reading by key brings row 1 of P into c's copy. Without it, finding P empty after the repair
  // would prove nothing.
  NodeFixture::drain(c.impl->QueryByKey(session, "P", "*", "id=1"));
  c.impl->closeUpdateSession(session);
  ASSERT_EQ(c.localRows("P"), (Rows{"1|0"}));

  ASSERT_TRUE(servers.stop());
  // Each link must have noticed the loss before anything changes, or a notice might still get
  // through.
  for (auto& link : wiring.links) ASSERT_TRUE(eventually([&] { return !link->connected(); }));
  // Changes whose notices nobody can receive now.
  a.backend({"UPDATE w_src SET s=9 WHERE id=2", "UPDATE p_src SET s=9 WHERE id=1"});
  // Only this write goes through a node. Row 2 was set to 9 straight in the back-end, so "2|9" can
  // appear only where W is read again, on a as well.
  EXPECT_EQ(a.impl->Update("W", "s=3", "id=1"), 0);

  ASSERT_TRUE(servers.restart());
  for (NodeFixture* node : nodes) {
    EXPECT_TRUE(eventually([&] { return repaired(*node); })) << node->appKey();
    EXPECT_TRUE(eventually([&] { return shows(*node, {"1|3", "2|9"}); })) << node->appKey();
  }
  EXPECT_EQ(c.localRows("P"), Rows{}) << "the partial table fills on demand again";
  // One outage must cause one repair, not one for each attempt to reconnect.
  EXPECT_EQ(c.centreWorker()->repairs(), 1);
  ASSERT_EQ(b.impl->Update("W", "s=4", "id=1"), 0);
  for (NodeFixture* node : {&a, &c}) {
    EXPECT_TRUE(eventually([&] { return shows(*node, {"1|4", "2|9"}); }));
  }
}

TEST_F(NatsPeers, ReliableTransmitHoldsNoticesThroughAnOutageAndForNodesNotRunning) {
  start(0, Mode::kReliable);
  start(1, Mode::kReliable);
  // app#3 has never run: its notices wait in the stream.
  ASSERT_EQ(a.impl->Update("W", "s=5", "id=1"), 0);
  EXPECT_TRUE(eventually([&] { return refreshedFor(b, "id=1"); }));

  ASSERT_TRUE(servers.stop());
  for (auto& link : wiring.links) ASSERT_TRUE(eventually([&] { return !link->connected(); }));
  // Sent while no server is there: held, not refused.
  ASSERT_EQ(a.impl->Update("W", "s=6", "id=2"), 0);
  EXPECT_TRUE(a.log.withNumber(14518).empty());
  ASSERT_TRUE(servers.restart());
  EXPECT_TRUE(eventually([&] { return refreshedFor(b, "id=2"); }));

  start(2, Mode::kReliable);
  // c loads W with the current values when it starts, so its rows would look right even without
  // the notices. The log shows that both waiting notices arrived.
  EXPECT_TRUE(eventually([&] { return refreshedFor(c, "id=1") && refreshedFor(c, "id=2"); }));
  // b stops; what is sent meanwhile reaches it when it is back.
  b.stop();
  ASSERT_EQ(c.impl->Update("W", "s=7", "id=1"), 0);
  EXPECT_TRUE(eventually([&] { return refreshedFor(a, "id=1"); }));
  // b already logged a refresh for "id=1" at the beginning; left in place, that entry would
  // satisfy the check below at once.
  b.log.clear();
  start(1, Mode::kReliable);
  EXPECT_TRUE(eventually([&] { return refreshedFor(b, "id=1"); }));
  EXPECT_TRUE(shows(b, {"1|7", "2|6"}));
}

TEST_F(NatsPeers, ACentreRefusingTheNodeIsLoggedAndRetriedWithoutShowingThePassword) {
  qvrt::NatsSettings wrongPassword = servers.settings();
  wrongPassword.password = "not-the-password";
  qvrt::NatsSettings noAuthority = servers.settings();
  // Without the CA file b cannot verify the server's certificate, so it fails at the TLS step,
  // while a gets as far as the password.
  noAuthority.caFile.clear();
  start(0, Mode::kCentre, wrongPassword);
  start(1, Mode::kCentre, noAuthority);
  auto refusedFor = [](NodeFixture& node, const char* reason) {
    for (const Entry& entry : node.log.at(qvloc::kCentreInitSubAndPub)) {
      if (entry.values.size() == 2 && entry.values[0] == "Failed to NewSubscribe." &&
          entry.values[1].find(reason) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // The first letter is left out so that both "Authorization" and "authorization" match.
  EXPECT_TRUE(eventually([&] { return refusedFor(a, "uthoriz"); }));
  EXPECT_TRUE(eventually([&] { return refusedFor(b, "SSL"); }));
  EXPECT_FALSE(working(a));
  EXPECT_FALSE(working(b));
  std::string password = servers.settings().password;
  for (NodeFixture* node : {&a, &b}) {
    for (const Entry& entry : node->log.entries()) {
      for (const std::string& value : entry.values) {
        EXPECT_EQ(value.find(password), std::string::npos) << entry;
      }
    }
  }
}

// Adds the mode as a parameter through WithParamInterface, since NatsPeers already derives from
// Test and TestWithParam would bring in a second Test base.
class NatsCluster : public NatsPeers, public ::testing::WithParamInterface<Mode> {
 protected:
  NatsCluster() : NatsPeers(3) {}
  // Node i connects to server i+1 first and knows the other two.
  qvrt::NatsSettings settingsFor(int i) {
    qvrt::NatsSettings settings = servers.settings();
    // For i = 1 the list 1, 2, 3 becomes 2, 3, 1. With randomize off the client keeps this order,
    // so a test knows which server to stop to hit a given node.
    std::rotate(settings.servers.begin(), settings.servers.begin() + i, settings.servers.end());
    settings.randomize = false;
    return settings;
  }
};

TEST_P(NatsCluster, WritesReachEveryNodeWhileAServerIsAwayAndAfterItRejoins) {
  for (int i = 0; i < 3; ++i) start(i, GetParam(), settingsFor(i));
  if (GetParam() == Mode::kCentre) {
    for (NodeFixture* node : nodes) ASSERT_TRUE(eventually([&] { return working(*node); }));
  }
  const int kWait = 30000;
  ASSERT_EQ(a.impl->Update("W", "s=1", "id=1"), 0);
  for (NodeFixture* node : {&b, &c}) {
    ASSERT_TRUE(eventually([&] { return shows(*node, {"1|1", "2|0"}); }, kWait));
  }

  // b's server goes away: b moves to another one.
  ASSERT_TRUE(servers.stop(2));
  // Link 1 is b's, as nodes are wired in the order they start. The reconnection count is polled
  // because connected() may still be true from before the stop was noticed.
  ASSERT_TRUE(eventually([&] { return wiring.links[1]->reconnections() >= 1; }, kWait));
  ASSERT_TRUE(wiring.links[1]->connected());
  ASSERT_EQ(a.impl->Update("W", "s=2", "id=1"), 0);
  // b writes as well, to show that it can send over its new server and not only receive.
  ASSERT_EQ(b.impl->Update("W", "s=2", "id=2"), 0);
  for (NodeFixture* node : nodes) {
    EXPECT_TRUE(eventually([&] { return shows(*node, {"1|2", "2|2"}); }, kWait)) << node->appKey();
  }

  ASSERT_TRUE(servers.restart(2));
  ASSERT_TRUE(servers.running(2));
  ASSERT_EQ(c.impl->Update("W", "s=3", "id=1"), 0);
  for (NodeFixture* node : {&a, &b}) {
    EXPECT_TRUE(eventually([&] { return shows(*node, {"1|3", "2|2"}); }, kWait)) << node->appKey();
  }
}

TEST_P(NatsCluster, AWriterCutOffAtStartHasItsNoticesSentOnceItsServerIsBack) {
  const int kWait = 30000;
  // a knows server 1 only, which is down; b and c are on the other two.
  ASSERT_TRUE(servers.stop(1));
  qvrt::NatsSettings alone = servers.settings();
  // With a single address a has nowhere to move to, so its notices must wait until server 1
  // returns.
  alone.servers = {alone.servers[0]};
  start(0, GetParam(), alone);
  for (int i = 1; i < 3; ++i) start(i, GetParam(), settingsFor(i));
  if (GetParam() == Mode::kCentre) {
    for (NodeFixture* node : {&b, &c}) {
      ASSERT_TRUE(eventually([&] { return working(*node); }, kWait));
    }
  }
  ASSERT_EQ(a.impl->Update("W", "s=1", "id=1"), 0);
  ASSERT_EQ(a.impl->Update("W", "s=2", "id=2"), 0);
  // b loaded W before the two writes and has heard nothing since, so it still shows the old
  // values.
  EXPECT_TRUE(shows(b, {"1|0", "2|0"}));

  ASSERT_TRUE(servers.restart(1));
  for (NodeFixture* node : {&b, &c}) {
    EXPECT_TRUE(eventually([&] { return shows(*node, {"1|1", "2|2"}); }, kWait)) << node->appKey();
    // Told by a's notices, not by a repair of their own.
    EXPECT_EQ(node->figures().repairs, 0);
    // Only centre mode is sure to have a centre worker to ask.
    if (GetParam() == Mode::kCentre) {
      EXPECT_EQ(node->centreWorker()->repairs(), 0);
    }
  }
  // Polled, because b and c may show the rows before a has counted its last notice as sent.
  EXPECT_TRUE(eventually([&] { return a.figures().waiting == 0; }, kWait));
}

INSTANTIATE_TEST_SUITE_P(Modes, NatsCluster, ::testing::Values(Mode::kReliable, Mode::kCentre),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           // Becomes the end of the test's name, so a failure shows which mode it
                           // ran in.
                           return mode.param == Mode::kReliable ? "Reliable" : "Centre";
                         });

}  // namespace
