// The message-centre worker's status row, for the management side. This
// worker neither queues nor publishes yet, so its figures are zeros and its
// names empty; only the status is its own.
#include "sync/mdb_sync_thread.h"

namespace {

const char* statusText(int32 status) {
  switch (status) {
    case 0: return "未初始化";
    case 1: return "初始化成功";
    case -1: return "初始化失败";
    case 2: return "线程启动";
    case 3: return "订阅成功";
    case -3: return "订阅失败";
    case 4: return "正常工作";
    case 5: return "线程退出";
    default: return "未知状态";
  }
}

}  // namespace

void CMdbSyncThread::ReportStatus(IPacker* response) {
  if (response == nullptr) return;
  static const char* const kFields[] = {"status",        "msg_in_queue",       "max_msg_in_queue",
                                        "deal_msgs",     "topic_name",         "sub_name",
                                        "send_sync_msg", "send_sync_msg_succ", "proc_sync_msg_succ"};
  for (const char* field : kFields) response->AddColumn(field, 'S', 255, 4);
  response->PutString(statusText(m_iStatus));
  for (int i = 0; i < 3; ++i) response->PutInteger(0);
  response->PutString("");
  response->PutString("");
  for (int i = 0; i < 3; ++i) response->PutInteger(0);
}
