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
#include "plugin/bqs_mdb_impl.h"
#include "sync/mdb_sync_thread.h"

namespace {

// A count as the figure shows it: int32 is the packer's integer.
int32 clamped(long long value) {
  return static_cast<int32>(std::min<long long>(std::max<long long>(value, -1), INT32_MAX));
}

// Whether notices can go out and come in, as far as the plug-in can tell.
const char* linkState(CMDBImpl* impl) {
  if (impl->m_iSyncMode == 1) {
    CMdbSyncThread* worker = impl->m_lpSyncThread;
    if (worker == nullptr) return "未启用";
    if (worker->m_bConnectionLost.load()) return "连接中断";
    return CMdbSyncThread::statusText(worker->m_iStatus.load());
  }
  if (impl->m_lpRTransmit == nullptr) return "未启用";
  // The reliable transmit says nothing of its link; what waits in the
  // outbox is what it refused.
  return impl->m_outbox.size() > 0 ? "发送受阻" : "正常工作";
}

}  // namespace

int32 mf_GetSyncStatus(CMDBMgr* manager, IR4ResultSet* /*request*/, IPacker* response) {
  if (response == nullptr) return 0;
  static const char* const kFields[] = {"sync_mode",        "link_state",       "outbox_msgs",
                                        "outbox_oldest_ms", "outbox_overflows", "lost_sync_msg",
                                        "seq_gaps",         "seq_duplicates",   "new_senders",
                                        "unreadable_msg",   "notice_repairs",   "peers"};
  CMDBImpl* impl = manager->m_lpMdbImpl;
  WholeReply reply;
  for (const char* field : kFields) reply.addColumn(field, 'S', kReplyFieldWidth, 4);
  reply.putText(impl->m_iSyncMode == 1 ? "消息中心" : "可靠传送");
  reply.putText(linkState(impl));
  reply.putInteger(clamped(static_cast<long long>(impl->m_outbox.size())));
  reply.putInteger(clamped(impl->m_outbox.oldestAgeMs()));
  reply.putInteger(impl->m_outbox.overflows());
  reply.putInteger(impl->m_iLostNotices.load());
  reply.putInteger(impl->m_received.gaps.load());
  reply.putInteger(impl->m_received.duplicates.load());
  reply.putInteger(impl->m_received.newIdentities.load());
  reply.putInteger(impl->m_received.unreadable.load());
  CMdbSyncThread* worker = impl->m_iSyncMode == 1 ? impl->m_lpSyncThread : nullptr;
  // The centre worker's repairs after a lost connection are repairs of
  // missed notices too.
  reply.putInteger(impl->m_iNoticeRepairs.load() +
                   (worker != nullptr ? worker->m_iRepairCount.load() : 0));
  reply.putInteger(clamped(static_cast<long long>(impl->m_received.peers().size())));
  reply.writeTo(response);
  return 0;
}

int32 mf_GetSyncPeers(CMDBMgr* manager, IR4ResultSet* /*request*/, IPacker* response) {
  if (response == nullptr) return 0;
  static const char* const kFields[] = {"peer", "run", "last_seq", "heard_ms_ago"};
  WholeReply reply;
  for (const char* field : kFields) reply.addColumn(field, 'S', kReplyFieldWidth, 4);
  const auto now = qvsync::SequenceTracker::Clock::now();
  for (const qvsync::SequenceTracker::Peer& peer : manager->m_lpMdbImpl->m_received.peers()) {
    reply.putText(peer.sender.c_str());
    reply.putText(peer.run.c_str());
    reply.putText(std::to_string(peer.seq).c_str());
    reply.putInteger(
        clamped(std::chrono::duration_cast<std::chrono::milliseconds>(now - peer.heard).count()));
  }
  reply.writeTo(response);
  return 0;
}
