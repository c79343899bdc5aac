#include "platform/runtime/transport/nats_message_centre.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/transport/message_centre.h"
#include "platform/runtime/transport/nats_subject.h"

namespace qvrt {

namespace {

std::atomic<int32> nextSubscription{0};

// How long a subscription waits for the server's answer when its caller gives
// no time.
constexpr int64_t kSubscribeFlushMs = 2000;

// One subscription's calls into its callback. A call enters only while the
// subscription is active; deactivate() ends that and waits for the calls
// under way, except the caller's own. Shared by the subscriber and the
// client's closure, so that neither can outlive it.
class Guard {
 public:
  Guard(IPluginSubCallbackInterface* callback, std::string topic, int32 id, int32 flags)
      : callback_(callback), topic_(std::move(topic)), id_(id), flags_(flags) {}

  void received(const void* bytes, int32 length) {
    const bool entered = enter();
    if (entered) callback_->OnReceived(topic_.c_str(), id_, flags_, bytes, length);
    // Leaving and counting under one lock: this runs for every message.
    std::lock_guard<std::mutex> lock(mutex_);
    if (entered) leaveLocked();
    ++handled_;
    idle_.notify_all();
  }
  void notice(int32 code) {
    callback_->OnNotice(topic_.c_str(), id_, code);
    leave();
  }
  // For notice(): enters first, so that the subscriber can enter under its
  // own lock and call without it.
  bool enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return false;
    ++running_;
    inside_.push_back(std::this_thread::get_id());
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    leaveLocked();
    idle_.notify_all();
  }
  // True once `count` messages of the subscription have been through
  // received(), or the subscription is cancelled; false at `deadline`.
  bool waitHandled(int64_t count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_until(lock, deadline, [&] { return !active_ || handled_ >= count; });
  }
  void deactivate() {
    std::unique_lock<std::mutex> lock(mutex_);
    active_ = false;
    idle_.notify_all();
    idle_.wait(lock, [this] {
      int own = 0;
      for (const auto& id : inside_) own += id == std::this_thread::get_id() ? 1 : 0;
      return running_ == own;
    });
  }

 private:
  // The calling thread's call has ended; mutex_ is held.
  void leaveLocked() {
    --running_;
    for (auto it = inside_.begin(); it != inside_.end(); ++it) {
      if (*it == std::this_thread::get_id()) {
        inside_.erase(it);
        break;
      }
    }
  }

  IPluginSubCallbackInterface* callback_;
  const std::string topic_;
  const int32 id_;
  const int32 flags_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool active_ = true;
  int running_ = 0;
  int64_t handled_ = 0;  // messages through received(), delivered or not
  std::vector<std::thread::id> inside_;
};

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* guard = static_cast<std::shared_ptr<Guard>*>(closure);
  (*guard)->received(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

// The client's last call for a closed subscription.
void onComplete(void* closure) { delete static_cast<std::shared_ptr<Guard>*>(closure); }

class NatsSubscriber;

// The live subscribers made through one client API, for drain. Shared by the
// API and its subscribers, which may outlive it.
struct SubscriberRegistry {
  std::mutex mutex;
  std::set<NatsSubscriber*> live;
};

// A subscription to wait for: its guard and how many messages the client
// had taken for it (queued and delivered) when it was looked at.
struct Arrivals {
  std::shared_ptr<Guard> guard;
  int64_t count;
};

class NatsSubscriber final : public ISubscriber {
 public:
  NatsSubscriber(std::shared_ptr<NatsLink> link, IPluginSubCallbackInterface* callback,
                 std::shared_ptr<SubscriberRegistry> registry)
      : link_(std::move(link)), callback_(callback), registry_(std::move(registry)) {
    listener_ = link_->addListener(
        [this](LinkEvent event, natsSubscription* subscription) { onLink(event, subscription); });
    std::lock_guard<std::mutex> lock(registry_->mutex);
    registry_->live.insert(this);
  }
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override {
    {
      std::lock_guard<std::mutex> lock(registry_->mutex);
      registry_->live.erase(this);
    }
    link_->removeListener(listener_);
    std::vector<int32> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& entry : entries_) left.push_back(entry.first);
    }
    for (int32 id : left) CancelSubscribe(id);
    delete this;
    return 0;
  }

