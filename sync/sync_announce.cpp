// The announcement of a refresh to the peers, over the transport chosen at
// start-up.
#include <cstring>
#include <string>

#include "common/bounded_text.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "plugin/bqs_mdb_impl.h"
#include "sync/mdb_sync_thread.h"
#include "sync/sync_notice.h"

namespace {

constexpr int32 kSendPriority = 120;
constexpr std::size_t kKeyCapacity = 36;  // 35 characters and the NUL
constexpr std::size_t kMaxLoggedCondition = 1000;

}  // namespace

// Mode 1 passes the change to the message-centre worker; mode 0 packs one notice here and has
// syncCache send it to the listed destinations; another mode announces nothing. The caller gets no
// result: in mode 0, packing and sending failures are counted and logged through noticeLost.
void CMDBImpl::announceChange(TableInfo* lpTable, const char* where) {
  if (lpTable == nullptr) return;
  if (m_iSyncMode == 1) {
    if (m_lpSyncThread != nullptr) m_lpSyncThread->SendSyncMsg(lpTable->szTableName, where);
    return;
  }
  if (m_iSyncMode != 0) return;
  // Nobody to tell: no notice is lost.
  SyncRange* ranges = lpTable->lpSyncs != nullptr ? lpTable->lpSyncs
                      : m_lpConfig != nullptr     ? m_lpConfig->m_lpSyncs
                                                  : nullptr;
  // The table's own list replaces the configured one; the two are not joined.
  if (ranges == nullptr || m_lpRTransmit == nullptr) return;
  std::string failure;
  // The NULL puber selects the reliable-transmit form, and without a stamp the notice goes out
  // unnumbered.
  IPacker* packer = qvsync::packNotice(m_lpPackSvr, nullptr, lpTable->szTableName, where, &failure);
  void* data = packer != nullptr ? packer->PackedBuffer() : nullptr;
  if (data == nullptr) {
    // Two failures meet here: no packer, with the reason in `failure`, or a packer that gave no
    // buffer, where `failure` is still empty and a fixed text stands in.
    noticeLost("CMDBImpl::announceChange", kReportTransmitRefused,
               packer != nullptr ? "同步通知复制失败" : failure.c_str(), lpTable->szTableName,
               where);
  } else {
    // One buffer serves the whole list, so it is freed only after syncCache returns, and before
    // the packer that frees it is released.
    syncCache(ranges, data, packer->PackedLength(), lpTable->szTableName, where);
    packer->FreePacked(data);
  }
  if (packer != nullptr) packer->Release();
}

// On 0 the caller owns *packer and must release it; on -1 it is NULL. `packer` itself must not be
// NULL.
int32 CMDBImpl::packSyncNotice(const char* szTableName, const char* where, IPacker** packer) {
  *packer = qvsync::packNotice(m_lpPackSvr, nullptr, szTableName, where);
  return *packer != nullptr ? 0 : -1;
}

void CMDBImpl::noticeLost(const char* location, int32 number, const char* reason,
                          const char* tableName, const char* where, const char* destination) {
  ++m_iLostNotices;
  // A condition too long for a notice is far too long for a log line.
  std::string condition = where != nullptr ? where : "null";
  // A condition of 1000 bytes is logged whole; one of 1001 is cut to 1000 and gets the dots, 1003
  // in total.
  if (condition.size() > kMaxLoggedCondition) {
    condition.resize(kMaxLoggedCondition);
    condition += "...";
  }
  report(location, number, reason, orNull(tableName), condition.c_str(), destination);
}

// With wholeTable set, `where` is ignored.
int32 CMDBImpl::applyNotice(TableInfo* lpTable, const char* where, bool wholeTable) {
  if (!wholeTable) return updateLocalTable(lpTable, where);
  // A partial table is never loaded whole: it lets go of its rows instead,
  // which the next asks bring back as the back-end has them.
  return lpTable->iCachePolicy == 1 ? updateLocalTable(lpTable, "") : dropLocalRows(lpTable);
}

// Builds a separate message for each destination. A failure costs only that destination its
// notice: it is counted and the loop goes on.
void CMDBImpl::syncCache(SyncRange* lpRanges, const void* data, int32 length, const char* tableName,
                         const char* where) {
  if (m_lpRTransmit == nullptr || m_lpEsbMsgFactory == nullptr) return;
  const char* location = "CMDBImpl::syncCache():sendSync()";
  for (SyncRange* range = lpRanges; range != nullptr; range = range->lpNext) {
    // A group name makes the entry a key such as "A#7" (group A, number 7). Without one, both
    // direct names are needed, and an entry lacking either is passed over without counting as
    // lost.
    bool asEntry = range->as_group_name[0] != '\0';
    if (!asEntry && (range->ar_ospf_name[0] == '\0' || range->ar_nbr_name[0] == '\0')) continue;
    char key[kKeyCapacity];
    if (asEntry) {
      joinBounded(key, sizeof(key), range->as_group_name, "#", NumberText(range->as_no).text);
      // A node never sends to itself.
      if (std::strcmp(key, m_szAppKey) == 0) continue;
    }
    const char* destinationKey = asEntry ? key : range->ar_ospf_name;
    IESBMessage* message = m_lpEsbMsgFactory->NewMessage();
    if (message == nullptr) {
      noticeLost(location, kReportTransmitRefused, "获取ESB消息失败", tableName, where,
                 destinationKey);
      continue;
    }
    IESBItem* destination = message->GetItem(qvsync::kItemDestination);
    IESBItem* body = message->GetItem(qvsync::kItemBody);
    // The chain stops at the first item or text that fails, and a half-filled message is never
    // queued. Only direct entries carry a neighbour name.
    bool filled =
        destination != nullptr && body != nullptr &&
        destination->SetString(destinationKey, qvsync::kIndexKey) == 0 &&
        (asEntry || destination->SetString(range->ar_nbr_name, qvsync::kIndexNeighbour) == 0) &&
        destination->SetString(qvid::kMdb, qvsync::kIndexComponent) == 0 &&
        body->SetRawData(data, length) == 0;
    if (!filled) {
      noticeLost(location, kReportTransmitRefused, "填写ESB消息失败", tableName, where,
                 destinationKey);
      message->Release();
      continue;
    }
    // After a 0 the message is left to the queue and must not be released here; after a refusal it
    // is still ours to release.
    if (m_lpRTransmit->AddToSendQueue(message, qvid::kMdb, kSendPriority) != 0) {
      noticeLost(location, kReportTransmitRefused, "加入可靠传送队列失败", tableName, where,
                 destinationKey);
      message->Release();
    }
  }
}
