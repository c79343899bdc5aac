// The in-process message centre: delivery on the centre's own threads to
// the subscribers of a topic across nodes, and cancelling while callbacks run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/transport/message_centre.h"
#include "tests/support/eventually.h"
#include "tests/support/mc_test_client.h"

namespace {

// Records deliveries; optionally holds each call until let go.
class Recorder final : public IPluginSubCallbackInterface {
 public:
  Recorder() = default;
  virtual ~Recorder() = default;
  int32 QueryInterface(const char*, void**) override { return 0; }
  // The recorders are locals of a test, so references are not counted here. The test must keep a
  // recorder alive until its subscriber can call it no more.
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 OnReceived(const char* topic, int32 subscription, int32, const void* bytes,
                   int32 length) override {
    running = true;
    // Checked before the lock and the gate, so a call that begins after the test set afterCancel
    // counts as late even if it is then held.
    if (afterCancel.load()) ++late;
    {
      std::unique_lock<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
      topics.emplace_back(topic);
      payloads.emplace_back(static_cast<const char*>(bytes), static_cast<size_t>(length));
      subscriptions.push_back(subscription);
      // The delivery is recorded and announced before the wait at the gate, so waitFor() also sees
      // a call that is still held. The wait gives up the mutex, which lets count() and setOpen()
      // in meanwhile.
      entered.notify_all();
      gate.wait(lock, [this] { return open; });
    }
    // Runs outside the mutex, so the hook may call back into the subscriber or this recorder
    // without a deadlock.
    if (onCall) onCall();
    // Stays true after the first finished call, while running drops back to false after each one.
    exited = true;
    running = false;
    return 0;
  }
  int32 OnNotice(const char*, int32, int32) override { return 0; }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return payloads.size();
  }
  // True once at least n deliveries are recorded, held ones included, and false after ten seconds
  // without them. More than n may have come by then.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return entered.wait_for(lock, std::chrono::seconds(10), [&] { return payloads.size() >= n; });
  }
  void setOpen(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    open = value;
    gate.notify_all();
  }

  std::mutex mutex;
  std::condition_variable entered;
  std::condition_variable gate;
  bool open = true;
  std::vector<std::thread::id> threads;
  std::vector<std::string> topics;
  std::vector<std::string> payloads;
  std::vector<int32> subscriptions;
  std::function<void()> onCall;
  std::atomic<bool> running{false};
  std::atomic<bool> exited{false};
  // Set by the test once a cancel or release has returned; calls that start from then on are
  // counted in late.
  std::atomic<bool> afterCancel{false};
  std::atomic<int> late{0};
};

class CentreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both nodes share this one centre, which is how a publication on node A can reach a
    // subscriber on node B.
    centre_ = std::make_shared<qvrt::MessageCentre>();
    nodeA_ = qvrt::createCoreService(centre_);
    nodeB_ = qvrt::createCoreService(centre_);
    apiA_ = qvtest::clientOf(nodeA_);
    apiB_ = qvtest::clientOf(nodeB_);
    ASSERT_NE(apiA_, nullptr);
    ASSERT_NE(apiB_, nullptr);
    packs_ = qvrt::createPackService();
    packer_ = packs_->GetPacker(1);
    // The columns are declared first, then one value is put for each in the same order: "row-1"
    // for key and 11 for n. The finished record set serves as the payload in the tests that
    // publish.
    packer_->StartPacking();
    packer_->AddColumn("key", 'S', 0, 0);
    packer_->AddColumn("n", 'I', 0, 0);
    packer_->PutString("row-1");
    packer_->PutInteger(11);
    ASSERT_EQ(packer_->FinishPacking(), 0);
  }
  void TearDown() override {
    packer_->Release();
    packs_->Release();
    nodeA_->Release();
    nodeB_->Release();
  }
  // Gives the subscription id, which is above zero on success. The parameter object comes from
  // node B even when the subscriber belongs to node A, and is released before anything is
  // delivered.
  int32 subscribe(ISubscriber* subscriber, const char* topic, int32 flag = 0) {
    ISubscribeParam* param = apiB_->NewSubscribeParam();
    param->SetTopicName(topic);
    param->SetParamFlag(flag);
    int32 id = subscriber->SubscribeTopicPlugin(param, 1000, 0);
    param->Release();
    return id;
  }

  std::shared_ptr<qvrt::MessageCentre> centre_;
  IKnown* nodeA_ = nullptr;
  IKnown* nodeB_ = nullptr;
  IMcClientApi* apiA_ = nullptr;
  IMcClientApi* apiB_ = nullptr;
  IPackService* packs_ = nullptr;
  IPacker* packer_ = nullptr;
};

