// The in-process message centre: subscriptions, delivery threads, and the
// client API objects of the core service.
#include "platform/runtime/transport/message_centre.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/runtime/esb/esb_factory.h"

namespace qvrt {

namespace {
// Carries messages from publishers to subscriber callbacks within one process. A publish encodes
// the record set once, looks up the topic's entries under the centre's lock and then posts the
// shared bytes to each Delivery, whose own thread calls the callback. Locks are taken centre
// first, then Delivery, and callbacks run with neither held, so they may call back in. Cancelling
// takes the entry out of the centre before silencing the Delivery. Failures leave their reason in
// this per-thread text.
thread_local std::string lastError;

}  // namespace

const char* mcLastError() { return lastError.c_str(); }

// The success paths here do not clear the text, so it says something only right after a call that
// reported failure.
void setMcLastError(const std::string& text) { lastError = text; }

// On a refusal *bytes keeps its former content.
int32 encodePublication(const char* topic, IPackedView* view, std::string* bytes) {
  if (topic == nullptr || *topic == '\0') {
    setMcLastError("no topic");
    return kMcNoTopic;
  }
  if (view == nullptr || view->length() < 0 || (view->data() == nullptr && view->length() > 0)) {
    setMcLastError("no record set");
    return kMcArgument;
  }
  auto* message = new EsbMessage();
  IESBItem* item = message->GetItem(kMcRecordTag);
  item->SetString(topic, 0);
  // An empty record set may come with a null data pointer; a non-null one is passed in its place,
  // with length 0.
  item->SetRawData(view->data() != nullptr ? view->data() : "", view->length());
  *bytes = message->encode();
  message->Release();
  return 0;
}

const char* mcErrorText(int32 code) {
  switch (code) {
    case 0: return "no error";
    case kMcArgument: return "missing or foreign argument";
    case kMcNoTopic: return "no topic name";
    case kMcUnknownSubscription: return "unknown subscription";
    case kMcQueueFull: return "a subscriber's queue stayed full";
    case kMcEncode: return "message could not be built";
    default: return "unknown error";
  }
}

bool isMcClientId(const char* id) {
  return id != nullptr && (std::strcmp(id, "mcclientapi") == 0 || std::strcmp(id, "mcapi") == 0);
}

// The thread is not started here: it needs a shared_ptr to this object, which exists only after
// construction.
Delivery::Delivery(IPluginSubCallbackInterface* callback) : callback_(callback) {}

Delivery::~Delivery() {
  // The last owner may be the delivery thread itself (its subscriber was
  // released inside a callback): it has finished run() by now.
  if (thread_.joinable()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process, so one of the two must happen.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// Call once, with the pointer that owns this object. Since the thread keeps that reference until
// run() returns, dropping the others does not end it; stop() does.
void Delivery::start(std::shared_ptr<Delivery> self) {
  // The thread holds its own reference: it may outlive the subscriber when
  // the subscriber is released from within a callback.
  thread_ = std::thread([self = std::move(self)] { self->run(); });
}

bool Delivery::post(std::shared_ptr<const std::string> bytes, const std::string& topic,
                    int32 subscription, int32 flags, int32 timeoutMs) {
  qv::MutexLock lock(mutex_);
  // Stopping counts as room, so that stop() frees publishers waiting here.
  auto roomy = [this]()
                   REQUIRES(mutex_) { return stopping_ || jobs_.size() < kMcDeliveryCapacity; };
  if (!roomy()) {
    // Negative waits without limit, 0 not at all: with 10000 jobs queued and timeoutMs 0 the
    // message is dropped at once.
    if (timeoutMs < 0) {
      space_.wait(lock.native(), roomy);
    } else if (timeoutMs > 0) {
      space_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs), roomy);
    }
  }
  // Tested after the wait, as the subscription may have been cancelled meanwhile; that is not
  // reported as a loss.
  if (stopping_ || active_.count(subscription) == 0) return true;  // nobody to miss it
  if (jobs_.size() >= kMcDeliveryCapacity) {
    // One entry per subscription: 50 messages lost before the thread gets here still give a single
    // notice.
    lost_[subscription] = topic;
    work_.notify_one();
    return false;
  }
  jobs_.push_back(Job{std::move(bytes), topic, subscription, flags});
  work_.notify_one();
  return true;
}

void Delivery::activate(int32 subscription) {
  qv::MutexLock lock(mutex_);
  active_.insert(subscription);
}

void Delivery::deactivate(int32 subscription) {
  qv::MutexLock lock(mutex_);
  active_.erase(subscription);
  lost_.erase(subscription);
  for (auto job = jobs_.begin(); job != jobs_.end();) {
    job = job->subscription == subscription ? jobs_.erase(job) : job + 1;
  }
  // Removed jobs may have made room for waiting publishers and may have been the last thing
  // drain() waited for.
  space_.notify_all();
  idle_.notify_all();
  // Waiting here would never end, since running_ is reset only after this very callback returns.
  if (std::this_thread::get_id() == thread_.get_id()) return;  // cancelled from its callback
  idle_.wait(lock.native(),
             [this, subscription]() REQUIRES(mutex_) { return running_ != subscription; });
}

void Delivery::stop() {
  {
    qv::MutexLock lock(mutex_);
    // Set under the lock, so run() cannot miss it between testing its condition and going to
    // sleep. Queued messages are discarded, not delivered.
    stopping_ = true;
    active_.clear();
    jobs_.clear();
    lost_.clear();
  }
  work_.notify_all();
  space_.notify_all();
  idle_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;  // run() ends after the callback
  // Joined without the lock, which run() needs to take again before it can return.
  thread_.join();
}

void Delivery::run() {
  qv::MutexLock lock(mutex_);
  for (;;) {
    work_.wait(lock.native(),
               [this]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty() || !lost_.empty(); });
    if (stopping_) return;
    // Losses go first, so a notice may overtake messages queued before the loss.
    if (!lost_.empty()) {
      // A copy, so the text outlives the erase and stays valid during the call.
      auto [subscription, topic] = *lost_.begin();
      lost_.erase(lost_.begin());
      running_ = subscription;
      lock.unlock();
      callback_->OnNotice(topic.c_str(), subscription, kMcNoticeLost);
      lock.lock();
      running_ = 0;
      idle_.notify_all();
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    space_.notify_one();
    if (active_.count(job.subscription) == 0) {
      idle_.notify_all();
      continue;
    }
    // Marked while the lock is still held: deactivate() either removed the
    // subscription before this point or waits for the call to end.
    running_ = job.subscription;
    lock.unlock();
    // The local job holds a share of the bytes, so the data stays valid for the whole call even if
    // the queue is cleared meanwhile.
    callback_->OnReceived(job.topic.c_str(), job.subscription, job.flags, job.bytes->data(),
                          static_cast<int32>(job.bytes->size()));
    lock.lock();
    running_ = 0;
    idle_.notify_all();
  }
}

void Delivery::drain() {
  qv::MutexLock lock(mutex_);
  // The running test is needed because a job leaves the queue before its callback starts.
  idle_.wait(lock.native(), [this]() REQUIRES(mutex_) {
    return stopping_ || (jobs_.empty() && lost_.empty() && running_ == 0);
  });
}

int32 MessageCentre::subscribe(const std::string& topic, int32 flags,
                               std::shared_ptr<Delivery> delivery) {
  qv::MutexLock lock(mutex_);
  // Numbers start at 1 and are not handed out again after a cancel; 0 stays free to mean "no
  // callback running" in Delivery.
  int32 id = ++next_;
  // Must precede the entry becoming visible: post() silently skips a subscription that is not
  // active.
  delivery->activate(id);
  deliveries_.erase(std::remove_if(deliveries_.begin(), deliveries_.end(),
                                   [](const std::weak_ptr<Delivery>& d) { return d.expired(); }),
                    deliveries_.end());
  deliveries_.push_back(delivery);
  entries_.emplace(id, Entry{topic, flags, std::move(delivery)});
  return id;
}

// Only hides the subscription from later publishes; what is already queued is left to
// Delivery::deactivate() or stop().
bool MessageCentre::unsubscribe(int32 subscription) {
  qv::MutexLock lock(mutex_);
  return entries_.erase(subscription) != 0;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the caller moves its reference in
int32 MessageCentre::publish(const std::string& topic, std::shared_ptr<const std::string> bytes,
                             int32 timeoutMs) {
  // The copies keep each Delivery alive while posting, even if its subscriber is released
  // meanwhile.
  std::vector<std::pair<int32, Entry>> targets;
  {
    qv::MutexLock lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (entry.topic == topic) targets.emplace_back(id, entry);
    }
  }
  // Posted outside the lock: a full subscriber delays only its publishers.
  int32 result = 0;
  // Goes on after a full queue, so the others still get the message. Waits add up: two full
  // subscribers at 500 ms may hold the publisher for about a second.
  for (auto& [id, entry] : targets) {
    if (!entry.delivery->post(bytes, topic, id, entry.flags, timeoutMs)) result = kMcQueueFull;
  }
  return result;
}

void MessageCentre::drain() {
  std::vector<std::shared_ptr<Delivery>> live;
  {
    qv::MutexLock lock(mutex_);
    for (const std::weak_ptr<Delivery>& d : deliveries_) {
      if (std::shared_ptr<Delivery> delivery = d.lock()) live.push_back(std::move(delivery));
    }
  }
  // Waits without the centre's lock, so callbacks still running can subscribe or publish.
  for (const std::shared_ptr<Delivery>& delivery : live) delivery->drain();
}

size_t MessageCentre::subscriptions(const std::string& topic) {
  qv::MutexLock lock(mutex_);
  size_t count = 0;
  for (const auto& [id, entry] : entries_) count += entry.topic == topic ? 1 : 0;
  return count;
}

// AddRef does not count, so the first Release deletes. Subscribing copies topic and flag, so the
// parameter may go right afterwards.
int32 SubscribeParam::Release() {
  delete this;
  return 0;
}

int32 SubscribeParam::SetTopicName(const char* topic) {
  if (topic == nullptr || *topic == '\0') return kMcNoTopic;
  topic_ = topic;
  return 0;
}

int32 SubscribeParam::SetParamFlag(int32 flag) {
  flag_ = flag;
  return 0;
}

Subscriber::Subscriber(std::shared_ptr<MessageCentre> centre, IPluginSubCallbackInterface* callback,
                       std::string name)
    : centre_(std::move(centre)),
      delivery_(std::make_shared<Delivery>(callback)),
      name_(std::move(name)) {
  delivery_->start(delivery_);
}

int32 Subscriber::Release() {
  std::set<int32> left;
  {
    qv::MutexLock lock(mutex_);
    // Emptied under the lock but handled outside it: stop() may wait for a callback that itself
    // calls CancelSubscribe, which needs this lock.
    left.swap(subscriptions_);
  }
  for (int32 id : left) centre_->unsubscribe(id);
  delivery_->stop();
  delete this;
  return 0;
}

SubscribeParam* subscribeParamOf(ISubscribeParam* param, int32* refused) {
  // The cast gives nullptr for a null pointer as well as for a foreign object, so one test covers
  // both.
  auto* ours = dynamic_cast<SubscribeParam*>(param);
  if (ours == nullptr) {
    setMcLastError("subscription parameter missing or not made by this centre");
    *refused = kMcArgument;
    return nullptr;
  }
  if (ours->topic().empty()) {
    setMcLastError("subscription parameter without a topic");
    *refused = kMcNoTopic;
    return nullptr;
  }
  return ours;
}

int32 Subscriber::SubscribeTopicPlugin(ISubscribeParam* param, int32, int32) {
  int32 refused = 0;
  SubscribeParam* ours = subscribeParamOf(param, &refused);
  if (ours == nullptr) return refused;
  int32 id = centre_->subscribe(ours->topic(), ours->flag(), delivery_);
  qv::MutexLock lock(mutex_);
  subscriptions_.insert(id);
  return id;
}

int32 Subscriber::CancelSubscribe(int32 subscription) {
  {
    qv::MutexLock lock(mutex_);
    // Numbers are shared across the centre, so this keeps one subscriber from cancelling
    // another's; of two simultaneous cancels only one goes on.
    if (subscriptions_.erase(subscription) == 0) {
      setMcLastError("no such subscription of this subscriber");
      return kMcUnknownSubscription;
    }
  }
  // In this order no new publish finds the subscription, and one that had already copied the entry
  // is turned away by post() once it is inactive.
  centre_->unsubscribe(subscription);
  delivery_->deactivate(subscription);
  return 0;
}

int32 Publisher::Release() {
  delete this;
  return 0;
}

int32 Publisher::PublishPacked(const char* topic, IPackedView* view, int32 timeoutMs, bool) {
  std::string encoded;
  int32 refused = encodePublication(topic, view, &encoded);
  if (refused != 0) return refused;
  // Encoded once, shared by every subscriber's queue.
  auto bytes = std::make_shared<const std::string>(std::move(encoded));
  int32 rc = centre_->publish(topic, std::move(bytes), timeoutMs);
  // The other subscribers did receive the message, so publishing it again would give them a
  // duplicate.
  if (rc != 0) setMcLastError("a subscriber's queue stayed full; it missed the message");
  return rc;
}

// Adds no reference; on 0, `out` is left untouched.
int32 McClientApi::QueryInterface(const char* id, void** out) {
  if (out != nullptr && isMcClientId(id)) {
    *out = static_cast<IMcClientApi*>(this);
    return 1;
  }
  return 0;
}

ISubscribeParam* McClientApi::NewSubscribeParam() { return new SubscribeParam(); }

ISubscriber* McClientApi::NewSubscribe(IPluginSubCallbackInterface* callback, const char* name,
                                       int32, bool) {
  // Refused here because the delivery thread calls the callback without testing it.
  if (callback == nullptr) {
    setMcLastError("no callback");
    return nullptr;
  }
  return new Subscriber(centre_, callback, name != nullptr ? name : "");
}

IPublisher* McClientApi::NewPublish(int32, int32) { return new Publisher(centre_); }

const char* McClientApi::GetErrorText(int32 code) { return mcErrorText(code); }

const char* McClientApi::GetLastErrorText() { return mcLastError(); }

IKnown* createCoreService(std::shared_ptr<MessageCentre> centre) {
  // The client objects use the centre without testing it, so a null one is refused before any
  // exist.
  if (!centre) return nullptr;
  return new CoreService<McClientApi>(std::move(centre));
}

}  // namespace qvrt
