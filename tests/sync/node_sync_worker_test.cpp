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
using peers::clientOf;
using peers::eventually;

// When each set-up attempt reached the client, in the worker's time: the
// milliseconds of the pauses it asked for so far.
struct Attempts {
  void note() {
    std::lock_guard<std::mutex> lock(mutex);
    times.push_back(elapsedMs.load());
  }
  std::atomic<long> elapsedMs{0};
  std::mutex mutex;
  std::vector<long> times;
};

// A subscriber whose first `refusals` subscriptions are refused.
class Refusing final : public ISubscriber {
 public:
  Refusing(ISubscriber* inner, Attempts* attempts, int refusals)
      : inner_(inner), attempts_(attempts), refusals_(refusals) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override {
    inner_->Release();
    delete this;
    return 0;
  }
  int32 SubscribeTopicPlugin(ISubscribeParam* param, int32 wait, int32 reserved) override {
    attempts_->note();
    if (refused_ < refusals_) {
      ++refused_;
      return qvrt::kMcNoTopic;
    }
    return inner_->SubscribeTopicPlugin(param, wait, reserved);
  }
  int32 CancelSubscribe(int32 id) override { return inner_->CancelSubscribe(id); }

 private:
  virtual ~Refusing() = default;
  ISubscriber* inner_;
  Attempts* attempts_;
  int refusals_;
  int refused_ = 0;
};

// The in-process client, except that the first attempts fail: no subscriber
// and no publisher at the first (a subscriber refused with "未知错误", the
// text of a centre that is not there), refused subscriptions at the next
// `refusals`.
// It is its own core service ("mcapi") and client ("mcclientapi").
class ScriptedClient final : public IMcClientApi {
 public:
  ScriptedClient(IMcClientApi* inner, int refusals) : inner_(inner), refusals_(refusals) {}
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
    return new Refusing(inner_->NewSubscribe(callback, name, wait, reserved), &attempts, refusals_);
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
  int refusals_;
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
  CMdbSyncThread* worker() { return node.centreWorker(); }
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
    EXPECT_EQ(orphan.status(), 0);
    CMdbSyncThread clientless(node.impl, nullptr);
    EXPECT_EQ(clientless.Init(), -1);
    EXPECT_EQ(clientless.status(), 0);
    EXPECT_EQ(node.log.size(), 0u);
  }
  // Without a message factory there is no queue.
  node.ioc()->SetDependService(qvid::kEsbFactory, nullptr);
  {
    CMdbSyncThread queueless(node.impl, api);
    EXPECT_EQ(queueless.Init(), -1);
    EXPECT_EQ(queueless.status(), -1);
    EXPECT_TRUE(node.log.contains(Entry{qvloc::kCentreInit, 14515, {"no mem.", "", ""}}));
    // The status row of a worker without queue: zeros for the queue.
    peers::WorkerStatus status = peers::statusOf(&queueless);
    EXPECT_EQ(status.status, "初始化失败");
    EXPECT_EQ(status.msgInQueue, 0);
    EXPECT_EQ(status.maxMsgInQueue, 0);
    EXPECT_EQ(status.dealMsgs, 0);
    // A worker whose Init failed does nothing when started.
    queueless.Start();
    queueless.Stop(-1);
    EXPECT_EQ(queueless.status(), -1);
  }
  node.ioc()->SetDependService(qvid::kEsbFactory, node.esb);
  // The callback counts nothing and offers no interface.
  CMdbSyncCallBack* callback = worker()->callback();
  void* out = &out;
  EXPECT_EQ(callback->QueryInterface("anything", &out), 0);
  EXPECT_EQ(out, &out);
  EXPECT_EQ(callback->AddRef(), 0);
  EXPECT_EQ(callback->Release(), 0);
  EXPECT_EQ(worker()->callback(), callback);
}

