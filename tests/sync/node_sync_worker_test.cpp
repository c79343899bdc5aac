// The message-centre worker on its own: its initialisation, its set-up
// against a client that refuses at first, the schedule of its attempts, and
// the repair reload that notices of the centre ask for.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "platform/runtime/transport/message_centre.h"
#include "sync/mdb_sync_thread.h"
#include "tests/sync/sync_peers.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using Clock = std::chrono::steady_clock;
using peers::clientOf;
using peers::eventually;
using peers::passedTwice;

// When each set-up attempt reached the client.
struct Attempts {
  void note() {
    std::lock_guard<std::mutex> lock(mutex);
    times.push_back(Clock::now());
  }
  std::mutex mutex;
  std::vector<Clock::time_point> times;
};

// A subscriber whose first two subscriptions are refused.
class RefusingTwice final : public ISubscriber {
 public:
  RefusingTwice(ISubscriber* inner, Attempts* attempts) : inner_(inner), attempts_(attempts) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override {
    inner_->Release();
    delete this;
    return 0;
  }
  int32 SubscribeTopicPlugin(ISubscribeParam* param, int32 wait, int32 reserved) override {
    attempts_->note();
    if (refused_ < 2) {
      ++refused_;
      return qvrt::kMcNoTopic;
    }
    return inner_->SubscribeTopicPlugin(param, wait, reserved);
  }
  int32 CancelSubscribe(int32 id) override { return inner_->CancelSubscribe(id); }

 private:
  virtual ~RefusingTwice() = default;
  ISubscriber* inner_;
  Attempts* attempts_;
  int refused_ = 0;
};

// The in-process client, except that the first attempts fail: no subscriber
// and no publisher at the first (a subscriber refused with "未知错误", the
// text of a centre that is not there), refused subscriptions at the next two.
// It is its own core service ("mcapi") and client ("mcclientapi").
class ScriptedClient final : public IMcClientApi {
 public:
  explicit ScriptedClient(IMcClientApi* inner) : inner_(inner) {}
  virtual ~ScriptedClient() = default;
  int32 QueryInterface(const char*, void** out) override {
    *out = static_cast<IKnown*>(this);
    return 1;
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 reservedMc3() override { return 0; }
  ISubscribeParam* NewSubscribeParam() override { return inner_->NewSubscribeParam(); }
  ISubscriber* NewSubscribe(IPluginSubCallbackInterface* callback, const char* name, int32 wait,
                            bool reserved) override {
    if (++calls_ == 1) {
      attempts.note();
      error_ = "未知错误";
      return nullptr;
    }
    return new RefusingTwice(inner_->NewSubscribe(callback, name, wait, reserved), &attempts);
  }
  IPublisher* NewPublish(int32 size, int32 reserved) override {
    if (calls_ == 1) {
      error_ = "the centre is busy";
      return nullptr;
    }
    return inner_->NewPublish(size, reserved);
  }
  int32 reservedMc7() override { return 0; }
  const char* GetErrorText(int32 code) override { return inner_->GetErrorText(code); }
  const char* GetLastErrorText() override { return error_.c_str(); }

  Attempts attempts;

 private:
  IMcClientApi* inner_;
  int calls_ = 0;
  std::string error_;
};

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 0)"});
  }
  void TearDown() override {
    node.stop();
    if (core != nullptr) core->Release();
  }
  // Starts the node in message-centre mode over the in-process centre, or
  // over `client` in front of it.
  void start(const std::string& args = "mc_sync=\"1\"", IKnown* client = nullptr) {
    if (core == nullptr) core = qvrt::createCoreService(centre);
    node.core = client != nullptr ? client : core;
    ASSERT_EQ(node.start("<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,s"
                         "</select><from>w_src</from></statement></t>",
                         args),
              0);
  }
  CMdbSyncThread* worker() { return node.impl->m_lpSyncThread; }
  bool repaired() { return node.log.contains(Entry{qvloc::kCentreRun, 14514, {"all tables"}}); }

  std::shared_ptr<qvrt::MessageCentre> centre = std::make_shared<qvrt::MessageCentre>();
  IKnown* core = nullptr;
  NodeFixture node;
};

