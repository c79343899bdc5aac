// The management functions that show how this node's notices fare, in
// either sync mode: the state of the link, the outbox, the numbering's
// counts and repairs (GetSyncStatus), and when each peer was last heard
// (GetSyncPeers).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "manage/mdb_mgr.h"
#include "manage/reply_fields.h"
#include "sync/mdb_sync_thread.h"

namespace {

// A count as the figure shows it: int32 is the packer's integer.
int32 clamped(long long value) {
  return static_cast<int32>(std::min<long long>(std::max<long long>(value, -1), INT32_MAX));
}

// Whether notices can go out and come in, as far as the plug-in can tell.
const char* linkState(CacheView* cache, const NoticeFigures& figures) {
  if (cache->syncMode() == 1) {
    CMdbSyncThread* worker = cache->centreWorker();
    if (worker == nullptr) return "未启用";
    if (worker->connectionLost()) return "连接中断";
    return CMdbSyncThread::statusText(worker->status());
  }
  if (!cache->transmitWired()) return "未启用";
  // The reliable transmit says nothing of its link; what waits in the
  // outbox is what it refused.
  return figures.waiting > 0 ? "发送受阻" : "正常工作";
}

}  // namespace

int32 mf_GetSyncStatus(CMDBMgr* manager, IR4ResultSet* /*request*/, IPacker* response) {
  if (response == nullptr) return 0;
  static const char* const kFields[] = {"sync_mode",        "link_state",       "outbox_msgs",
                                        "outbox_oldest_ms", "outbox_overflows", "lost_sync_msg",
                                        "seq_gaps",         "seq_duplicates",   "new_senders",
                                        "unreadable_msg",   "notice_repairs",   "peers"};
  CacheView* cache = manager->m_lpCache;
  const NoticeFigures figures = cache->noticeFigures();
  WholeReply reply;
  for (const char* field : kFields) reply.addColumn(field, 'S', kReplyFieldWidth, 4);
  reply.putText(cache->syncMode() == 1 ? "消息中心" : "可靠传送");
  reply.putText(linkState(cache, figures));
  reply.putInteger(clamped(figures.waiting));
  reply.putInteger(clamped(figures.oldestWaitMs));
  reply.putInteger(figures.overflows);
  reply.putInteger(figures.lost);
  reply.putInteger(figures.gaps);
  reply.putInteger(figures.duplicates);
  reply.putInteger(figures.newIdentities);
  reply.putInteger(figures.unreadable);
  CMdbSyncThread* worker = cache->syncMode() == 1 ? cache->centreWorker() : nullptr;
  // The centre worker's repairs after a lost connection are repairs of
  // missed notices too.
  reply.putInteger(figures.repairs + (worker != nullptr ? worker->repairs() : 0));
  reply.putInteger(clamped(static_cast<long long>(cache->peers().size())));
  reply.writeTo(response);
  return 0;
}

int32 mf_GetSyncPeers(CMDBMgr* manager, IR4ResultSet* /*request*/, IPacker* response) {
  if (response == nullptr) return 0;
  static const char* const kFields[] = {"peer", "run", "last_seq", "heard_ms_ago"};
  WholeReply reply;
  for (const char* field : kFields) reply.addColumn(field, 'S', kReplyFieldWidth, 4);
  const auto now = qvsync::SequenceTracker::Clock::now();
  for (const qvsync::SequenceTracker::Peer& peer : manager->m_lpCache->peers()) {
    reply.putText(peer.sender.c_str());
    reply.putText(peer.run.c_str());
    reply.putText(std::to_string(peer.seq).c_str());
    reply.putInteger(
        clamped(std::chrono::duration_cast<std::chrono::milliseconds>(now - peer.heard).count()));
  }
  reply.writeTo(response);
  return 0;
}
