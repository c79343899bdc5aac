// CMdbSyncThread: the message-centre worker. Sets up the subscription and the
// publisher, refreshes the rows named by the notices it receives, and
// publishes this node's notices.
#ifndef QVMDB_SYNC_MDB_SYNC_THREAD_H_
#define QVMDB_SYNC_MDB_SYNC_THREAD_H_

#include "host/mc_client.h"
#include "host/packer.h"
#include "host/z_os.h"

class CMDBImpl;

class CMdbSyncThread : public TULDA2::CThread {
 public:
  CMdbSyncThread(CMDBImpl* owner, IMcClientApi* mcApi);
  ~CMdbSyncThread() override;

  // 0, or -1 when the worker cannot be prepared.
  int32 Init();
  // 0 published; 1 no packer; 2 publisher not ready; else the publisher's code.
  int32 SendSyncMsg(const char* szTableName, const char* where);
  // Writes the worker's status row into a management reply: the nine fields
  // "status", "msg_in_queue", "max_msg_in_queue", "deal_msgs", "topic_name",
  // "sub_name", "send_sync_msg", "send_sync_msg_succ", "proc_sync_msg_succ"
  // (each 'S', 255, 4), then one row. Runs on the management thread.
  void ReportStatus(IPacker* response);

 protected:
  int Run() override;

 public:
  CMDBImpl* m_lpMdbImpl;   // not owned
  IMcClientApi* m_lpMcApi;  // not owned
  int32 m_iStatus;
};

#endif  // QVMDB_SYNC_MDB_SYNC_THREAD_H_
