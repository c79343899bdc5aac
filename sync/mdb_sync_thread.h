// CMdbSyncThread: the message-centre worker. Sets up the subscription to the
// topic "qvmdb_sync" and a publisher (retrying while the centre is not
// there), refreshes the rows named by the notices it receives, and publishes
// this node's notices. CMdbSyncCallBack is the object the centre delivers to.
//
// Status (m_iStatus) and the text ReportStatus shows for it:
//
//    0 未初始化 --Init ok--> 1 初始化成功 --Start--> 2 线程启动
//                              \ first set-up attempt before the load: 3 / -3
//        \--Init fails--> -1 初始化失败            |
//                                                   v   set-up attempts
//                          3 订阅成功 <--> -3 订阅失败    (retried on a schedule)
//                                |  subscriber and publisher ready
//                                v
//                          4 正常工作 --Stop--> 5 线程退出 --Start--> 2 ...
//
// Threads:
// - the host's driving thread: construction, Init, Start, Stop, destruction;
// - the centre's delivery threads: OnRecvSyncMsg and the callback's OnNotice,
//   which only queue the message or set a flag;
// - the worker thread (Run): the set-up, ProcessSyncMsg, the refreshes and
//   the repair reload;
// - any writing thread and the management thread: SendSyncMsg, ReportStatus.
// The status, the counters and the publisher are atomics: they are written by
// one thread and read or increased by others. Everything else set up by Run
// is touched by the worker thread alone until destruction, which the owner
// runs after the thread has been stopped.
#ifndef QVMDB_SYNC_MDB_SYNC_THREAD_H_
#define QVMDB_SYNC_MDB_SYNC_THREAD_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "host/esb.h"
#include "host/mc_client.h"
#include "host/packer.h"
#include "host/z_os.h"
#include "sync/idle_passes.h"
#include "sync/notice_outbox.h"
#include "sync/sync_host.h"

class CMdbSyncThread;

// Delivers the centre's messages to the worker's queue. Owned by the worker:
// the reference operations count nothing and never delete.
class CMdbSyncCallBack : public IPluginSubCallbackInterface {
 public:
  explicit CMdbSyncCallBack(CMdbSyncThread* thread) : m_lpThread(thread) {}
  virtual ~CMdbSyncCallBack() = default;

  int32 QueryInterface(const char* id, void** out) override;  // 0, out untouched
  int32 AddRef() override { return 0; }
  int32 Release() override { return 0; }
  // On a delivery thread: hands the bytes to OnRecvSyncMsg.
  int32 OnReceived(const char* topic, int32 subscription, int32 flags, const void* bytes,
                   int32 length) override;
  // On a centre thread: a lost and restored connection, or messages dropped,
  // marks the local copies for the repair reload (CMdbSyncThread::noteNotice).
  int32 OnNotice(const char* topic, int32 subscription, int32 code) override;

 private:
  CMdbSyncThread* m_lpThread;  // not owned
};

class CMdbSyncThread : public TULDA2::CThread {
 public:
  // Waits `ms` between two ticks of the set-up schedule. The default waits
  // on the thread's signal, so that a stop request ends the pause at once.
  using Pause = std::function<void(long ms)>;

  // `owner` and `mcApi` are borrowed; either may be NULL (Init then fails).
  CMdbSyncThread(SyncHost* owner, IMcClientApi* mcApi);
  // Stops the thread, then cancels the subscription and gives back the
  // subscriber (no delivery reaches the queue afterwards), the parameter,
  // the publisher, the queue with the messages left in it and the callback.
  ~CMdbSyncThread() override;

  // Names the subscriber and the topic and makes the callback and the queue.
  // 0 (status 1), or -1: no owner or client (status stays 0, nothing logged),
  // or no memory (status -1, "no mem." logged). Driving thread, once.
  int32 Init();
  // Publishes this node's notice for a refresh of the table's rows, numbered,
  // after what waits in the outbox. 0 published; 1 no packer, or the packer
  // refused the notice; 2 publisher not ready; any other value the
  // publisher's error code (of the notice it waits behind, when one could
  // not be sent). A notice not sent is logged and counted
  // (the cache's log of lost notices) and waits in the outbox, sent in order once a
  // send succeeds. Any thread.
  int32 SendSyncMsg(const char* tableName, const char* where);
  // Sends what waits in the outbox. Any thread.
  void flushOutbox();
  // Writes the seventeen status fields and one row into `response` (the caller's
  // packer, after StartPacking; NULL writes nothing). Any thread.
  void ReportStatus(IPacker* response);
  // One delivery: copied into a new message and queued for the worker; a
  // failure is logged and the delivery is lost (a lost one that may have
  // been a notice asks for the repair reload). A centre thread.
  void OnRecvSyncMsg(const void* data, int32 length);
  // Handles one queued message (not released here): logs a malformed,
  // incomplete or foreign notice, drops this node's own, refreshes the named
  // rows otherwise. `coveredByLoad`: the message was queued before this
  // node's tables began to load (see SequenceTracker::note). Worker thread.
  void ProcessSyncMsg(IESBMessage* message, bool coveredByLoad = false);
  // A notice of the centre (OnNotice code): a disconnection is remembered, a
  // reconnection after one, or messages dropped, asks the worker for the
  // repair reload. Any thread.
  void noteNotice(int32 code);
  // Marks the deliveries queued so far as having come before the tables
  // began to load. Start-up, on the driving thread, as the load begins.
  void markLoadBegins() { m_iQueuedBeforeLoad = m_iQueued.load(); }

