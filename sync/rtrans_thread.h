// CRTransThread: the receiving worker of the reliable-transmit transport. It
// drains the notices addressed to this node and refreshes the rows they name.
#ifndef QVMDB_SYNC_RTRANS_THREAD_H_
#define QVMDB_SYNC_RTRANS_THREAD_H_

#include "host/esb.h"
#include "host/z_os.h"

class CMDBImpl;

class CRTransThread : public TULDA2::CThread {
 public:
  explicit CRTransThread(CMDBImpl* owner) : m_lpMdbImpl(owner) {}
  ~CRTransThread() override;

 protected:
  int Run() override;

 public:
  // Handles one received message; the caller releases it.
  void handleNotice(IESBMessage* message);

  CMDBImpl* m_lpMdbImpl;  // not owned
};

#endif  // QVMDB_SYNC_RTRANS_THREAD_H_