TEST_F(Worker, InitNeedsItsOwnerClientAndQueue) {
  start();
  IMcClientApi* api = clientOf(core);
  node.log.clear();
  {
    CMdbSyncThread orphan(nullptr, api);
    EXPECT_EQ(orphan.Init(), -1);
    EXPECT_EQ(orphan.m_iStatus, 0);
    CMdbSyncThread clientless(node.impl, nullptr);
    EXPECT_EQ(clientless.Init(), -1);
    EXPECT_EQ(clientless.m_iStatus, 0);
    EXPECT_EQ(node.log.size(), 0u);
  }
  // Without a message factory there is no queue.
  IESBMessageFactory* factory = node.impl->m_lpEsbMsgFactory;
  node.impl->m_lpEsbMsgFactory = nullptr;
  {
    CMdbSyncThread queueless(node.impl, api);
    EXPECT_EQ(queueless.Init(), -1);
    EXPECT_EQ(queueless.m_iStatus, -1);
    EXPECT_TRUE(node.log.contains(Entry{qvloc::kCentreInit, 14515, {"no mem.", "", ""}}));
    peers::WorkerStatus status;
    // The status row of a worker without queue: zeros for the queue.
    CMdbSyncThread* kept = node.impl->m_lpSyncThread;
    node.impl->m_lpSyncThread = &queueless;
    status = peers::statusOf(node.impl);
    node.impl->m_lpSyncThread = kept;
    EXPECT_EQ(status.status, "初始化失败");
    EXPECT_EQ(status.msgInQueue, 0);
    EXPECT_EQ(status.maxMsgInQueue, 0);
    EXPECT_EQ(status.dealMsgs, 0);
    // A worker whose Init failed does nothing when started.
    queueless.Start();
    queueless.Stop(-1);
    EXPECT_EQ(queueless.m_iStatus, -1);
  }
  node.impl->m_lpEsbMsgFactory = factory;
  // The callback counts nothing and offers no interface.
  CMdbSyncCallBack* callback = worker()->m_lpCallBack;
  void* out = &out;
  EXPECT_EQ(callback->QueryInterface("anything", &out), 0);
  EXPECT_EQ(out, &out);
  EXPECT_EQ(callback->AddRef(), 0);
  EXPECT_EQ(callback->Release(), 0);
  EXPECT_EQ(worker()->m_lpCallBack, callback);
}

TEST_F(Worker, SetUpIsRetriedOnItsScheduleUntilSubscriberAndPublisherExist) {
  core = qvrt::createCoreService(centre);
  ScriptedClient scripted(clientOf(core));
  // The first attempt, before the tables load, finds no centre.
  start("mc_sync=\"1\"", &scripted);
  EXPECT_EQ(worker()->m_iStatus, 1);
  // Until the publisher exists a notice waits, logged and counted.
  EXPECT_EQ(worker()->SendSyncMsg("W", "id=1"), 2);
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kCentreSendSyncMsg, 14515, {"发布接口还未初始化成功", "W", "id=1"}}));
  EXPECT_EQ(node.impl->m_outbox.size(), 1u);
  node.impl->onEvent(1, nullptr);
  ASSERT_TRUE(eventually([&] { return worker()->m_iStatus == 4; }));
  std::vector<Clock::time_point> times;
  {
    std::lock_guard<std::mutex> lock(scripted.attempts.mutex);
    times = scripted.attempts.times;
  }
  ASSERT_EQ(times.size(), 4u);
  // Once started: at once, then after pauses of 1.1 s and 2.1 s (ten and
  // twenty ticks of 100 ms more).
  EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(1000));
  EXPECT_GE(times[3] - times[2], std::chrono::milliseconds(2000));
  const char* location = qvloc::kCentreInitSubAndPub;
  EXPECT_TRUE(node.log.contains(
      Entry{location, 14515, {"Failed to NewSubscribe.", "主题未获取成功，可能是消息中心没开"}}));
  EXPECT_TRUE(
      node.log.contains(Entry{location, 14515, {"Failed to NewPublish.", "the centre is busy"}}));
  EXPECT_TRUE(node.log.contains(
      Entry{location,
            14515,
            {"qvmdb_sync app#1_svr#2 Failed to SubscribeTopicPlugin:-2", "no topic name"}}));
  EXPECT_GT(worker()->m_iSubIndex.load(), 0);
  // The tables loaded before the centre answered are read again once.
  EXPECT_TRUE(eventually([&] { return repaired(); }));
  EXPECT_EQ(worker()->m_iRepairCount.load(), 1);
  // The notice held goes out once the publisher is there.
  EXPECT_TRUE(eventually([&] { return node.impl->m_outbox.size() == 0; }));
  EXPECT_EQ(worker()->m_iSendSyncMsgSucc.load(), 1);
  node.stop();  // before the client goes
}

