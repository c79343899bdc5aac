/*
 * Wraps an inner transmit service, passing calls through and counting messages on the way. Sends
 * are split into sent and refused by the inner result, while plain receives and the wait extension
 * both go through counted() and so share one figure. The wrapper keeps its reference on the inner
 * service until its own count reaches zero.
 */
#include "apps/qvmdb-host/services/counted_transport.h"
#include "host/component_ids.h"

#include <cstring>

CountedTransport::~CountedTransport() {
  if (m_inner != nullptr) m_inner->Release();
}

int32 CountedTransport::QueryInterface(const char* id, void** out) {
  if (id != nullptr && std::strcmp(id, qvid::kRTransmit) == 0) {
    if (out != nullptr) *out = static_cast<IRTransmit*>(this);
    return 1;
  }
  // Answers with the wrapper's own wait part, not the inner one, so that messages received by
  // waiting are counted too.
  if (id != nullptr && std::strcmp(id, kRTransmitWaitId) == 0) {
    if (m_innerWait == nullptr) return 0;
    if (out != nullptr) *out = static_cast<IRTransmitWait*>(&m_wait);
    return 1;
  }
  return m_inner->QueryInterface(id, out);
}

int32 CountedTransport::Release() {
  const int32 left = --m_refs;
  if (left == 0) delete this;
  return left;
}

int32 CountedTransport::AddToSendQueue(IESBMessage* message, const char* componentId,
                                       int32 priority) {
  const int32 result = m_inner->AddToSendQueue(message, componentId, priority);
  // Zero is taken as accepted; any other result counts as refused and still reaches the caller
  // unchanged.
  if (result == 0) {
    ++m_sent;
  } else {
    ++m_refused;
  }
  return result;
}

IESBMessage* CountedTransport::Receive(const char* componentId) {
  return counted(m_inner->Receive(componentId));
}

IESBMessage* CountedTransport::counted(IESBMessage* message) {
  if (message != nullptr) ++m_received;
  return message;
}

IESBMessage* CountedTransport::CountedWait::ReceiveWait(const char* componentId, int32 timeoutMs) {
  return m_owner.counted(m_owner.m_innerWait->ReceiveWait(componentId, timeoutMs));
}

void CountedTransport::CountedWait::Interrupt() { m_owner.m_innerWait->Interrupt(); }