TEST_F(Worker, SetUpIsRetriedOnItsScheduleUntilSubscriberAndPublisherExist) {
  core = qvrt::createCoreService(centre);
  // Refused long enough to see the whole cycle of pauses and its new start.
  ScriptedClient scripted(clientOf(core), 8);
  // The first attempt, before the tables load, finds no centre.
  start("mc_sync=\"1\"", &scripted);
  // The worker's pauses pass at once, counted: the schedule is followed
  // without being waited out.
  worker()->setPause([&](long ms) {
    EXPECT_EQ(ms, 100) << "ticks of 100 ms";
    scripted.attempts.elapsedMs += ms;
  });
  EXPECT_EQ(worker()->status(), 1);
  // Until the publisher exists a notice waits, logged and counted.
  EXPECT_EQ(worker()->SendSyncMsg("W", "id=1"), 2);
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kCentreSendSyncMsg, 14515, {"发布接口还未初始化成功", "W", "id=1"}}));
  EXPECT_EQ(node.figures().waiting, 1u);
  node.impl->onEvent(1, nullptr);
  ASSERT_TRUE(eventually([&] { return worker()->status() == 4; }));
  std::vector<long> times;
  {
    std::lock_guard<std::mutex> lock(scripted.attempts.mutex);
    times = scripted.attempts.times;
  }
  // Once started: at once, then after pauses growing by ten ticks of 100 ms
  // up to 6.1 s, then from 1.1 s again.
  ASSERT_EQ(times.size(), 10u);
  std::vector<long> gaps;
  for (size_t i = 2; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  EXPECT_EQ(times[1], 0);
  EXPECT_EQ(gaps, (std::vector<long>{1100, 2100, 3100, 4100, 5100, 6100, 1100, 2100}));
  const char* location = qvloc::kCentreInitSubAndPub;
  EXPECT_TRUE(node.log.contains(
      Entry{location, 14515, {"Failed to NewSubscribe.", "主题未获取成功，可能是消息中心没开"}}));
  EXPECT_TRUE(
      node.log.contains(Entry{location, 14515, {"Failed to NewPublish.", "the centre is busy"}}));
  EXPECT_TRUE(node.log.contains(
      Entry{location,
            14515,
            {"qvmdb_sync app#1_svr#2 Failed to SubscribeTopicPlugin:-2", "no topic name"}}));
  EXPECT_GT(worker()->subscription(), 0);
  // The tables loaded before the centre answered are read again once.
  EXPECT_TRUE(eventually([&] { return repaired(); }));
  EXPECT_EQ(worker()->repairs(), 1);
  // The notice held goes out once the publisher is there.
  EXPECT_TRUE(eventually([&] { return node.figures().waiting == 0; }));
  EXPECT_EQ(worker()->noticesPublished(), 1);
  node.stop();  // before the client goes
}

TEST_F(Worker, NoticesOfALostConnectionOrLostMessagesBringTheRepairReload) {
  start();
  node.impl->onEvent(1, nullptr);
  ASSERT_TRUE(eventually([&] { return worker()->status() == 4; }));
  CMdbSyncCallBack* callback = worker()->callback();
  // A return without a loss before it repairs nothing.
  callback->OnNotice("qvmdb_sync", worker()->subscription(), kMcNoticeReconnected);
  ASSERT_TRUE(worker()->waitUntilIdle(8000));
  EXPECT_EQ(worker()->repairs(), 0);

  node.backend({"UPDATE w_src SET s=3"});
  callback->OnNotice("qvmdb_sync", worker()->subscription(), kMcNoticeDisconnected);
  ASSERT_TRUE(worker()->waitUntilIdle(8000));
  EXPECT_EQ(worker()->repairs(), 0) << "not while the connection is away";
  callback->OnNotice("qvmdb_sync", worker()->subscription(), kMcNoticeReconnected);
  ASSERT_TRUE(eventually([&] { return worker()->repairs() == 1; }));
  EXPECT_TRUE(eventually([&] { return node.localRows("W") == std::vector<std::string>{"1|3"}; }));

  callback->OnNotice("qvmdb_sync", worker()->subscription(), kMcNoticeMessagesLost);
  EXPECT_TRUE(eventually([&] { return worker()->repairs() == 2; }));
  callback->OnNotice("qvmdb_sync", worker()->subscription(), 99);
  ASSERT_TRUE(worker()->waitUntilIdle(8000));
  EXPECT_EQ(worker()->repairs(), 2) << "other codes are ignored";

  // A delivery lost for want of a message object may have been a notice.
  node.ioc()->SetDependService(qvid::kEsbFactory, nullptr);
  worker()->OnRecvSyncMsg("bytes", 5);
  node.ioc()->SetDependService(qvid::kEsbFactory, node.esb);
  EXPECT_TRUE(node.log.contains(
      Entry{qvloc::kCentreOnRecvSyncMsg, 14515, {"Failed to get IESBMessage.", "", ""}}));
  EXPECT_TRUE(eventually([&] { return worker()->repairs() == 3; }));
}

TEST_F(Worker, TheRepairCanBeTurnedOff) {
  start("mc_sync=\"1\" mc_reload_on_reconnect=\"0\"");
  node.impl->onEvent(1, nullptr);
  ASSERT_TRUE(eventually([&] { return worker()->status() == 4; }));
  worker()->callback()->OnNotice("qvmdb_sync", 1, kMcNoticeDisconnected);
  worker()->callback()->OnNotice("qvmdb_sync", 1, kMcNoticeReconnected);
  ASSERT_TRUE(worker()->waitUntilIdle(8000));
  EXPECT_EQ(worker()->repairs(), 0);
  EXPECT_FALSE(repaired());
}

}  // namespace
