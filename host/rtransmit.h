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

#endif  // QVMDB_HOST_RTRANSMIT_H_