TEST_F(CentreTest, PublishedRecordSetReachesSubscribersOfOtherNodesOnCentreThreads) {
  Recorder first;
  Recorder second;
  Recorder elsewhere;
  ISubscriber* s1 = apiB_->NewSubscribe(&first, "first", 1000, false);
  ISubscriber* s2 = apiA_->NewSubscribe(&second, "second", 1000, false);
  ISubscriber* s3 = apiB_->NewSubscribe(&elsewhere, "elsewhere", 1000, false);
  int32 id1 = subscribe(s1, "mdb.refresh", 7);
  int32 id2 = subscribe(s2, "mdb.refresh");
  ASSERT_GT(id1, 0);
  ASSERT_GT(id2, 0);
  EXPECT_NE(id1, id2);
  ASSERT_GT(subscribe(s3, "other.topic"), 0);

  IPublisher* publisher = apiA_->NewPublish(100, 0);
  ASSERT_EQ(publisher->PublishPacked("mdb.refresh", packer_->PackedView(), 1000, false), 0);
  // The wait also makes the plain reads below sound: the single publication has been recorded
  // under the mutex, and no further one changes the vectors.
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_NE(first.threads[0], std::this_thread::get_id());
  EXPECT_NE(first.threads[0], second.threads[0]);  // a thread per subscriber
  EXPECT_EQ(first.topics[0], "mdb.refresh");
  EXPECT_EQ(first.subscriptions[0], id1);

  // The bytes are an encoded ESB message; item 8 holds the record set.
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  IESBMessage* message = factory->NewMessage();
  const std::string& bytes = first.payloads[0];
  ASSERT_EQ(message->SetBuffer(bytes.data(), static_cast<int32>(bytes.size())), 0);
  // String 0 of the item is the topic and raw data 0 is the packed record set, here opened again
  // to compare it with what SetUp packed.
  IESBItem* item = message->GetItem(qvrt::kMcRecordTag);
  EXPECT_STREQ(item->GetString(0), "mdb.refresh");
  int32 length = 0;
  const void* packed = item->GetRawData(&length, 0);
  IR4ResultSet* set = packs_->OpenUnpacker(packed, length);
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->getStrByName("key"), "row-1");
  EXPECT_EQ(set->getIntByName("n"), 11);
  set->Release();
  message->Release();
  factory->Release();
  EXPECT_EQ(second.payloads[0], bytes);

  // The subscribers are released before elsewhere is counted, so no call can still be on its way
  // to it when the count is read.
  s1->Release();
  s2->Release();
  s3->Release();
  EXPECT_EQ(elsewhere.count(), 0u);
  publisher->Release();
}

TEST_F(CentreTest, CancelWaitsForTheRunningCallbackAndNoCallFollows) {
  Recorder recorder;
  recorder.setOpen(false);  // the first call is held inside the callback
  ISubscriber* subscriber = apiB_->NewSubscribe(&recorder, "held", 1000, false);
  int32 id = subscribe(subscriber, "t");
  IPublisher* publisher = apiA_->NewPublish(0, 0);
  // The publisher must not block on the held callback: all 50 calls return 0 while the first
  // delivery sits at the gate and the others queue behind it.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(publisher->PublishPacked("t", packer_->PackedView(), 1000, false), 0);
  }
  ASSERT_TRUE(recorder.waitFor(1));
  std::atomic<bool> letGo{false};
  // The gate needs a thread of its own because CancelSubscribe blocks this one. letGo is set
  // before the gate opens, so a cancel that returned too early would find it still false.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    letGo = true;
    recorder.setOpen(true);
  });
  EXPECT_EQ(subscriber->CancelSubscribe(id), 0);
  // Set only after the cancel has returned, since the held call was allowed to finish during it.
  recorder.afterCancel = true;
  EXPECT_TRUE(letGo.load());  // Cancel did not return while the call was held
  EXPECT_TRUE(recorder.exited.load());
  EXPECT_FALSE(recorder.running.load());
  opener.join();
  // The topic has no subscription left, so none of these 20 may reach the recorder. The second
  // cancel of the same id is then refused as unknown.
  for (int i = 0; i < 20; ++i) publisher->PublishPacked("t", packer_->PackedView(), 1000, false);
  EXPECT_EQ(subscriber->CancelSubscribe(id), qvrt::kMcUnknownSubscription);
  centre_->drain();
  subscriber->Release();
  EXPECT_EQ(recorder.late.load(), 0);
  // All 50 were published before the cancel, so a count of 50 would mean that the queue was worked
  // off instead of dropped. How many calls got in before is left open.
  EXPECT_LT(recorder.count(), 50u);  // the queued rest was dropped
  publisher->Release();
}

