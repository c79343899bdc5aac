// The in-process message centre and the core service that leads to it.
// Nodes of one process share a MessageCentre; each node's host gets a core
// service ("com.marovek.tulda.r4core") from createCoreService:
//
//   auto centre = std::make_shared<qvrt::MessageCentre>();
//   IKnown* core = qvrt::createCoreService(centre);
//   IKnown* mcapi = nullptr;   core->QueryInterface("mcapi", (void**)&mcapi);
//   IMcClientApi* api = nullptr; mcapi->QueryInterface("mcclientapi", (void**)&api);
//
// Every subscriber has a delivery thread of its own: callbacks of one
// subscriber run one at a time, in publishing order, never on a publisher's
// thread. A delivered message is the encoding of an ESB message (see
// docs/runtime.md) whose item 8 holds the record set as raw data and the
// topic as text 0.
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_MESSAGE_CENTRE_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_MESSAGE_CENTRE_H_

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/annotated_mutex.h"
#include "host/component_ids.h"
#include "host/mc_client.h"
#include "host/packer.h"
#include "platform/runtime/transport/counted.h"

namespace qvrt {

constexpr const char* kCoreServiceId = qvid::kCore;

constexpr int32 kMcArgument = -1;  // nullptr or foreign argument
constexpr int32 kMcNoTopic = -2;   // no topic name given
constexpr int32 kMcUnknownSubscription = -3;
constexpr int32 kMcQueueFull = -4;  // a subscriber missed the message
constexpr int32 kMcEncode = -5;     // the message could not be built

// Code of OnNotice when messages were dropped for a subscription because its
// subscriber's queue stayed full.
constexpr int32 kMcNoticeLost = kMcNoticeMessagesLost;

// Messages waiting for one subscriber before publishers wait (up to their
// time-out) and then drop.
constexpr size_t kMcDeliveryCapacity = 10000;

// Item of the delivered ESB message holding the record set and the topic.
constexpr int32 kMcRecordTag = 8;

// What both message centres (in process and over NATS) share.
//
// The bytes a subscriber of `topic` receives for `view`: the encoding of an
// ESB message whose item kMcRecordTag holds the topic as text 0 and the
// record set as raw data. 0 with *bytes set; kMcNoTopic for a NULL or empty
// topic, kMcArgument for no view or one with a negative length or no data,
// each with its reason as the calling thread's last error. Any thread.
int32 encodePublication(const char* topic, IPackedView* view, std::string* bytes);
// The calling thread's last error of either centre's client objects; ""
// when none. The text lives until the thread sets another.
const char* mcLastError();
void setMcLastError(const std::string& text);
// The constant text of a code of message_centre.h (the NATS centre adds
// its own before these); "unknown error" for any other.
const char* mcErrorText(int32 code);
// True for the identities a client API object answers to: "mcclientapi"
// and "mcapi".
bool isMcClientId(const char* id);

// The delivery side of one subscriber: its queue and thread. Shared by the
// subscriber and by publishers holding it for a moment.
class Delivery {
 public:
  explicit Delivery(IPluginSubCallbackInterface* callback);
  ~Delivery();

  void start(std::shared_ptr<Delivery> self);
  // Adds a job; waits up to timeoutMs while the queue is full. False when it
  // stayed full (the loss is noticed to the subscription).
  bool post(std::shared_ptr<const std::string> bytes, const std::string& topic, int32 subscription,
            int32 flags, int32 timeoutMs);
  void activate(int32 subscription);
  // No call for `subscription` starts after this returns; a running one is
  // waited for unless the caller is the delivery thread itself.
  void deactivate(int32 subscription);
  // Ends the thread (joined, or left to finish when called on it).
  void stop();
  // Returns once nothing is queued and no callback runs, or the thread is
  // stopping: what was posted before the call has been delivered or
  // dropped. Not on the delivery thread.
  void drain();

 private:
  struct Job {
    std::shared_ptr<const std::string> bytes;
    std::string topic;
    int32 subscription;
    int32 flags;
  };
  void run();

  IPluginSubCallbackInterface* callback_;
  qv::Mutex mutex_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::condition_variable idle_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  std::set<int32> active_ GUARDED_BY(mutex_);
  std::map<int32, std::string> lost_ GUARDED_BY(mutex_);  // subscriptions to tell of a loss
  int32 running_ GUARDED_BY(mutex_) = 0;                  // subscription in its callback now
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Topics and their subscriptions, shared by the nodes of a process.
class MessageCentre {
 public:
  MessageCentre() = default;
  MessageCentre(const MessageCentre&) = delete;
  MessageCentre& operator=(const MessageCentre&) = delete;

  // A new subscription number (> 0).
  int32 subscribe(const std::string& topic, int32 flags, std::shared_ptr<Delivery> delivery);
  // False when unknown.
  bool unsubscribe(int32 subscription);
  // Posts the bytes to every subscription of the topic; 0, or kMcQueueFull
  // when some subscriber missed them.
  int32 publish(const std::string& topic, std::shared_ptr<const std::string> bytes,
                int32 timeoutMs);
  size_t subscriptions(const std::string& topic);
  // Returns once every subscriber's delivery (also of subscriptions since
  // cancelled) has handled what was posted to it before the call, so that a
  // test may check that nothing more arrives. Not on a delivery thread.
  void drain();

