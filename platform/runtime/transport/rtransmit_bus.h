// The in-process reliable transmit: nodes of one process share an
// InProcessBus; each node has an IRTransmit ("rtransmit") bound to its own
// key. Messages travel by pointer (ownership moves), not as bytes.
//
//   auto bus = std::make_shared<qvrt::InProcessBus>();
//   IRTransmit* a = qvrt::createRTransmit(bus, "node-a");
//   IRTransmit* b = qvrt::createRTransmit(bus, "node-b");
//   msg->GetItem(9)->SetString("node-b", 0);
//   a->AddToSendQueue(msg, "com.example.component", 120);  // now b's
//   IESBMessage* got = b->Receive("com.example.component");
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_RTRANSMIT_BUS_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_RTRANSMIT_BUS_H_

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/annotated_mutex.h"
#include "host/component_ids.h"
#include "host/esb.h"
#include "host/rtransmit.h"
#include "platform/runtime/transport/rtransmit_frame.h"

namespace qvrt {

constexpr const char* kRTransmitId = qvid::kRTransmit;

// Where the destination key of a message is read: item 9, text 0.
constexpr int32 kRtKeyTag = 9;
constexpr int32 kRtKeyIndex = 0;

constexpr int32 kRtArgument = -1;  // no message or no component
constexpr int32 kRtNoKey = -2;     // item 9 index 0 missing or empty

// The mailboxes of every node key of a process. A message for a key that no
// node holds yet waits in that key's mailbox until a node takes the key;
// a node that goes away leaves its undelivered messages for the next holder
// of its key. Nothing is dropped while the bus lives; its destructor
// releases what is left. Thread-safe.
class InProcessBus {
 public:
  InProcessBus() = default;
  InProcessBus(const InProcessBus&) = delete;
  InProcessBus& operator=(const InProcessBus&) = delete;
  ~InProcessBus();

  // Takes `key` for a node; false when it is empty or held already.
  bool attach(const std::string& key);
  // Gives the key back; its mailbox stays.
  void detach(const std::string& key);
  // Files the message (now the bus's) under its destination key and
  // `component`; 0, or kRtArgument / kRtNoKey (the message stays the
  // caller's).
  int32 send(IESBMessage* message, const char* component);
  // The oldest message for (key, component), now the caller's; nullptr when
  // none waits or the key is not attached.
  IESBMessage* receive(const std::string& key, const char* component);
  // As receive, but when none waits, waits up to `timeoutMs` for one, or
  // until interrupt(key); nullptr when none came.
  IESBMessage* receiveWait(const std::string& key, const char* component, int32 timeoutMs);
  // Ends the receiveWait under `key` that waits now, or else the next one.
  void interrupt(const std::string& key);
  // Messages waiting under `key`, for every component.
  size_t waiting(const std::string& key);

 private:
  struct Mailbox {
    bool attached = false;
    bool interrupted = false;  // an interrupt that no receiveWait has taken yet
    std::map<std::string, std::deque<IESBMessage*>> inboxes;
  };
  IESBMessage* takeLocked(const std::string& key, const char* component) REQUIRES(mutex_);

  qv::Mutex mutex_;
  std::map<std::string, Mailbox> boxes_ GUARDED_BY(mutex_);
  // Told of every message filed and every interrupt; each waiter looks at
  // its own mailbox.
  std::condition_variable changed_;
};

// One node's "rtransmit" service. Counts references (created with one); the
// last Release gives the key back to the bus. Callable from any thread.
class RTransmitNode final : public RTransmitFrame {
 public:
  RTransmitNode(std::shared_ptr<InProcessBus> bus, std::string key);

  // Delivery is immediate (into the destination's mailbox); `priority` is
  // not used in process. Results as InProcessBus::send.
  int32 AddToSendQueue(IESBMessage* message, const char* componentId, int32 priority) override;
  IESBMessage* Receive(const char* componentId) override;
  // Also hands out the wait extension (kRTransmitWaitId): receivers of this
  // node wait on the bus for their messages.
  int32 QueryInterface(const char* id, void** out) override;

  const std::string& key() const { return key_; }

 private:
  // The wait extension, a part of the node: releasing it ends nothing.
  class Wait final : public RTransmitWaitPart {
   public:
    explicit Wait(RTransmitNode& node) : node_(node) {}
    IESBMessage* ReceiveWait(const char* componentId, int32 timeoutMs) override;
    void Interrupt() override;

   private:
    RTransmitNode& node_;
  };

  ~RTransmitNode() override;
  std::shared_ptr<InProcessBus> bus_;
  std::string key_;
  Wait wait_{*this};
};

// The rtransmit service of node `nodeKey` on `bus`; nullptr when the bus is
// nullptr or the key is empty or held by another node.
IRTransmit* createRTransmit(std::shared_ptr<InProcessBus> bus, const std::string& nodeKey);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_RTRANSMIT_BUS_H_
