// The in-process bus and the per-node rtransmit service.
#include "platform/runtime/transport/rtransmit_bus.h"

#include "platform/runtime/esb/esb_factory.h"

namespace qvrt {

// Takes no lock: every node shares ownership of the bus, so none can still be calling it here.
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
  // Finds the mailbox an earlier send or holder left, messages included, or makes an empty one.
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
  // Read while the message is still the caller's; once queued, another thread may receive and
  // release it.
  const char* key = peekString(message, kRtKeyTag, kRtKeyIndex);
  if (key == nullptr || *key == '\0') return kRtNoKey;
  qv::MutexLock lock(mutex_);
  // Makes a missing mailbox or inbox, so sending to a key nobody holds still returns 0.
  boxes_[key].inboxes[component].push_back(message);
  return 0;
}

IESBMessage* InProcessBus::receive(const std::string& key, const char* component) {
  if (component == nullptr) return nullptr;
  qv::MutexLock lock(mutex_);
  // Lookup by find leaves no empty mailbox behind when an unknown key is polled.
  auto box = boxes_.find(key);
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

// Counts on createRTransmit having refused a null bus and attached the key.
RTransmitNode::~RTransmitNode() { bus_->detach(key_); }

int32 RTransmitNode::AddToSendQueue(IESBMessage* message, const char* componentId, int32) {
  return bus_->send(message, componentId);
}

IESBMessage* RTransmitNode::Receive(const char* componentId) {
  return bus_->receive(key_, componentId);
}

IRTransmit* createRTransmit(std::shared_ptr<InProcessBus> bus, const std::string& nodeKey) {
  // Attaching comes first: a caller refused a held key gets no node, whose destructor would
  // otherwise free the key under its real holder.
  if (!bus || !bus->attach(nodeKey)) return nullptr;
  return new RTransmitNode(std::move(bus), nodeKey);
}

}  // namespace qvrt