  // The text ReportStatus shows for a status value.
  static const char* statusText(int32 status);

  // The first attempt, made by start-up before the tables are loaded, so
  // that what peers announce during the load and until the start event is
  // queued and applied once the worker runs. After Init; driving thread.
  void setUpBeforeLoad();

  // Replaces the pause between ticks of the set-up schedule (an empty one
  // restores the default), so that the schedule can be followed without
  // waiting it out. REQUIRES: the worker thread is not running.
  void setPause(Pause pause) { m_pause = std::move(pause); }

  // Drain hooks. waitUntilIdle: true once whatever was queued, and any
  // repair asked for, before the call has been handled by the running
  // worker (two passes of its loop that found the queue empty began after
  // the call); false when `ms` ran out first, as it does for a worker that
  // does not run or is not ready. Any thread.
  bool waitUntilIdle(int ms) const { return m_idlePasses.waitTwoPast(ms); }
  // Takes the next queued delivery off the queue, waiting up to `waitMs`;
  // NULL when none came. The caller owns (releases) it: the worker never
  // sees it. REQUIRES: the worker thread is not running.
  IESBMessage* takeQueued(int32 waitMs);
  // Handles on the calling thread every delivery queued now, as the running
  // worker would; how many. REQUIRES: the worker thread is not running.
  int32 processQueued();

  // Figures, read by any thread. status: the value drawn above.
  // subscription: the centre's subscription index, -1 until subscribed.
  // repairs: repair reloads run. idlePasses: passes of the working loop that
  // found the queue empty (each first runs a pending repair, then waits for
  // a message); only a running worker in status 4 advances it.
  // noticesSent / noticesPublished: SendSyncMsg calls, and notices
  // published. noticesApplied: received notices whose refresh succeeded.
  // connectionLost: a disconnection not yet followed by a reconnection.
  // queued: deliveries waiting in the queue (0 without one).
  int32 status() const { return m_iStatus.load(); }
  int32 subscription() const { return m_iSubIndex.load(); }
  int32 repairs() const { return m_iRepairCount.load(); }
  int32 idlePasses() const { return m_idlePasses.value(); }
  int32 noticesSent() const { return m_iSendSyncMsg.load(); }
  int32 noticesPublished() const { return m_iSendSyncMsgSucc.load(); }
  int32 noticesApplied() const { return m_iProcSyncMsgSucc.load(); }
  bool connectionLost() const { return m_bConnectionLost.load(); }
  int32 queued() const;
  // The object the centre delivers to: owned by the worker, NULL before Init.
  CMdbSyncCallBack* callback() const { return m_lpCallBack; }

 protected:
  int Run() override;

 private:
  // One notice published now, numbered; false with the reason and the
  // code of SendSyncMsg. Inside a send of the outbox.
  bool publishNow(const qvsync::OutboxNotice& notice, std::string* reason, int32* code);
  // Creates what is still missing of subscriber, publisher, parameter and
  // subscription; each failure is logged. Worker thread, or the driving
  // thread before the worker starts.
  void InitSubAndPub();
  // One set-up attempt; true when subscriber and publisher are ready. A
  // failed one asks for the repair reload once ready, since tables loaded
  // meanwhile may have missed notices.
  bool setUpOnce();
  // Reloads every table locally after notices may have been missed: whole
  // tables are read again, partial tables drop their rows. Worker thread.
  void repairMissedNotices();
  // The message taken next from the queue is handed to ProcessSyncMsg, told
  // whether it came before the load.
  void processTaken(IESBMessage* message);

  CMdbSyncCallBack* m_lpCallBack;
  IMessageQueue* m_lpMsgQueue;
  SyncHost* m_lpHost;  // not owned
  ISubscriber* m_lpSubscriber;
  ISubscribeParam* m_lpSubParam;
  IMcClientApi* m_lpMcApi;  // not owned
  std::atomic<IPublisher*> m_lpPublisher;
  std::atomic<int32> m_iStatus;
  std::atomic<int32> m_iSubIndex;
  std::atomic<int32> m_iSendSyncMsg;
  std::atomic<int32> m_iSendSyncMsgSucc;
  std::atomic<int32> m_iProcSyncMsgSucc;
  char m_szTopicName[128];
  char m_szSubName[128];

  // The repair of missed notices ("args" attribute mc_reload_on_reconnect,
  // on unless "0"), read by Init.
  bool m_bRepairOnReconnect;
  // Set by a disconnection notice, cleared by the reconnection after it.
  std::atomic<bool> m_bConnectionLost;
  // Set when notices may have been missed; the worker runs the repair.
  std::atomic<bool> m_bRepairPending;
  std::atomic<int32> m_iRepairCount;
  IdlePasses m_idlePasses;
  // A set-up attempt failed since the worker last became ready.
  std::atomic<bool> m_bSetUpFailed;
  // Deliveries queued (by the centre's threads), and how many of them had
  // been queued when the tables began to load (set by start-up). The queue
  // hands them out in order, so the worker, counting what it takes
  // (m_iTaken, its own), knows which came before the load.
  std::atomic<std::uint64_t> m_iQueued{0};
  std::atomic<std::uint64_t> m_iQueuedBeforeLoad{0};
  std::uint64_t m_iTaken = 0;
  // Set before the thread starts, read by it alone.
  Pause m_pause;
};

#endif  // QVMDB_SYNC_MDB_SYNC_THREAD_H_
