// The reliable-transmit service as the host hands it to plug-ins: the
// runtime's transport, with the notices sent and received counted for the
// node's figures.
#ifndef QVMDB_APPS_QVMDB_HOST_COUNTED_TRANSPORT_H_
#define QVMDB_APPS_QVMDB_HOST_COUNTED_TRANSPORT_H_

#include <atomic>
#include <cstdint>

#include "host/rtransmit.h"

class CountedTransport final : public IRTransmit {
 public:
  // Takes over the caller's reference on `inner`.
  explicit CountedTransport(IRTransmit* inner) : m_inner(inner) {}

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override { return ++m_refs; }
  int32 Release() override;
  int32 reservedRt3() override { return m_inner->reservedRt3(); }
  int32 reservedRt4() override { return m_inner->reservedRt4(); }
  int32 reservedRt5() override { return m_inner->reservedRt5(); }
  int32 reservedRt6() override { return m_inner->reservedRt6(); }
  int32 reservedRt7() override { return m_inner->reservedRt7(); }
  int32 reservedRt8() override { return m_inner->reservedRt8(); }
  int32 reservedRt9() override { return m_inner->reservedRt9(); }
  int32 reservedRt10() override { return m_inner->reservedRt10(); }
  int32 reservedRt11() override { return m_inner->reservedRt11(); }
  int32 AddToSendQueue(IESBMessage* message, const char* componentId, int32 priority) override;
  IESBMessage* Receive(const char* componentId) override;

  // The transport it counts for (its own figures, such as the outbox).
  IRTransmit* inner() const { return m_inner; }
  std::uint64_t sent() const { return m_sent.load(); }
  std::uint64_t refused() const { return m_refused.load(); }
  std::uint64_t received() const { return m_received.load(); }

 private:
  // The inner service's wait extension, counted the same way; handed out
  // only when the inner service has one.
  class CountedWait final : public RTransmitWaitPart {
   public:
    explicit CountedWait(CountedTransport& owner) : m_owner(owner) {}
    IESBMessage* ReceiveWait(const char* componentId, int32 timeoutMs) override;
    void Interrupt() override;

   private:
    CountedTransport& m_owner;
  };

  ~CountedTransport();
  // A message handed to the plug-in, counted when there is one.
  IESBMessage* counted(IESBMessage* message);

  std::atomic<int32> m_refs{1};
  IRTransmit* m_inner;
  IRTransmitWait* m_innerWait = rtransmitWaitOf(m_inner);
  CountedWait m_wait{*this};
  std::atomic<std::uint64_t> m_sent{0};
  std::atomic<std::uint64_t> m_refused{0};
  std::atomic<std::uint64_t> m_received{0};
};

#endif  // QVMDB_APPS_QVMDB_HOST_COUNTED_TRANSPORT_H_
