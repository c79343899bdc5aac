// The message-centre worker's frame. Subscribing and publishing are not
// offered yet: the worker only waits for its stop request.
#include "plugin/bqs_mdb_impl.h"
#include "sync/mdb_sync_thread.h"


CMdbSyncThread::CMdbSyncThread(CMDBImpl* owner, IMcClientApi* mcApi)
    : m_lpMdbImpl(owner), m_lpMcApi(mcApi), m_iStatus(0) {}

CMdbSyncThread::~CMdbSyncThread() { Stop(-1); }

int32 CMdbSyncThread::Init() {
  m_iStatus = 1;
  return 0;
}

int32 CMdbSyncThread::SendSyncMsg(const char*, const char*) { return 2; }

int CMdbSyncThread::Run() {
  m_iStatus = 2;
  while (!IsTerminated()) WaitSignal(200);
  m_iStatus = 5;
  return 0;
}