TEST_F(CentreTest, ReleaseWhilePublishersRunStopsCallsForGood) {
  Recorder recorder;
  ISubscriber* subscriber = apiB_->NewSubscribe(&recorder, "busy", 1000, false);
  // Two subscriptions on one subscriber, neither cancelled by hand: Release alone has to end both.
  subscribe(subscriber, "t");
  subscribe(subscriber, "u");
  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::vector<std::thread> publishers;
  for (const char* topic : {"t", "u"}) {
    // The topic is captured by value because the loop variable moves on while the thread runs; the
    // shared flag and counter are captured by reference.
    publishers.emplace_back([&, topic] {
      IPublisher* publisher = apiA_->NewPublish(0, 0);
      while (!stop.load()) {
        publisher->PublishPacked(topic, packer_->PackedView(), 0, false);
        ++published;
      }
      publisher->Release();
    });
  }
  // Twenty deliveries show that traffic is flowing, so the release falls into the middle of it.
  ASSERT_TRUE(recorder.waitFor(20));
  subscriber->Release();
  recorder.afterCancel = true;
  EXPECT_FALSE(recorder.running.load());
  // Publications after the release, each of which a live subscription would
  // have been handed.
  int mark = published.load();
  // Both publishers add to the one counter: with a mark of 35, the wait ends at 235 publications.
  EXPECT_TRUE(qvtest::eventually([&] { return published.load() >= mark + 200; }));
  centre_->drain();
  stop = true;
  // Joined before the locals go out of scope, as the threads hold references to stop and
  // published.
  for (std::thread& t : publishers) t.join();
  EXPECT_EQ(recorder.late.load(), 0);
  EXPECT_EQ(centre_->subscriptions("t"), 0u);
}

TEST_F(CentreTest, SubscriberMayCancelAndReleaseFromItsOwnCallback) {
  Recorder recorder;
  ISubscriber* subscriber = apiB_->NewSubscribe(&recorder, "self", 1000, false);
  int32 id = subscribe(subscriber, "t");
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  // Set before the first publication, so the centre's thread finds the hook in place. Only the
  // first call cancels and releases; a second would use a subscriber already given up.
  recorder.onCall = [&] {
    if (++calls == 1) {
      EXPECT_EQ(subscriber->CancelSubscribe(id), 0);  // must not wait for itself
      subscriber->Release();
      done = true;
    }
  };
  IPublisher* publisher = apiA_->NewPublish(0, 0);
  for (int i = 0; i < 5; ++i) publisher->PublishPacked("t", packer_->PackedView(), 0, false);
  // The sixth publication is sent only after the release, and the first five may have been queued
  // before it. In both cases calls must stay at 1.
  EXPECT_TRUE(qvtest::eventually([&] { return done.load(); }));
  publisher->PublishPacked("t", packer_->PackedView(), 0, false);
  centre_->drain();
  EXPECT_EQ(calls.load(), 1);
  publisher->Release();
}

TEST_F(CentreTest, BadArgumentsAreRefusedWithTexts) {
  Recorder recorder;
  EXPECT_EQ(apiB_->NewSubscribe(nullptr, "x", 0, false), nullptr);
  ISubscriber* subscriber = apiB_->NewSubscribe(&recorder, "x", 0, false);
  EXPECT_EQ(subscriber->SubscribeTopicPlugin(nullptr, 0, 0), qvrt::kMcArgument);
  ISubscribeParam* param = apiB_->NewSubscribeParam();
  // The refused empty name leaves the parameter without a topic, so the subscription made with it
  // is refused with the same code.
  EXPECT_EQ(param->SetTopicName(""), qvrt::kMcNoTopic);
  EXPECT_EQ(subscriber->SubscribeTopicPlugin(param, 0, 0), qvrt::kMcNoTopic);
  EXPECT_STRNE(apiB_->GetLastErrorText(), "");
  param->Release();
  EXPECT_EQ(subscriber->CancelSubscribe(12345), qvrt::kMcUnknownSubscription);
  IPublisher* publisher = apiA_->NewPublish(0, 0);
  EXPECT_EQ(publisher->PublishPacked(nullptr, packer_->PackedView(), 0, false), qvrt::kMcNoTopic);
  EXPECT_EQ(publisher->PublishPacked("t", nullptr, 0, false), qvrt::kMcArgument);
  // A topic without subscribers is no error for the publisher.
  EXPECT_EQ(publisher->PublishPacked("nobody.listens", packer_->PackedView(), 0, false), 0);
  EXPECT_STREQ(apiA_->GetErrorText(qvrt::kMcNoTopic), "no topic name");
  EXPECT_STREQ(apiA_->GetErrorText(-999), "unknown error");
  void* core = nullptr;
  // QueryInterface answers 1 for a known interface and 0 for an unknown one, unlike the calls
  // above, where 0 means success.
  EXPECT_EQ(nodeA_->QueryInterface(qvrt::kCoreServiceId, &core), 1);
  EXPECT_EQ(nodeA_->QueryInterface("nothing", &core), 0);
  publisher->Release();
  subscriber->Release();
}

}  // namespace
