// Three peer nodes in this process, over one SQLite back-end, in both sync
// modes: over the in-process transports, and with each node on its own
// connection to a private NATS server (TLS and a password on).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "platform/runtime/esb/esb_factory.h"
#include "sync/rtrans_thread.h"
#include "sync/sync_notice.h"
#include "tests/sync/sync_peers.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using peers::BytesView;
using peers::clientOf;
using peers::eventually;
using peers::Mode;
using peers::RefusingPacks;
using peers::Rows;
using peers::sorted;
using peers::tables;
using peers::Wire;

// Checks what one node's write does to two peers, with the same tests run for both sync modes and
// both transports. Each test starts the nodes over a shared SQLite back-end, writes through Update
// or injects a notice by hand, then polls the peers' local rows, logs and counters. Where nothing
// may happen, the tests first let the traffic settle or wait for the expected log entries, since
// an absence cannot be polled for. The status tests use the message-centre mode alone.
const char* kGlobalSyncs = "<syncs><r as_group_name=\"app\" first=\"1\" last=\"3\"/></syncs>";

// "id in (1, 100000, 100001, ...)": a condition of at least `bytes` bytes
// that selects the row with id 1 only.
std::string longCondition(size_t bytes) {
  std::string text = "id in (1";
  for (int key = 100000; text.size() < bytes; ++key) text += ", " + std::to_string(key);
  return text + ")";
}

// One combination of sync mode and transport; the name becomes the last part of the test's name.
struct Flavour {
  Mode mode;
  Wire wire;
  const char* name;
};

class Peers : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    // Servers are started for the NATS flavours only, so the in-process ones run without them. The
    // pointer stays empty there, which is what settings() tests.
    if (GetParam().wire == Wire::kNats) {
      servers = std::make_unique<qvtest::NatsServers>();
      ASSERT_TRUE(servers->ok()) << servers->error();
    }
    a.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 0)",
               "INSERT INTO w_src VALUES (2, 0)"});
  }
  Mode mode() const { return GetParam().mode; }
  // An in-process run has no server to ask and hands default settings to the wiring.
  qvrt::NatsSettings settings() const {
    return servers ? servers->settings() : qvrt::NatsSettings{};
  }

  // Starts the three nodes app#1..3, each caching W and the tables of
  // `moreTables`; returns once every worker works.
  void startAll(const std::string& ownSyncs = "", const std::string& moreTables = "") {
    for (int i = 0; i < 3; ++i) {
      nodes[i]->pubXml = peers::pubOf(i + 1);
      wiring.wire(*nodes[i], settings());
      ASSERT_EQ(nodes[i]->start(tables(ownSyncs) + moreTables, peers::argsOf(mode()), kGlobalSyncs),
                0);
    }
    for (NodeFixture* node : nodes) node->impl->onEvent(1, nullptr);
    if (mode() == Mode::kCentre) {
      for (NodeFixture* node : nodes) {
        ASSERT_TRUE(eventually([&] { return node->centreWorker()->status() == 4; }));
      }
    }
  }
  // The body of the next notice waiting for b, whose worker is stopped,
  // taken off b's transport: a notice lost on the way. "" when none came.
  std::string takeFromB() {
    IESBMessage* message = nullptr;
    eventually([&] {
      message = mode() == Mode::kReliable ? b.rtransmit->Receive(qvid::kMdb)
                                          : b.centreWorker()->takeQueued(100);
      return message != nullptr;
    });
    if (message == nullptr) return "";
    int32 length = 0;
    const void* data = message->GetItem(qvsync::kItemBody)->GetRawData(&length, 0);
    std::string body(static_cast<const char*>(data), static_cast<size_t>(length));
    message->Release();
    return body;
  }
  // Hands b a notice with `body` as its transport would.
  void giveToB(const std::string& body) {
    IESBMessage* message = b.esb->NewMessage();
    message->GetItem(qvsync::kItemBody)->SetRawData(body.data(), static_cast<int32>(body.size()));
    if (mode() == Mode::kReliable) {
      message->GetItem(qvsync::kItemDestination)->SetString("app#2", qvsync::kIndexKey);
      ASSERT_EQ(a.rtransmit->AddToSendQueue(message, qvid::kMdb, 120), 0);
    } else {
      // As the centre delivers it: the message's bytes.
      int32 length = 0;
      void* bytes = message->GetBuffer(&length);
      ASSERT_NE(bytes, nullptr);
      b.centreWorker()->OnRecvSyncMsg(bytes, length);
      message->FreeBuffer(bytes);
      message->Release();
    }
  }
  void working(NodeFixture& node) {
    if (mode() == Mode::kCentre) {
      ASSERT_TRUE(eventually([&] { return node.centreWorker()->status() == 4; }));
    }
  }
  // The log entries of the refreshes a node ran (start and success of each).
  static size_t refreshes(NodeFixture& node) {
    return node.log.at(qvloc::kImplUpdateLocalTable).size();
  }

  std::unique_ptr<qvtest::NatsServers> servers;
  peers::Wiring wiring{GetParam().wire};
  RefusingPacks packsOfA;  // a's packer service once a test wraps it
  NodeFixture a;
  NodeFixture b{a};
  NodeFixture c{a};
  NodeFixture* nodes[3] = {&a, &b, &c};
};

