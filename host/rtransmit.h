// The reliable transmit service: point-to-point delivery of ESB messages
// between nodes, addressed by node key.
#ifndef QVMDB_HOST_RTRANSMIT_H_
#define QVMDB_HOST_RTRANSMIT_H_

#include "host/esb.h"
#include "host/qv_base.h"

// "rtransmit". Each node's service knows the node's own key. Callable from
// any thread.
class IRTransmit : public IKnown {
 public:
  virtual int32 reservedRt3() = 0;   // 3
  virtual int32 reservedRt4() = 0;   // 4
  virtual int32 reservedRt5() = 0;   // 5
  virtual int32 reservedRt6() = 0;   // 6
  virtual int32 reservedRt7() = 0;   // 7
  virtual int32 reservedRt8() = 0;   // 8
  virtual int32 reservedRt9() = 0;   // 9
  virtual int32 reservedRt10() = 0;  // 10
  virtual int32 reservedRt11() = 0;  // 11
  // Slot 12. Sends the message to the node whose key is the text at item 9,
  // index 0, for the component `componentId`; `priority` is a hint (the cache
  // passes 120). 0 when accepted: the service then owns the message and
  // delivers it, once, even to a node that registers later. A negative code
  // when refused: the message stays the caller's.
  virtual int32 AddToSendQueue(IESBMessage* message, const char* componentId, int32 priority) = 0;
  // Slot 13. The next message delivered to this node for `componentId`, now
  // owned by the caller; NULL when none is waiting (does not block).
  virtual IESBMessage* Receive(const char* componentId) = 0;

 protected:
  ~IRTransmit() = default;
};

// Identifier of IRTransmitWait, for QueryInterface on an rtransmit service.
constexpr const char* kRTransmitWaitId = "IRTransmitWait";

// Extension of an rtransmit service whose receiver can wait for a message
// rather than look again after a pause, reached with
// QueryInterface(kRTransmitWaitId, &out) on the service (IKnown slot 0). A
// service that cannot wait returns 0 there, and its receivers poll Receive.
// The extension belongs to the service: it stays valid as long as the
// service and is never released on its own (its Release does nothing; its
// QueryInterface finds nothing). Callable from any thread.
class IRTransmitWait : public IKnown {
 public:
  // Slot 3. As Receive, but when no message is waiting for `componentId`,
  // waits up to `timeoutMs` (0 or more) for one to arrive. NULL when none
  // came, or at once when Interrupt was called (see there).
  virtual IESBMessage* ReceiveWait(const char* componentId, int32 timeoutMs) = 0;
  // Slot 4. Ends the ReceiveWait of this service that is waiting now, or,
  // when none is, the next one, so that a receiver about to wait is not
  // missed: a stopping receiver is woken however the two calls meet.
  virtual void Interrupt() = 0;

 protected:
  ~IRTransmitWait() = default;
};

// Base of a wait extension that is a part of its service, as the extension's
// rules above have it: its own IKnown slots count nothing and find nothing.
class RTransmitWaitPart : public IRTransmitWait {
 public:
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 0; }
  int32 Release() override { return 0; }

 protected:
  ~RTransmitWaitPart() = default;
};

// The wait extension of `service`, or NULL when it offers none.
inline IRTransmitWait* rtransmitWaitOf(IRTransmit* service) {
  void* found = nullptr;
  if (service == nullptr || service->QueryInterface(kRTransmitWaitId, &found) == 0) return nullptr;
  return static_cast<IRTransmitWait*>(found);
}

#endif  // QVMDB_HOST_RTRANSMIT_H_
