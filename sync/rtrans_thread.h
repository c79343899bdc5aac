// CRTransThread: the receiving worker of the reliable-transmit transport. It
// drains the notices addressed to this node and refreshes the rows they name.
#ifndef QVMDB_SYNC_RTRANS_THREAD_H_
#define QVMDB_SYNC_RTRANS_THREAD_H_

#include <atomic>

#include "host/esb.h"
#include "host/rtransmit.h"
#include "host/z_os.h"
#include "sync/sync_host.h"

class CRTransThread : public TULDA2::CThread {
 public:
  explicit CRTransThread(SyncHost* owner) : m_lpHost(owner) {}
  ~CRTransThread() override;

  // Also wakes a wait on the transport (see Run), so that a stop is seen
  // at once.
  void Signal() override;

 protected:
  int Run() override;

 public:
  // Handles one received message; the caller releases it.
  void handleNotice(IESBMessage* message);

  SyncHost* m_lpHost;  // not owned
  // Passes of the loop in which Receive found nothing for this node: each
  // pass takes one message and handles it, or finds none and pauses.
  // Increased by the worker thread, read by any. Once it has advanced by two
  // past a value read after a message reached this node's inbox, that
  // message has been handled (the second pass began after the read).
  std::atomic<int32> m_iIdlePasses{0};

 private:
  // The transport's wait while Run waits on it, else NULL. Set and cleared by
  // the worker thread, read by Signal on the stopping one.
  std::atomic<IRTransmitWait*> m_lpWait{nullptr};
};

#endif  // QVMDB_SYNC_RTRANS_THREAD_H_