TEST_P(Peers, AWriteRefreshesTheSameRowsOnTheOtherTwoAndNotOnItsSender) {
  startAll();
  ASSERT_EQ(a.impl->Update("W", "s=5", "id=1"), 0);
  EXPECT_EQ(sorted(a.localRows("W")), (Rows{"1|5", "2|0"}));
  for (NodeFixture* peer : {&b, &c}) {
    EXPECT_TRUE(eventually([&] { return sorted(peer->localRows("W")) == Rows{"1|5", "2|0"}; }));
    // One refresh, of the sender's condition: start and success.
    ASSERT_TRUE(eventually([&] { return refreshes(*peer) == 2; }));
    EXPECT_EQ(peer->log.at(qvloc::kImplUpdateLocalTable)[0].values,
              (Rows{"缓存表[W]满足条件[id=1]的记录开始同步"}));
  }
  if (mode() == Mode::kCentre) {
    // The sender's own notice comes back through its subscription and is
    // dropped without a word.
    EXPECT_TRUE(eventually([&] { return peers::statusOf(a).dealMsgs >= 1; }));
  }
  // Twice: a notice a peer sent on while handling the first is covered too.
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  EXPECT_EQ(refreshes(a), 2u) << "the sender refreshed once, for its own write";
  EXPECT_TRUE(a.log.at(qvloc::kCentreProcessSyncMsg).empty());
  EXPECT_TRUE(a.log.at(qvloc::kTransmitRun).empty()) << "no notice addressed to itself";
  EXPECT_EQ(refreshes(b), 2u) << "a received notice is not sent on";
}

TEST_P(Peers, ATableOwnRangesReplaceTheGlobalOnesInReliableTransmitOnly) {
  // The table's own list names only app#3.
  startAll("<syncs><sync><r as_group_name=\"app\" first=\"3\" last=\"3\"/></sync></syncs>");
  // With the global ranges app#1 to app#3 b would be told as well; the table's own list replaces
  // them and leaves only c.
  ASSERT_EQ(a.impl->Update("W", "s=7", "id=2"), 0);
  EXPECT_TRUE(eventually([&] { return sorted(c.localRows("W")) == Rows{"1|0", "2|7"}; }));
  if (mode() == Mode::kReliable) {
    // b is expected to do nothing, so the traffic has to come to rest before its rows and log mean
    // anything.
    ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
    // b keeps 2|0 although the shared back-end already holds 7, because no notice told it to read
    // the row again.
    EXPECT_EQ(sorted(b.localRows("W")), (Rows{"1|0", "2|0"}));
    EXPECT_EQ(refreshes(b), 0u);
  } else {
    // The message centre tells every subscriber; ranges do not apply.
    EXPECT_TRUE(eventually([&] { return sorted(b.localRows("W")) == Rows{"1|0", "2|7"}; }));
  }
}

