#include "platform/runtime/transport/nats_rtransmit.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/transport/nats_subject.h"
#include "platform/runtime/transport/rtransmit_bus.h"
#include "platform/runtime/transport/rtransmit_frame.h"

namespace qvrt {

namespace {

constexpr const char* kWhere = "NatsRTransmit";
constexpr int32 kLogFailure = -1;
constexpr int64_t kNanosPerSecond = 1000000000;
// A message handed out and not acknowledged (the receiver died with it) is
// offered again after this.
constexpr int64_t kConsumerAckWaitNs = 30 * kNanosPerSecond;
// Window in which the stream recognises a repeated send by its id.
constexpr int64_t kDuplicateWindowNs = 120 * kNanosPerSecond;
constexpr auto kLongestPause = std::chrono::milliseconds(1000);
constexpr auto kConsumerRetry = std::chrono::milliseconds(500);
// Longest a Receive waits for the server's answer when nothing is there. A
// message that the server sends later is kept by the client for the next
// Receive.
constexpr int64_t kReceiveWaitMs = 5;
// Messages asked for at once. One at a time, a busy receiver paid a round
// trip per message, and whenever one answer came later than the wait above
// its caller paused (200 ms for the notices' worker): under a steady load
// the peers fell seconds behind. The rest of a batch waits here,
// unacknowledged, for the next calls.
constexpr int kFetchBatch = 64;
// A ReceiveWait asks the server in slices of this, so an Interrupt ends it
// within one slice.
constexpr int64_t kWaitSliceMs = 50;
// Undecodable messages skipped by one Receive before it gives up.
constexpr int kMalformedSkips = 16;
// How often drain asks the server about a consumer that still holds messages.
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

enum class Sent { kStored, kTransient, kRefused };

std::string statusText(natsStatus status, jsErrCode code) {
  std::string text = natsStatusText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

std::string randomTag() {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> pick;
  char text[24];
  std::snprintf(text, sizeof(text), "%016llx", pick(device));
  return text;
}

class NatsRTransmit final : public RTransmitFrame {
 public:
  int32 QueryInterface(const char* id, void** out) override {
    if (id != nullptr && out != nullptr && std::strcmp(id, kRTransmitWaitId) == 0) {
      *out = static_cast<IRTransmitWait*>(&wait_);
      return 1;
    }
    return RTransmitFrame::QueryInterface(id, out);
  }

  NatsRTransmit(std::shared_ptr<NatsLink> link, std::string key, ILogService* logService)
      : link_(std::move(link)), key_(std::move(key)), log_(logService), tag_(randomTag()) {
    listener_ = link_->addListener([this](LinkEvent event, natsSubscription*) {
      if (event == LinkEvent::kReconnected) {
        // The stream may be new (a server that lost its store).
        streamReady_ = false;
        std::lock_guard<std::mutex> lock(outboxMutex_);
        kicked_ = true;
        wake_.notify_all();
      }
    });
    sender_ = std::thread([this] { sendHeld(); });
  }

  int32 AddToSendQueue(IESBMessage* message, const char* componentId, int32) override {
    if (message == nullptr || componentId == nullptr || *componentId == '\0') return kRtArgument;
    const char* key = peekString(message, kRtKeyTag, kRtKeyIndex);
    if (key == nullptr || *key == '\0') return kRtNoKey;
    int32 length = 0;
    void* buffer = message->GetBuffer(&length);
    if (buffer == nullptr || length < 0) return kRtEncode;
    Pending pending;
    pending.subject = subjectOf(key, componentId);
    pending.bytes.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
    message->FreeBuffer(buffer);
    pending.id = tag_ + "-" + std::to_string(++sequence_);

    std::lock_guard<std::mutex> sending(sendMutex_);
    bool queued;
    {
      std::lock_guard<std::mutex> lock(outboxMutex_);
      queued = !outbox_.empty();
    }
    // Behind held messages a new one waits its turn: the outbox keeps the
    // order of the sends.
    if (!queued && link_->connected()) {
      Sent sent = publish(pending);
      if (sent == Sent::kStored) {
        message->Release();
        return 0;
      }
      if (sent == Sent::kRefused) return kRtArgument;
    }
    {
      std::lock_guard<std::mutex> lock(outboxMutex_);
      if (static_cast<int>(outbox_.size()) >= link_->settings().outboxLimit) return kRtOutboxFull;
      outbox_.push_back(std::move(pending));
      wake_.notify_all();
    }
    message->Release();
    return 0;
  }

  IESBMessage* Receive(const char* componentId) override { return take(componentId, 0); }

  // As Receive, but waits up to timeoutMs for a message when none is there;
  // nullptr at once after an Interrupt.
  IESBMessage* receiveWait(const char* componentId, int32 timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (interrupted_.exchange(false)) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      IESBMessage* message = take(componentId, std::clamp<int64_t>(left, 0, kWaitSliceMs));
      if (message != nullptr || left <= 0) return message;
      // Without a link the server cannot be asked: the slice is a sleep.
      if (!link_->connected()) {
        std::unique_lock<std::mutex> lock(interruptMutex_);
        interruptWake_.wait_for(lock,
                                std::chrono::milliseconds(std::min<int64_t>(left, kWaitSliceMs)),
                                [this] { return interrupted_.load(); });
      }
    }
  }

  void interrupt() {
    std::lock_guard<std::mutex> lock(interruptMutex_);
    interrupted_ = true;
    interruptWake_.notify_all();
  }

  // The next message for componentId: one a batch left, else a batch asked
  // of the server, waiting up to waitMs (kReceiveWaitMs at least) for it.
  IESBMessage* take(const char* componentId, int64_t waitMs) {
    if (componentId == nullptr || *componentId == '\0') return nullptr;
    if (link_->connection(nullptr) == nullptr || !link_->connected()) return nullptr;
    std::lock_guard<std::mutex> lock(receiveMutex_);
    std::deque<natsMsg*>& held = held_[componentId];
    for (int skipped = 0; skipped < kMalformedSkips;) {
      if (held.empty() && !fetch(componentId, std::max(waitMs, kReceiveWaitMs), held)) {
        return nullptr;
      }
      natsMsg* msg = held.front();
      held.pop_front();
      auto* message = new EsbMessage();
      int32 loaded = message->SetBuffer(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
      // Taken either way: a message that cannot be read now never can.
      natsMsg_Ack(msg, nullptr);
      natsMsg_Destroy(msg);
      if (loaded == 0) return message;
      message->Release();
      log("a message that is no encoded ESB message was taken and dropped");
      ++skipped;
    }
    return nullptr;
  }

  int outboxSize() {
    std::lock_guard<std::mutex> lock(outboxMutex_);
    return static_cast<int>(outbox_.size());
  }

  int32 drain(const char* component, int32 timeoutMs) {
    if (component == nullptr || *component == '\0') return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    {
      std::unique_lock<std::mutex> lock(outboxMutex_);
      if (!drained_.wait_until(lock, deadline, [this] { return outbox_.empty(); })) return -1;
    }
    std::string durable = durableOf(component);
    for (;;) {
      // Connects when nothing has yet (the link connects on demand).
      jsCtx* js = link_->connection(nullptr) != nullptr ? link_->jetStream() : nullptr;
      jsConsumerInfo* info = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      bool empty = false;
      if (js != nullptr && js_GetConsumerInfo(&info, js, link_->settings().stream.c_str(),
                                              durable.c_str(), nullptr, &code) == NATS_OK) {
        // Nothing left to hand out, and what was handed out acknowledged:
        // Receive acknowledges as it hands a message over.
        empty = info->NumPending == 0 && info->NumAckPending == 0;
        jsConsumerInfo_Destroy(info);
      }
      if (empty) return 0;
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(kDrainPoll);
    }
  }

 private:
  struct Pending {
    std::string subject;
    std::string bytes;
    std::string id;
  };

  ~NatsRTransmit() override {
    link_->removeListener(listener_);
    {
      std::lock_guard<std::mutex> lock(outboxMutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    sender_.join();
    for (auto& [component, held] : held_) {
      // Never handed out: offered again at once to the next holder of the
      // key, not after the consumer's wait for an acknowledgement.
      for (natsMsg* msg : held) {
        natsMsg_Nak(msg, nullptr);
        natsMsg_Destroy(msg);
      }
    }
    for (auto& [component, subscription] : consumers_) {
      // The durable consumer stays on the server for the next holder of
      // the key; only this process's interest ends.
      if (subscription != nullptr) natsSubscription_Destroy(subscription);
    }
    if (!outbox_.empty()) {
      log(std::to_string(outbox_.size()) +
          " messages were still waiting for a NATS server and are dropped");
    }
  }

  std::string subjectOf(const std::string& key, const std::string& component) const {
    return link_->subject("rt", subjectToken(key) + "." + subjectToken(component));
  }
  std::string durableOf(const std::string& component) const {
    return subjectToken(key_) + "__" + subjectToken(component);
  }

  // Asks the server for up to kFetchBatch messages into `held`; false when
  // none came. Holds receiveMutex_.
  bool fetch(const std::string& component, int64_t waitMs, std::deque<natsMsg*>& held) {
    natsSubscription* subscription = consumer(component);
    if (subscription == nullptr) return false;
    natsMsgList list{nullptr, 0};
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = natsSubscription_Fetch(&list, subscription, kFetchBatch, waitMs, &code);
    if (status != NATS_OK || list.Count == 0) {
      natsMsgList_Destroy(&list);
      // Nothing there is a time-out or "not found"; anything else (the
      // consumer deleted, the subscription closed) makes the consumer
      // again at a later call.
      if (status != NATS_OK && status != NATS_TIMEOUT && status != NATS_NOT_FOUND) {
        logOnce("the consumer for " + component + " is made again: " + statusText(status, code));
        natsSubscription_Destroy(subscription);
        consumers_[component] = nullptr;
      }
      return false;
    }
    for (int i = 0; i < list.Count; ++i) {
      held.push_back(list.Msgs[i]);
      list.Msgs[i] = nullptr;  // now held here, destroyed as it is taken
    }
    natsMsgList_Destroy(&list);
    return true;
  }

  // Creates the stream when it is not there. Any thread holding
  // sendMutex_ or receiveMutex_; the stream's creation is idempotent.
  bool ensureStream(jsCtx* js) {
    if (streamReady_.load()) return true;
    const NatsSettings& settings = link_->settings();
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
    if (status == NATS_OK) {
      jsStreamInfo_Destroy(info);
      streamReady_ = true;
      return true;
    }
    if (status != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
      logOnce("the stream " + settings.stream +
              " cannot be looked up: " + statusText(status, code));
      return false;
    }
    std::string subjects = settings.prefix + ".rt.>";
    const char* subjectList[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = settings.stream.c_str();
    config.Subjects = subjectList;
    config.SubjectsLen = 1;
    config.Retention = js_WorkQueuePolicy;
    config.Storage = js_FileStorage;
    config.Replicas = settings.replicas;
    config.MaxAge = settings.maxAgeSeconds * kNanosPerSecond;
    config.Duplicates = kDuplicateWindowNs;
    info = nullptr;
    code = static_cast<jsErrCode>(0);
    status = js_AddStream(&info, js, &config, nullptr, &code);
    if (info != nullptr) jsStreamInfo_Destroy(info);
    if (status == NATS_OK || code == JSStreamNameExistErr) {
      streamReady_ = true;
      return true;
    }
    logOnce("the stream " + settings.stream + " cannot be made: " + statusText(status, code));
    return false;
  }

  Sent publish(const Pending& pending) {
    jsCtx* js = link_->jetStream();
    if (js == nullptr || !link_->connected()) return Sent::kTransient;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ensureStream(js)) return Sent::kTransient;
      jsPubOptions options;
      jsPubOptions_Init(&options);
      options.MsgId = pending.id.c_str();
      options.MaxWait = link_->settings().ackWaitMs;
      jsPubAck* ack = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      natsStatus status = js_Publish(&ack, js, pending.subject.c_str(), pending.bytes.data(),
                                     static_cast<int>(pending.bytes.size()), &options, &code);
      if (ack != nullptr) jsPubAck_Destroy(ack);
      if (status == NATS_OK) return Sent::kStored;
      if (status == NATS_MAX_PAYLOAD || status == NATS_INVALID_ARG ||
          status == NATS_INVALID_SUBJECT) {
        log("a message is refused by the NATS server: " + statusText(status, code));
        return Sent::kRefused;
      }
      // No stream listens on the subject (deleted, or a server that lost
      // its store): made again, once.
      if (status == NATS_NO_RESPONDERS || code == JSStreamNotFoundErr) {
        streamReady_ = false;
        continue;
      }
      return Sent::kTransient;
    }
    return Sent::kTransient;
  }

  // The pull subscription of this node's durable consumer for `component`;
  // nullptr while it cannot be had (retried after a pause).
  natsSubscription* consumer(const std::string& component) {
    natsSubscription*& subscription = consumers_[component];
    if (subscription != nullptr) return subscription;
    auto now = std::chrono::steady_clock::now();
    auto& last = lastConsumerAttempt_[component];
    if (now - last < kConsumerRetry) return nullptr;
    last = now;
    jsCtx* js = link_->jetStream();
    if (js == nullptr || !ensureStream(js)) return nullptr;
    std::string filter = subjectOf(key_, component);
    std::string durable = durableOf(component);
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = link_->settings().stream.c_str();
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.AckWait = kConsumerAckWaitNs;
    options.Config.DeliverPolicy = js_DeliverAll;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_PullSubscribe(&subscription, js, filter.c_str(), durable.c_str(),
                                         nullptr, &options, &code);
    if (status != NATS_OK) {
      subscription = nullptr;
      logOnce("the consumer " + durable + " cannot be had: " + statusText(status, code));
      return nullptr;
    }
    return subscription;
  }

  // The sender thread: sends the outbox, in order, whenever a server takes
  // messages; pauses (growing to a second) while none does.
  void sendHeld() {
    auto pause = std::chrono::milliseconds(link_->settings().reconnectWaitMs);
    std::unique_lock<std::mutex> lock(outboxMutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !outbox_.empty(); });
      if (stopping_) return;
      lock.unlock();
      bool progress = false;
      if (link_->connection(nullptr) != nullptr && link_->connected()) {
        std::lock_guard<std::mutex> sending(sendMutex_);
        Pending head;
        {
          std::lock_guard<std::mutex> peek(outboxMutex_);
          if (!outbox_.empty()) head = outbox_.front();
        }
        if (!head.subject.empty()) {
          Sent sent = publish(head);
          if (sent != Sent::kTransient) {
            std::lock_guard<std::mutex> pop(outboxMutex_);
            outbox_.pop_front();
            if (outbox_.empty()) drained_.notify_all();
            progress = true;
          }
        }
      }
      lock.lock();
      if (progress) {
        pause = std::chrono::milliseconds(link_->settings().reconnectWaitMs);
        continue;
      }
      // A reconnection cuts the pause short.
      kicked_ = false;
      wake_.wait_for(lock, pause, [this] { return stopping_ || kicked_; });
      pause = kicked_ ? std::chrono::milliseconds(link_->settings().reconnectWaitMs)
                      : std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    }
  }

  void log(const std::string& text) const {
    if (log_ != nullptr)
      log_->logError(kWhere, kLogFailure, key_.c_str(), text.c_str(), nullptr, nullptr);
  }
  // The same failure is logged once until another one comes.
  void logOnce(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    if (text == lastLogged_) return;
    lastLogged_ = text;
    log(text);
  }

  std::shared_ptr<NatsLink> link_;
  const std::string key_;
  ILogService* log_;
  const std::string tag_;
  std::atomic<unsigned long long> sequence_{0};
  std::atomic<bool> streamReady_{false};
  int listener_ = 0;

  // Serialises sends (direct and from the outbox) so they keep their order.
  std::mutex sendMutex_;
  // State below is guarded by outboxMutex_.
  std::mutex outboxMutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;  // the outbox became empty
  std::deque<Pending> outbox_;
  bool stopping_ = false;
  bool kicked_ = false;
  std::thread sender_;

  // State below is guarded by receiveMutex_.
  std::mutex receiveMutex_;
  std::map<std::string, natsSubscription*> consumers_;
  std::map<std::string, std::deque<natsMsg*>> held_;  // fetched, not handed out yet
  std::map<std::string, std::chrono::steady_clock::time_point> lastConsumerAttempt_;

  std::mutex logMutex_;
  std::string lastLogged_;

  // An Interrupt with no ReceiveWait under way ends the next one.
  std::atomic<bool> interrupted_{false};
  std::mutex interruptMutex_;
  std::condition_variable interruptWake_;

  class Wait final : public RTransmitWaitPart {
   public:
    explicit Wait(NatsRTransmit& service) : service_(service) {}
    IESBMessage* ReceiveWait(const char* componentId, int32 timeoutMs) override {
      return service_.receiveWait(componentId, timeoutMs);
    }
    void Interrupt() override { service_.interrupt(); }

   private:
    NatsRTransmit& service_;
  };
  Wait wait_{*this};
};

}  // namespace

IRTransmit* createNatsRTransmit(std::shared_ptr<NatsLink> link, const std::string& nodeKey,
                                ILogService* log) {
  if (!link || nodeKey.empty()) return nullptr;
  return new NatsRTransmit(std::move(link), nodeKey, log);
}

int natsOutboxSize(IRTransmit* service) {
  auto* ours = dynamic_cast<NatsRTransmit*>(service);
  return ours != nullptr ? ours->outboxSize() : 0;
}

int32 natsRTransmitDrain(IRTransmit* service, const char* componentId, int32 timeoutMs) {
  auto* ours = dynamic_cast<NatsRTransmit*>(service);
  return ours != nullptr ? ours->drain(componentId, timeoutMs) : -1;
}

}  // namespace qvrt