TEST_F(Worker, NoticesOfALostConnectionOrLostMessagesBringTheRepairReload) {
  start();
  node.impl->onEvent(1, nullptr);
  ASSERT_TRUE(eventually([&] { return worker()->m_iStatus == 4; }));
  CMdbSyncCallBack* callback = worker()->m_lpCallBack;
  // A return without a loss before it repairs nothing.
  callback->OnNotice("qvmdb_sync", worker()->m_iSubIndex, kMcNoticeReconnected);
  ASSERT_TRUE(passedTwice(worker()->m_iIdlePasses));
  EXPECT_EQ(worker()->m_iRepairCount.load(), 0);

  node.backend({"UPDATE w_src SET s=3"});
  callback->OnNotice("qvmdb_sync", worker()->m_iSubIndex, kMcNoticeDisconnected);
  ASSERT_TRUE(passedTwice(worker()->m_iIdlePasses));
  EXPECT_EQ(worker()->m_iRepairCount.load(), 0) << "not while the connection is away";
  callback->OnNotice("qvmdb_sync", worker()->m_iSubIndex, kMcNoticeReconnected);
  ASSERT_TRUE(eventually([&] { return worker()->m_iRepairCount.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return node.localRows("W") == std::vector<std::string>{"1|3"}; }));

  callback->OnNotice("qvmdb_sync", worker()->m_iSubIndex, kMcNoticeMessagesLost);
  EXPECT_TRUE(eventually([&] { return worker()->m_iRepairCount.load() == 2; }));
  callback->OnNotice("qvmdb_sync", worker()->m_iSubIndex, 99);
  ASSERT_TRUE(passedTwice(worker()->m_iIdlePasses));
  EXPECT_EQ(worker()->m_iRepairCount.load(), 2) << "other codes are ignored";

  // A delivery lost for want of a message object may have been a notice.
  IESBMessageFactory* factory = node.impl->m_lpEsbMsgFactory;
  node.impl->m_lpEsbMsgFactory = nullptr;
  worker()->OnRecvSyncMsg("bytes", 5);
  node.impl->m_lpEsbMsgFactory = factory;
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kCentreOnRecvSyncMsg, 14515, {"Failed to get IESBMessage.", "", ""}}));
  EXPECT_TRUE(eventually([&] { return worker()->m_iRepairCount.load() == 3; }));
}

TEST_F(Worker, TheRepairCanBeTurnedOff) {
  start("mc_sync=\"1\" mc_reload_on_reconnect=\"0\"");
  node.impl->onEvent(1, nullptr);
  ASSERT_TRUE(eventually([&] { return worker()->m_iStatus == 4; }));
  worker()->m_lpCallBack->OnNotice("qvmdb_sync", 1, kMcNoticeDisconnected);
  worker()->m_lpCallBack->OnNotice("qvmdb_sync", 1, kMcNoticeReconnected);
  ASSERT_TRUE(passedTwice(worker()->m_iIdlePasses));
  EXPECT_EQ(worker()->m_iRepairCount.load(), 0);
  EXPECT_FALSE(repaired());
}

}  // namespace
