// CRTransThread: the receiving worker of the reliable-transmit transport. It
// drains the notices addressed to this node and refreshes the rows they name.
#ifndef QVMDB_SYNC_RTRANS_THREAD_H_
#define QVMDB_SYNC_RTRANS_THREAD_H_

#include <atomic>

#include "host/esb.h"
#include "host/rtransmit.h"
#include "host/z_os.h"
#include "sync/idle_passes.h"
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
  // Handles one received message; the caller releases it. Worker thread,
  // or any thread while the worker does not run.
  void handleNotice(IESBMessage* message);

  // Passes of the loop in which Receive found nothing for this node: each
  // pass takes one message and handles it, or finds none, runs a repair
  // asked for, flushes the outbox and pauses. Any thread.
  int32 idlePasses() const { return m_idlePasses.value(); }
  // Drain hook: true once what reached this node's inbox before the call
  // has been handled by the running worker (two idle passes began after
  // the call); false when `ms` ran out first, as it does for a worker that
  // does not run. Any thread.
  bool waitUntilIdle(int ms) const { return m_idlePasses.waitTwoPast(ms); }

 private:
  SyncHost* m_lpHost;  // not owned
  // Increased by the worker thread, read by any.
  IdlePasses m_idlePasses;
  // The transport's wait while Run waits on it, else NULL. Set and cleared by
  // the worker thread, read by Signal on the stopping one.
  std::atomic<IRTransmitWait*> m_lpWait{nullptr};
};

#endif  // QVMDB_SYNC_RTRANS_THREAD_H_