 private:
  struct Entry {
    std::string topic;
    int32 flags;
    std::shared_ptr<Delivery> delivery;
  };
  qv::Mutex mutex_;
  int32 next_ GUARDED_BY(mutex_) = 0;
  std::map<int32, Entry> entries_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<Delivery>> deliveries_ GUARDED_BY(mutex_);  // ever subscribed
};

// Parameters of one subscription: a topic and a flag handed back with every
// delivery. Release deletes.
class SubscribeParam final : public ISubscribeParam {
 public:
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override;
  int32 SetTopicName(const char* topic) override;  // kMcNoTopic for nullptr or ""
  int32 reservedParam4() override { return 0; }
  int32 reservedParam5() override { return 0; }
  int32 reservedParam6() override { return 0; }
  int32 SetParamFlag(int32 flag) override;  // any value; 0

  const std::string& topic() const { return topic_; }
  int32 flag() const { return flag_; }

 private:
  ~SubscribeParam() = default;
  std::string topic_;
  int32 flag_ = 0;
};

// A subscriber: its subscriptions and its delivery thread. Callable from any
// thread, its own callback included. Release cancels what is left, ends the
// thread (waiting for a running callback unless called from it) and deletes.
class Subscriber final : public ISubscriber {
 public:
  Subscriber(std::shared_ptr<MessageCentre> centre, IPluginSubCallbackInterface* callback,
             std::string name);
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override;
  // A subscription number > 0; kMcArgument for a parameter that is nullptr or
  // not made by this runtime, kMcNoTopic for one without a topic.
  int32 SubscribeTopicPlugin(ISubscribeParam* param, int32 timeoutMs, int32 reserved) override;
  // 0, or kMcUnknownSubscription for a number this subscriber does not hold.
  int32 CancelSubscribe(int32 subscription) override;

 private:
  ~Subscriber() = default;
  std::shared_ptr<MessageCentre> centre_;
  std::shared_ptr<Delivery> delivery_;
  std::string name_;
  qv::Mutex mutex_;
  std::set<int32> subscriptions_ GUARDED_BY(mutex_);
};

// The runtime's own parameter behind `param`, with a topic; nullptr with
// *refused set to kMcArgument (NULL or not made by this runtime) or
// kMcNoTopic, and the reason as the calling thread's last error. Either
// centre's subscribers use it. Any thread.
SubscribeParam* subscribeParamOf(ISubscribeParam* param, int32* refused);

// Publishes record sets. Callable from any thread; Release deletes.
class Publisher final : public IPublisher {
 public:
  explicit Publisher(std::shared_ptr<MessageCentre> centre) : centre_(std::move(centre)) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override;
  // 0 (also when nobody subscribes); kMcNoTopic, kMcArgument (no view), or
  // kMcQueueFull when a subscriber's queue stayed full for timeoutMs.
  int32 PublishPacked(const char* topic, IPackedView* view, int32 timeoutMs,
                      bool reserved) override;

 private:
  ~Publisher() = default;
  std::shared_ptr<MessageCentre> centre_;
};

// The client API, part of its core service (AddRef/Release go to the core).
// Callable from any thread.
class McClientApi final : public IMcClientApi {
 public:
  McClientApi(IKnown* core, std::shared_ptr<MessageCentre> centre)
      : core_(core), centre_(std::move(centre)) {}
  int32 QueryInterface(const char* id, void** out) override;  // "mcclientapi": this
  int32 AddRef() override { return core_->AddRef(); }
  int32 Release() override { return core_->Release(); }
  int32 reservedMc3() override { return 0; }
  ISubscribeParam* NewSubscribeParam() override;  // owned by the caller
  // nullptr without a callback; the callback must outlive the subscriber.
  ISubscriber* NewSubscribe(IPluginSubCallbackInterface* callback, const char* subscriberName,
                            int32 timeoutMs, bool reserved) override;
  // The queue size is not needed in process: publishing posts at once.
  IPublisher* NewPublish(int32 queueSize, int32 reserved) override;
  int32 reservedMc7() override { return 0; }
  const char* GetErrorText(int32 code) override;  // constant texts
  const char* GetLastErrorText() override;        // per thread; "" when none

 private:
  IKnown* core_;
  std::shared_ptr<MessageCentre> centre_;
};

// The core service of one node over either centre: `Api` is its client
// API object, made from (this core, `wire`), whose AddRef and Release go to
// the core. Counts references (created with one). Callable from any thread.
template <typename Api>
class CoreService final : public Counted<IKnown> {
 public:
  template <typename Wire>
  explicit CoreService(Wire wire) : api_(this, std::move(wire)) {}
  // "mcapi": the client API object; kCoreServiceId: this; 1 for either (no
  // reference added), else 0 with `out` untouched.
  int32 QueryInterface(const char* id, void** out) override {
    if (id == nullptr || out == nullptr) return 0;
    if (std::strcmp(id, "mcapi") == 0) {
      *out = static_cast<IKnown*>(static_cast<IMcClientApi*>(&api_));
      return 1;
    }
    if (std::strcmp(id, kCoreServiceId) == 0) {
      *out = static_cast<IKnown*>(this);
      return 1;
    }
    return 0;
  }
  Api& api() { return api_; }

 private:
  ~CoreService() override = default;
  Api api_;
};

// The core service of one node: "mcapi" leads to the client API object,
// whose "mcclientapi" is itself. Counts references (created with one); the
// API object is part of it. Objects made through the API keep the centre
// alive on their own.
IKnown* createCoreService(std::shared_ptr<MessageCentre> centre);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_MESSAGE_CENTRE_H_
