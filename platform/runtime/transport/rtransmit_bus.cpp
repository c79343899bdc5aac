// The in-process bus and the per-node rtransmit service.
#include "platform/runtime/transport/rtransmit_bus.h"

#include <chrono>
#include <cstring>

#include "platform/runtime/esb/esb_factory.h"

namespace qvrt {

// Takes no lock: each node shares ownership of the bus, so none is left to call in once this runs.
InProcessBus::~InProcessBus() {
  for (auto& [key, box] : boxes_) {
    for (auto& [component, inbox] : box.inboxes) {
      for (IESBMessage* message : inbox) message->Release();
    }
  }
}

bool InProcessBus::attach(const std::string& key) {
  if (key.empty()) return false;
  qv::MutexLock lock(mutex_);
  // Finds the mailbox an earlier send or holder left, or makes an empty one, so messages filed
  // before the node existed can be received at once.
  Mailbox& box = boxes_[key];
  if (box.attached) return false;
  box.attached = true;
  return true;
}

void InProcessBus::detach(const std::string& key) {
  qv::MutexLock lock(mutex_);
  auto found = boxes_.find(key);
  if (found != boxes_.end()) found->second.attached = false;
}

int32 InProcessBus::send(IESBMessage* message, const char* component) {
  if (message == nullptr || component == nullptr || *component == '\0') return kRtArgument;
  const char* key = peekString(message, kRtKeyTag, kRtKeyIndex);
  if (key == nullptr || *key == '\0') return kRtNoKey;
  qv::MutexLock lock(mutex_);
  // Both lookups create what is missing, so a send to a key nobody has attached still returns 0
  // and the message waits.
  boxes_[key].inboxes[component].push_back(message);
  // One condition variable serves all keys, so waking a single waiter could pick one for another
  // mailbox and leave the right receiver asleep.
  changed_.notify_all();
  return 0;
}

IESBMessage* InProcessBus::receive(const std::string& key, const char* component) {
  if (component == nullptr) return nullptr;
  qv::MutexLock lock(mutex_);
  return takeLocked(key, component);
}

IESBMessage* InProcessBus::receiveWait(const std::string& key, const char* component,
                                       int32 timeoutMs) {
  if (component == nullptr) return nullptr;
  // Fixed once, so wakeups meant for other mailboxes do not prolong the wait. A timeout of 0 or -5
  // gives a deadline of now: the call looks without sleeping.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  qv::MutexLock lock(mutex_);
  for (;;) {
    // Messages come before interrupts: if both are pending, this call returns the message and the
    // flag stays set for a later one.
    if (IESBMessage* message = takeLocked(key, component)) return message;
    // A mailbox is never removed, so the reference outlives the waits.
    Mailbox& box = boxes_[key];
    if (box.interrupted) {
      box.interrupted = false;
      return nullptr;
    }
    if (changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
      // A message may be filed between the timeout and retaking the mutex, hence the last look.
      return takeLocked(key, component);
    }
  }
}

void InProcessBus::interrupt(const std::string& key) {
  qv::MutexLock lock(mutex_);
  boxes_[key].interrupted = true;
  changed_.notify_all();
}

IESBMessage* InProcessBus::takeLocked(const std::string& key, const char* component) {
  auto box = boxes_.find(key);
  // Uses find, not [], so polling an unknown key adds no mailbox.
  if (box == boxes_.end() || !box->second.attached) return nullptr;
  auto inbox = box->second.inboxes.find(component);
  if (inbox == box->second.inboxes.end() || inbox->second.empty()) return nullptr;
  IESBMessage* message = inbox->second.front();
  inbox->second.pop_front();
  return message;
}

size_t InProcessBus::waiting(const std::string& key) {
  qv::MutexLock lock(mutex_);
  auto box = boxes_.find(key);
  if (box == boxes_.end()) return 0;
  size_t count = 0;
  for (auto& [component, inbox] : box->second.inboxes) count += inbox.size();
  return count;
}

RTransmitNode::RTransmitNode(std::shared_ptr<InProcessBus> bus, std::string key)
    : bus_(std::move(bus)), key_(std::move(key)) {}

// Runs while bus_ and key_ are still alive; the node's share of the bus goes afterwards.
RTransmitNode::~RTransmitNode() { bus_->detach(key_); }

int32 RTransmitNode::AddToSendQueue(IESBMessage* message, const char* componentId, int32) {
  return bus_->send(message, componentId);
}

IESBMessage* RTransmitNode::Receive(const char* componentId) {
  return bus_->receive(key_, componentId);
}

int32 RTransmitNode::QueryInterface(const char* id, void** out) {
  if (id != nullptr && out != nullptr && std::strcmp(id, kRTransmitWaitId) == 0) {
    *out = static_cast<IRTransmitWait*>(&wait_);
    return 1;
  }
  return RTransmitFrame::QueryInterface(id, out);
}

IESBMessage* RTransmitNode::Wait::ReceiveWait(const char* componentId, int32 timeoutMs) {
  return node_.bus_->receiveWait(node_.key_, componentId, timeoutMs);
}

void RTransmitNode::Wait::Interrupt() { node_.bus_->interrupt(node_.key_); }

IRTransmit* createRTransmit(std::shared_ptr<InProcessBus> bus, const std::string& nodeKey) {
  // Attaching comes before construction because the node's destructor detaches unconditionally: a
  // node built for a key held elsewhere would free that holder's key.
  if (!bus || !bus->attach(nodeKey)) return nullptr;
  return new RTransmitNode(std::move(bus), nodeKey);
}

}  // namespace qvrt