  int32 SubscribeTopicPlugin(ISubscribeParam* param, int32 timeoutMs, int32) override {
    int32 refused = 0;
    SubscribeParam* ours = subscribeParamOf(param, &refused);
    if (ours == nullptr) return refused;
    std::string error;
    natsConnection* connection = link_->connection(&error);
    if (connection == nullptr) {
      setMcLastError("no NATS server reachable: " + error);
      return kMcUnreachable;
    }
    int32 id = ++nextSubscription;
    auto guard = std::make_shared<Guard>(callback_, ours->topic(), id, ours->flag());
    auto* closure = new std::shared_ptr<Guard>(guard);
    natsSubscription* subscription = nullptr;
    std::string subject = link_->subject("mc", subjectToken(ours->topic()));
    natsStatus status =
        natsConnection_Subscribe(&subscription, connection, subject.c_str(), &onMessage, closure);
    if (status == NATS_OK) {
      status = natsSubscription_SetOnCompleteCB(subscription, &onComplete, closure);
      if (status != NATS_OK) {
        // Without its completion call the closure's life is unknown: the
        // subscription is not kept.
        natsSubscription_Unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
        setMcLastError("NATS subscription: " + natsStatusText(status));
        return kMcClientFailed;
      }
    } else {
      delete closure;
      setMcLastError("NATS subscription: " + natsStatusText(status));
      return kMcClientFailed;
    }
    // The server may take another connection's publication before this
    // subscription if nothing waits for it: a round trip makes the
    // subscription live at the server before its id is handed out. When the
    // round trip fails the subscription is kept all the same; the client
    // sends it again once it reaches a server.
    natsConnection_FlushTimeout(connection, timeoutMs > 0 ? timeoutMs : kSubscribeFlushMs);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace(id, Entry{subscription, guard});
    return id;
  }

  // Adds what each subscription's client queue has taken so far. Under
  // the registry's lock (the subscriber cannot go away meanwhile).
  void arrivals(std::vector<Arrivals>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, entry] : entries_) {
      int pending = 0;
      int64_t delivered = 0;
      // One call reads both under the client's lock: a message moving from
      // the queue to the callback meanwhile is counted once.
      if (natsSubscription_GetStats(entry.subscription, &pending, nullptr, nullptr, nullptr,
                                    &delivered, nullptr) == NATS_OK) {
        out->push_back(Arrivals{entry.guard, delivered + pending});
      }
    }
  }

  int32 CancelSubscribe(int32 id) override {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = entries_.find(id);
      if (found == entries_.end()) {
        setMcLastError("no such subscription of this subscriber");
        return kMcUnknownSubscription;
      }
      entry = found->second;
      entries_.erase(found);
    }
    entry.guard->deactivate();
    natsSubscription_Unsubscribe(entry.subscription);
    natsSubscription_Destroy(entry.subscription);
    return 0;
  }

 private:
  struct Entry {
    natsSubscription* subscription = nullptr;
    std::shared_ptr<Guard> guard;
  };
  ~NatsSubscriber() = default;

  void onLink(LinkEvent event, natsSubscription* subscription) {
    int32 code = event == LinkEvent::kDisconnected  ? kMcNoticeDisconnected
                 : event == LinkEvent::kReconnected ? kMcNoticeReconnected
                                                    : kMcNoticeMessagesLost;
    std::vector<std::shared_ptr<Guard>> entered;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [id, entry] : entries_) {
        if (event == LinkEvent::kMessagesLost && entry.subscription != subscription) continue;
        if (entry.guard->enter()) entered.push_back(entry.guard);
      }
    }
    for (auto& guard : entered) guard->notice(code);
  }

  std::shared_ptr<NatsLink> link_;
  IPluginSubCallbackInterface* callback_;
  std::shared_ptr<SubscriberRegistry> registry_;
  int listener_ = 0;
  std::mutex mutex_;
  std::map<int32, Entry> entries_;
};