TEST_P(Peers, AChangeOfALongConditionReachesThePeersWithTheWholeCondition) {
  startAll();
  // Far wider than a notice field used to be.
  const std::string condition = longCondition(4096);
  ASSERT_EQ(a.impl->Update("W", "s=4", condition.c_str()), 0);
  for (NodeFixture* peer : {&b, &c}) {
    EXPECT_TRUE(eventually([&] { return sorted(peer->localRows("W")) == Rows{"1|4", "2|0"}; }));
    ASSERT_TRUE(eventually([&] { return refreshes(*peer) == 2; }));
    EXPECT_EQ(peer->log.at(qvloc::kImplUpdateLocalTable)[0].values,
              (Rows{"缓存表[W]满足条件[" + condition + "]的记录开始同步"}));
  }
  EXPECT_EQ(a.figures().lost, 0);
}

TEST_P(Peers, AConditionBeyondANoticeIsAnnouncedForEveryRowAndPartialTablesLetGoOfTheirs) {
  startAll("",
           "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,s</select>"
           "<from>w_src</from></statement><indexs><index name=\"id\" type=\"2\"/></indexs></t>");
  int32 session = b.impl->getUpdateSession();
  ASSERT_GE(session, 0);
  NodeFixture::drain(b.impl->QueryByKey(session, "P", "*", "id=1"));
  ASSERT_EQ(b.localRows("P"), (Rows{"1|0"}));
  a.backend({"UPDATE w_src SET s = 3"});
  // Never run anywhere: only the notice is of interest.
  const std::string condition = longCondition(qvsync::kMaxNoticeCondition + 1);
  for (const char* table : {"W", "P"}) {
    a.impl->announceChange(a.table(table), condition.c_str());
  }
  for (NodeFixture* peer : {&b, &c}) {
    EXPECT_TRUE(eventually([&] { return sorted(peer->localRows("W")) == Rows{"1|3", "2|3"}; }));
    EXPECT_EQ(peer->log.at(qvloc::kImplUpdateLocalTable)[0].values,
              (Rows{"缓存表[W]满足条件[]的记录开始同步"}));
  }
  // The partial table is not loaded whole: its rows go, and come back as
  // they are asked for.
  EXPECT_TRUE(eventually([&] { return b.localRows("P").empty(); }));
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  EXPECT_TRUE(c.localRows("P").empty());
  EXPECT_EQ(NodeFixture::drain(b.impl->QueryByKey(session, "P", "*", "id=1")), (Rows{"1|3"}));
  b.impl->closeUpdateSession(session);
  EXPECT_EQ(a.figures().lost, 0);
}

TEST_P(Peers, ANoticeThatCannotBeSentIsLoggedWithItsTableAndCounted) {
  packsOfA.inner = a.packer;
  a.packer = &packsOfA;
  startAll();
  packsOfA.refuse = true;
  ASSERT_EQ(a.impl->Update("W", "s=8", "id=2"), 0) << "the write itself stands";
  ASSERT_EQ(a.impl->RefreshLocal("W", "id=1"), 0);
  packsOfA.refuse = false;
  const Entry first =
      mode() == Mode::kReliable
          ? Entry{qvloc::kImplAnnounceChange, 14518, {"GetPacker为NULL", "W", "id=2"}}
          : Entry{qvloc::kCentreSendSyncMsg, 14515, {"GetPacker为NULL", "W", "id=2"}};
  EXPECT_TRUE(a.log.contains(first));
  // Over the reliable transmit each destination's notice is one of its own.
  const int32 lost = mode() == Mode::kReliable ? 4 : 2;
  EXPECT_EQ(a.figures().lost, lost);
  EXPECT_EQ(a.figures().waiting, static_cast<size_t>(lost)) << "held, not dropped";
  if (mode() == Mode::kCentre) {
    EXPECT_EQ(peers::statusOf(a).lostSyncMsg, 2);
    EXPECT_EQ(peers::statusOf(a).outboxMsgs, 2);
  }
  // Once notices can be packed again the held ones go out first, and none
  // more is lost.
  ASSERT_EQ(a.impl->Update("W", "s=9", "id=1"), 0);
  for (NodeFixture* peer : {&b, &c}) {
    EXPECT_TRUE(eventually([&] { return sorted(peer->localRows("W")) == Rows{"1|9", "2|8"}; }));
  }
  EXPECT_EQ(a.figures().lost, lost);
  EXPECT_EQ(a.figures().waiting, 0u);
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  EXPECT_EQ(b.figures().gaps, 0) << "numbered only as sent";
}

