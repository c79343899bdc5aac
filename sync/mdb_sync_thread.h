// CMdbSyncThread: the message-centre worker. Sets up the subscription and the
// publisher, refreshes the rows named by the notices it receives, and
// publishes this node's notices.
#ifndef QVMDB_SYNC_MDB_SYNC_THREAD_H_
#define QVMDB_SYNC_MDB_SYNC_THREAD_H_

#include "host/mc_client.h"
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

 protected:
  int Run() override;

 public:
  CMDBImpl* m_lpMdbImpl;   // not owned
  IMcClientApi* m_lpMcApi;  // not owned
  int32 m_iStatus;
};

#endif  // QVMDB_SYNC_MDB_SYNC_THREAD_H_