class NatsPublisher final : public IPublisher {
 public:
  NatsPublisher(std::shared_ptr<NatsLink> link, natsConnection* connection)
      : link_(std::move(link)), connection_(connection) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override {
    delete this;
    return 0;
  }
  int32 PublishPacked(const char* topic, IPackedView* view, int32, bool) override {
    std::string bytes;
    int32 refused = encodePublication(topic, view, &bytes);
    if (refused != 0) return refused;
    std::string subject = link_->subject("mc", subjectToken(topic));
    natsStatus status = natsConnection_Publish(connection_, subject.c_str(), bytes.data(),
                                               static_cast<int>(bytes.size()));
    if (status != NATS_OK) {
      setMcLastError("NATS publish: " + natsStatusText(status));
      return kMcClientFailed;
    }
    return 0;
  }

 private:
  ~NatsPublisher() = default;
  std::shared_ptr<NatsLink> link_;
  natsConnection* connection_;  // the link's; valid while the link lives
};

class NatsClientApi final : public IMcClientApi {
 public:
  NatsClientApi(IKnown* core, std::shared_ptr<NatsLink> link)
      : core_(core), link_(std::move(link)) {}
  int32 QueryInterface(const char* id, void** out) override {
    if (out != nullptr && isMcClientId(id)) {
      *out = static_cast<IMcClientApi*>(this);
      return 1;
    }
    return 0;
  }
  int32 AddRef() override { return core_->AddRef(); }
  int32 Release() override { return core_->Release(); }
  int32 reservedMc3() override { return 0; }
  ISubscribeParam* NewSubscribeParam() override { return new SubscribeParam(); }
  ISubscriber* NewSubscribe(IPluginSubCallbackInterface* callback, const char*, int32,
                            bool) override {
    if (callback == nullptr) {
      setMcLastError("no callback");
      return nullptr;
    }
    if (reachable() == nullptr) return nullptr;
    return new NatsSubscriber(link_, callback, registry_);
  }
  IPublisher* NewPublish(int32, int32) override {
    natsConnection* connection = reachable();
    return connection != nullptr ? new NatsPublisher(link_, connection) : nullptr;
  }
  int32 reservedMc7() override { return 0; }
  const char* GetErrorText(int32 code) override {
    switch (code) {
      case kMcUnreachable: return "no NATS server reachable";
      case kMcClientFailed: return "the NATS client refused the call";
      default: return mcErrorText(code);
    }
  }
  const char* GetLastErrorText() override { return mcLastError(); }

 private:
  // The link's connection when a server is reached now; else nullptr with
  // the reason as the last error.
  natsConnection* reachable() {
    std::string error;
    natsConnection* connection = link_->connection(&error);
    if (connection != nullptr && link_->connected()) return connection;
    if (connection != nullptr) error = "the connection is lost; the client is reconnecting";
    setMcLastError("the message centre is not reachable (NATS servers " + link_->serverList() +
                   "): " + error);
    return nullptr;
  }

 public:
  int32 drain(int32 timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!link_->flush(timeoutMs)) return -1;
    std::vector<Arrivals> waits;
    {
      std::lock_guard<std::mutex> lock(registry_->mutex);
      for (NatsSubscriber* subscriber : registry_->live) subscriber->arrivals(&waits);
    }
    for (const Arrivals& wait : waits) {
      if (!wait.guard->waitHandled(wait.count, deadline)) return -1;
    }
    return 0;
  }

 private:
  IKnown* core_;
  std::shared_ptr<NatsLink> link_;
  std::shared_ptr<SubscriberRegistry> registry_ = std::make_shared<SubscriberRegistry>();
};

}  // namespace

int32 natsCentreDrain(IKnown* core, int32 timeoutMs) {
  auto* ours = dynamic_cast<CoreService<NatsClientApi>*>(core);
  return ours != nullptr ? ours->api().drain(timeoutMs) : -1;
}

IKnown* createNatsCoreService(std::shared_ptr<NatsLink> link) {
  if (!link) return nullptr;
  return new CoreService<NatsClientApi>(std::move(link));
}

}  // namespace qvrt