TEST_P(Peers, ANoticeLostOnTheWayIsFoundByItsNumberAndRepaired) {
  startAll();
  // b has heard of a: a notice of a later number tells what went missing.
  ASSERT_EQ(a.impl->Update("W", "s=1", "id=2"), 0);
  ASSERT_TRUE(eventually([&] { return sorted(b.localRows("W")) == Rows{"1|0", "2|1"}; }));
  b.impl->onEvent(2, nullptr);
  ASSERT_EQ(a.impl->Update("W", "s=5", "id=1"), 0);
  ASSERT_FALSE(takeFromB().empty());
  ASSERT_EQ(a.impl->Update("W", "s=6", "id=2"), 0);
  b.impl->onEvent(1, nullptr);
  EXPECT_TRUE(eventually([&] { return sorted(b.localRows("W")) == Rows{"1|5", "2|6"}; }));
  EXPECT_TRUE(eventually([&] { return b.figures().repairs == 1; }));
  EXPECT_EQ(b.figures().gaps, 1);
  const char* location =
      mode() == Mode::kReliable ? qvloc::kTransmitRun : qvloc::kCentreProcessSyncMsg;
  bool logged = false;
  for (const Entry& entry : b.log.at(location)) {
    logged = logged || (entry.values.size() == 3 && entry.values[1] == "app#1_svr#2" &&
                        entry.values[0].find("序号不连续") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  if (mode() == Mode::kCentre) {
    EXPECT_EQ(peers::statusOf(b).seqGaps, 1);
  }
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  EXPECT_EQ(sorted(c.localRows("W")), (Rows{"1|5", "2|6"}));
  EXPECT_EQ(c.figures().gaps, 0);
  EXPECT_EQ(c.figures().repairs, 0);
}

TEST_P(Peers, AReplayedNoticeIsAppliedOnce) {
  startAll();
  b.impl->onEvent(2, nullptr);
  ASSERT_EQ(a.impl->Update("W", "s=5", "id=1"), 0);
  const std::string body = takeFromB();
  ASSERT_FALSE(body.empty());
  giveToB(body);
  giveToB(body);
  b.impl->onEvent(1, nullptr);
  working(b);
  EXPECT_TRUE(eventually([&] { return sorted(b.localRows("W")) == Rows{"1|5", "2|0"}; }));
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  EXPECT_EQ(refreshes(b), 2u) << "one refresh";
  EXPECT_EQ(b.figures().duplicates, 1);
  EXPECT_EQ(b.figures().gaps, 0);
  EXPECT_EQ(b.figures().repairs, 0);
  if (mode() == Mode::kCentre) {
    EXPECT_EQ(peers::statusOf(b).seqDuplicates, 1);
  }
}

// What a node's last run still held or had on the way when it ended is
// lost with it; its new run tells the peers that it restarted, and they
// read again what its notices concern.
TEST_P(Peers, ANodeThatRestartsIsHeardAsANewRunAndWhatItsLastRunMayHaveLostIsRead) {
  startAll();
  ASSERT_EQ(b.impl->Update("W", "s=1", "id=1"), 0);
  for (NodeFixture* peer : {&a, &c}) {
    ASSERT_TRUE(eventually([&] { return sorted(peer->localRows("W")) == Rows{"1|1", "2|0"}; }));
  }
  const std::string firstRun = b.runId();
  // A write of b's whose notice died with it.
  b.backend({"UPDATE w_src SET s = 4 WHERE id = 1"});
  b.stop();
  wiring.wire(b, settings());
  ASSERT_EQ(b.start(tables(""), peers::argsOf(mode()), kGlobalSyncs), 0);
  b.impl->onEvent(1, nullptr);
  working(b);
  EXPECT_NE(b.runId(), firstRun);
  ASSERT_EQ(b.impl->Update("W", "s=2", "id=2"), 0);
  for (NodeFixture* peer : {&a, &c}) {
    EXPECT_TRUE(eventually([&] {
      return sorted(peer->localRows("W")) == Rows{"1|4", "2|2"};
    })) << peer->appKey();
  }
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  for (NodeFixture* peer : {&a, &c}) {
    EXPECT_EQ(peer->figures().gaps, 0) << "a run from its first number";
    EXPECT_EQ(peer->figures().repairs, 1) << peer->appKey();
    EXPECT_EQ(peer->table("W")->activity.gapRepairs.load(), 1);
    EXPECT_EQ(peer->figures().newIdentities, 2) << "b's two runs";
  }
  EXPECT_EQ(b.figures().repairs, 0) << "b heard nothing of the others yet";
}

// A node that starts while a peer numbers its notices hears the peer's run
// from its middle. What came before was sent before this node's load or
// lost after it: not knowing which, it reads again what the notices concern.
TEST_P(Peers, ANodeThatFirstHearsAPeerFromTheMiddleOfItsRunReadsWhatItMayHaveMissed) {
  startAll();
  ASSERT_EQ(a.impl->Update("W", "s=1", "id=1"), 0);
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  c.stop();
  wiring.wire(c, settings());
  ASSERT_EQ(c.start(tables(""), peers::argsOf(mode()), kGlobalSyncs), 0);
  c.impl->onEvent(1, nullptr);
  working(c);
  ASSERT_EQ(a.impl->Update("W", "s=3", "id=2"), 0);
  EXPECT_TRUE(eventually([&] { return sorted(c.localRows("W")) == Rows{"1|1", "2|3"}; }));
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  const int32 repairs = c.figures().repairs;
  // A NATS stream may give c's new run again what its last one took, from
  // the run's first number; anywhere else c hears a's second notice first.
  if (!(mode() == Mode::kReliable && GetParam().wire == Wire::kNats)) {
    EXPECT_EQ(c.figures().gaps, 1);
    EXPECT_EQ(repairs, 1);
  }
  EXPECT_EQ(c.figures().gaps, repairs) << "each gap repaired";
  EXPECT_EQ(b.figures().gaps, 0) << "b has heard a's run from its start";
  EXPECT_EQ(b.figures().repairs, 0);
}

TEST_P(Peers, AWriteBetweenAPeersLoadAndItsStartEventReachesIt) {
  for (int i = 0; i < 3; ++i) {
    nodes[i]->pubXml = peers::pubOf(i + 1);
    wiring.wire(*nodes[i], settings());
    ASSERT_EQ(nodes[i]->start(tables(""), peers::argsOf(mode()), kGlobalSyncs), 0);
  }
  a.impl->onEvent(1, nullptr);
  c.impl->onEvent(1, nullptr);
  working(a);
  // b has loaded its tables; its start event has not come yet.
  ASSERT_EQ(a.impl->Update("W", "s=3", "id=1"), 0);
  EXPECT_TRUE(eventually([&] { return sorted(c.localRows("W")) == Rows{"1|3", "2|0"}; }));
  b.impl->onEvent(1, nullptr);
  EXPECT_TRUE(eventually([&] { return sorted(b.localRows("W")) == Rows{"1|3", "2|0"}; }));
}

TEST_P(Peers, AnOutboxThatOverflowsMakesThePeersReadEveryTableOnceItCanSendAgain) {
  packsOfA.inner = a.packer;
  a.packer = &packsOfA;
  startAll();
  // Changes a's notices do not name: only a reload of the table finds them.
  a.backend({"UPDATE w_src SET s = 7"});
  packsOfA.refuse = true;
  TableInfo* table = a.table("W");
  // Over the reliable transmit each announcement holds one per destination.
  for (size_t i = 0; i <= qvsync::kOutboxCapacity && a.figures().overflows == 0; ++i) {
    a.impl->announceChange(table, "id=1");
  }
  ASSERT_EQ(a.figures().overflows, 1);
  EXPECT_LT(a.figures().waiting, qvsync::kOutboxCapacity) << "the backlog was dropped";
  bool logged = false;
  for (const Entry& entry : a.log.at(qvloc::kImplPostNotice)) {
    logged = logged || entry.values[0].find("积压超过上限") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  if (mode() == Mode::kCentre) {
    EXPECT_EQ(peers::statusOf(a).outboxOverflows, 1);
  }
  packsOfA.refuse = false;
  a.impl->announceChange(table, "id=1");
  for (NodeFixture* peer : {&b, &c}) {
    EXPECT_TRUE(eventually([&] { return sorted(peer->localRows("W")) == Rows{"1|7", "2|7"}; }));
  }
  EXPECT_EQ(a.figures().waiting, 0u);
}

// A record set of the test's choosing, as its packed bytes.
std::string packed(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Builds one row with a text column for each pair. A field left out of `fields` is a column that
  // does not exist, which differs from a field with an empty value; the bad notices use both.
  IPackService* service = qvrt::createPackService();
  IPacker* packer = service->GetPacker(1);
  packer->StartPacking();
  // The columns are declared first and the values follow in the same order, since PutString names
  // no column.
  for (const auto& field : fields) packer->AddColumn(field.first.c_str(), 'S', 255, 4);
  for (const auto& field : fields) packer->PutString(field.second.c_str());
  packer->FinishPacking();
  void* bytes = packer->PackedBuffer();
  // Copied with its length, so that a zero byte does not cut it short, and before FreePacked gives
  // the buffer back.
  std::string result(static_cast<const char*>(bytes), static_cast<size_t>(packer->PackedLength()));
  packer->FreePacked(bytes);
  packer->Release();
  service->Release();
  return result;
}

TEST_P(Peers, BadNoticesAreLoggedWithTheirTextsAndRepairedByReadingEveryTableAgain) {
  startAll();
  struct Case {
    std::string body;  // item 8; "" sends none
    std::string logged;
  };
  std::vector<Case> cases;
  std::string location;
  if (mode() == Mode::kReliable) {
    location = qvloc::kTransmitRun;
    cases = {
        {"", "同步通知为空"},
        {"not a record set", "同步通知格式错误"},
        {packed({{"table_name", "W"}}), "同步通知信息不完整"},
        {packed({{"table_name", ""}, {"where", "id=1"}}), "同步通知信息不完整"},
        {packed({{"table_name", "Nope"}, {"where", ""}}), "同步通知指定的缓存表[Nope]不存在"},
    };
    for (const Case& item : cases) {
      IESBMessage* message = a.esb->NewMessage();
      message->GetItem(qvsync::kItemDestination)->SetString("app#2", qvsync::kIndexKey);
      if (!item.body.empty()) {
        message->GetItem(qvsync::kItemBody)
            ->SetRawData(item.body.data(), static_cast<int32>(item.body.size()));
      }
      ASSERT_EQ(a.rtransmit->AddToSendQueue(message, qvid::kMdb, 120), 0);
    }
    // A notice for another node, had the transport brought it here.
    IESBMessage* foreign = a.esb->NewMessage();
    foreign->GetItem(qvsync::kItemDestination)->SetString("app#3", qvsync::kIndexKey);
    b.transmitWorker()->handleNotice(foreign);
    foreign->Release();
    cases.push_back({"", "通知对象有误"});
  } else {
    location = qvloc::kCentreProcessSyncMsg;
    cases = {
        {"", "同步通知为空"},
        {"not a record set", "同步通知格式错误"},
        {packed({{"table_name", "W"}, {"where", "id=1"}}), "同步通知信息不完整"},
        {packed({{"puber", ""}, {"table_name", "W"}, {"where", ""}}), "同步通知信息不完整"},
        {packed({{"puber", "x"}, {"table_name", ""}, {"where", ""}}), "同步通知信息不完整"},
        {packed({{"puber", "x"}, {"table_name", "Nope"}, {"where", ""}}),
         "同步通知指定的缓存表[Nope]不存在"},
    };
    IMcClientApi* api = clientOf(a.core);
    IPublisher* publisher = api->NewPublish(100, 0);
    ASSERT_NE(publisher, nullptr);
    for (const Case& item : cases) {
      BytesView view(item.body);
      ASSERT_EQ(publisher->PublishPacked("qvmdb_sync", &view, 1000, false), 0);
    }
    publisher->Release();
    // Delivered bytes that are no ESB message at all.
    b.centreWorker()->OnRecvSyncMsg("junk", 4);
    EXPECT_TRUE(b.log.contains(
        Entry{qvloc::kCentreOnRecvSyncMsg, 14515, {"Failed to SetBuffer.", "", ""}}));
  }
  for (const Case& item : cases) {
    EXPECT_TRUE(eventually([&] {
      return b.log.contains(Entry{location, 14523, {item.logged}});
    })) << item.logged;
  }
  size_t faults = 0;
  for (const Entry& entry : b.log.at(location)) faults += entry.number == 14523 ? 1 : 0;
  EXPECT_EQ(faults, cases.size());
  // A notice that cannot be read may have named any table: every table is
  // read again, and nothing else is refreshed.
  const int32 unreadable = mode() == Mode::kReliable ? 4 : 5;
  ASSERT_TRUE(wiring.settle({&a, &b, &c}, mode()));
  EXPECT_EQ(b.figures().unreadable, unreadable);
  EXPECT_GE(b.figures().repairs, 1);
  const size_t repairs = static_cast<size_t>(b.figures().repairs);
  if (mode() == Mode::kReliable) {
    EXPECT_EQ(refreshes(b), 2u * repairs);
  } else {
    // The bytes that were no message at all ask the worker for its own
    // reload as well, as a lost delivery does.
    EXPECT_GE(refreshes(b), 2u * repairs);
    EXPECT_LE(refreshes(b), 2u * (repairs + 1));
  }
  EXPECT_EQ(sorted(b.localRows("W")), (Rows{"1|0", "2|0"}));

  // A condition that is not one expression, from any peer, refreshes nothing.
  const std::string escape = "id = 1) or (1=1";
  if (mode() == Mode::kReliable) {
    IESBMessage* message = a.esb->NewMessage();
    message->GetItem(qvsync::kItemDestination)->SetString("app#2", qvsync::kIndexKey);
    const std::string body = packed({{"table_name", "W"}, {"where", escape}});
    message->GetItem(qvsync::kItemBody)->SetRawData(body.data(), static_cast<int32>(body.size()));
    b.transmitWorker()->handleNotice(message);
    message->Release();
  } else {
    IPublisher* again = clientOf(a.core)->NewPublish(100, 0);
    ASSERT_NE(again, nullptr);
    const std::string body = packed({{"puber", "x"}, {"table_name", "W"}, {"where", escape}});
    BytesView view(body);
    ASSERT_EQ(again->PublishPacked("qvmdb_sync", &view, 1000, false), 0);
    again->Release();
  }
  EXPECT_TRUE(eventually([&] {
    return b.log.contains(
        Entry{location, 14523, {"条件不是单一表达式", "W", escape, "右括号无对应的左括号"}});
  }));
  // The reloads that the unreadable notices asked for may still run; none
  // of them is for the refused condition.
  for (const Entry& entry : b.log.at(qvloc::kImplUpdateLocalTable)) {
    for (const std::string& value : entry.values) {
      EXPECT_EQ(value.find(escape), std::string::npos) << "no refresh ran for " << value;
    }
  }
  EXPECT_EQ(sorted(b.localRows("W")), (Rows{"1|0", "2|0"}));
}

// Only the message-centre worker has a status.
class CentreWorker : public Peers {};

TEST_P(CentreWorker, ReportsItsStatusAndCounters) {
  for (int i = 0; i < 2; ++i) {
    nodes[i]->pubXml = peers::pubOf(i + 1);
    wiring.wire(*nodes[i], settings());
    ASSERT_EQ(nodes[i]->start(tables(""), peers::argsOf(mode()), kGlobalSyncs), 0);
  }
  // Subscribed before the tables loaded, before the worker runs.
  peers::WorkerStatus before = peers::statusOf(b);
  EXPECT_EQ(before.status, "订阅成功");
  EXPECT_EQ(before.topicName, "qvmdb_sync");
  EXPECT_EQ(before.subName, "app#2_svr#2");
  EXPECT_EQ(before.msgInQueue + before.maxMsgInQueue + before.dealMsgs, 0);
  EXPECT_EQ(before.seqGaps + before.seqDuplicates + before.unreadableMsg + before.noticeRepairs +
                before.outboxMsgs + before.outboxOldestMs + before.outboxOverflows,
            0);

  a.impl->onEvent(1, nullptr);
  b.impl->onEvent(1, nullptr);
  for (NodeFixture* node : {&a, &b}) {
    ASSERT_TRUE(eventually([&] { return peers::statusOf(*node).status == "正常工作"; }));
  }
  ASSERT_EQ(a.impl->Update("W", "s=1", "id=1"), 0);
  ASSERT_TRUE(eventually([&] { return peers::statusOf(b).procSyncMsgSucc == 1; }));
  ASSERT_TRUE(eventually([&] { return peers::statusOf(a).dealMsgs == 1; }));
  peers::WorkerStatus sender = peers::statusOf(a);
  EXPECT_EQ(sender.sendSyncMsg, 1);
  EXPECT_EQ(sender.sendSyncMsgSucc, 1);
  EXPECT_EQ(sender.procSyncMsgSucc, 0) << "its own notice is dropped";
  peers::WorkerStatus receiver = peers::statusOf(b);
  EXPECT_EQ(receiver.sendSyncMsg, 0);
  EXPECT_EQ(receiver.sendSyncMsgSucc, 0);
  EXPECT_EQ(receiver.dealMsgs, 1);
  EXPECT_EQ(receiver.msgInQueue, 0);
  EXPECT_EQ(receiver.maxMsgInQueue, 1);

  b.impl->onEvent(2, nullptr);
  EXPECT_EQ(peers::statusOf(b).status, "线程退出");
  // Started again, it goes back to work on the set-up it kept.
  b.impl->onEvent(1, nullptr);
  ASSERT_TRUE(eventually([&] { return peers::statusOf(b).status == "正常工作"; }));
  ASSERT_EQ(a.impl->Update("W", "s=2", "id=1"), 0);
  EXPECT_TRUE(eventually([&] { return peers::statusOf(b).procSyncMsgSucc == 2; }));
}

// Both modes over both transports, which makes four runs of each Peers test.
INSTANTIATE_TEST_SUITE_P(
    Flavours, Peers,
    ::testing::Values(Flavour{Mode::kReliable, Wire::kInProcess, "ReliableInProcess"},
                      Flavour{Mode::kCentre, Wire::kInProcess, "CentreInProcess"},
                      Flavour{Mode::kReliable, Wire::kNats, "ReliableNats"},
                      Flavour{Mode::kCentre, Wire::kNats, "CentreNats"}),
    [](const ::testing::TestParamInfo<Flavour>& flavour) { return flavour.param.name; });

// Centre mode only, as these tests use the message-centre worker without asking for the mode. The
// tests written for Peers are not run again for this derived class.
INSTANTIATE_TEST_SUITE_P(Flavours, CentreWorker,
                         ::testing::Values(Flavour{Mode::kCentre, Wire::kInProcess, "InProcess"},
                                           Flavour{Mode::kCentre, Wire::kNats, "Nats"}),
                         [](const ::testing::TestParamInfo<Flavour>& flavour) {
                           return flavour.param.name;
                         });

}  // namespace
