// The announcement of a refresh to the peers, over the transport chosen at
// start-up.
#include <cstdio>
#include <cstring>

#include "common/bounded_text.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "plugin/bqs_mdb_impl.h"
#include "sync/mdb_sync_thread.h"
#include "sync/sync_notice.h"

namespace {

constexpr int32 kSendPriority = 120;
constexpr std::size_t kKeyCapacity = 36;  // 35 characters and the NUL

}  // namespace

// Mode 1 hands the names to the message-centre worker, which packs for itself; mode 0 packs one
// notice here and queues it for each configured range. With another mode, or a NULL table, nothing
// is announced.
void CMDBImpl::announceChange(TableInfo* lpTable, const char* where) {
  if (lpTable == nullptr) return;
  if (m_iSyncMode == 1) {
    if (m_lpSyncThread != nullptr) m_lpSyncThread->SendSyncMsg(lpTable->szTableName, where);
    return;
  }
  if (m_iSyncMode != 0) return;
  IPacker* packer = nullptr;
  if (packSyncNotice(lpTable->szTableName, where, &packer) != 0) return;
  int32 length = packer->PackedLength();
  void* data = packer->PackedBuffer();
  if (data != nullptr) {
    // A table's own list replaces the configuration's list rather than adding to it, so a peer
    // named only in the general list gets no notice for such a table.
    if (lpTable->lpSyncs != nullptr) {
      syncCache(lpTable->lpSyncs, data, length);
    } else if (m_lpConfig != nullptr && m_lpConfig->m_lpSyncs != nullptr) {
      syncCache(m_lpConfig->m_lpSyncs, data, length);
    }
    // Freed only after syncCache has returned, since each range's message is filled from these
    // same bytes, and before the packer they came from is released.
    packer->FreePacked(data);
  }
  packer->Release();
}

int32 CMDBImpl::packSyncNotice(const char* szTableName, const char* where, IPacker** packer) {
  *packer = qvsync::packNotice(m_lpPackSvr, nullptr, szTableName, where);
  return *packer != nullptr ? 0 : -1;
}

void CMDBImpl::syncCache(SyncRange* lpRanges, const void* data, int32 length) {
  if (m_lpRTransmit == nullptr || m_lpEsbMsgFactory == nullptr) return;
  for (SyncRange* range = lpRanges; range != nullptr; range = range->lpNext) {
    // A group name selects addressing by key: "east" with number 2 becomes "east#2". Without one,
    // both the ospf and the neighbour name are needed, and a range lacking either is skipped.
    bool asEntry = range->as_group_name[0] != '\0';
    if (!asEntry && (range->ar_ospf_name[0] == '\0' || range->ar_nbr_name[0] == '\0')) continue;
    char key[kKeyCapacity];
    if (asEntry) {
      joinBounded(key, sizeof(key), range->as_group_name, "#", NumberText(range->as_no).text);
      // A node never sends to itself.
      if (std::strcmp(key, m_szAppKey) == 0) continue;
    }
    IESBMessage* message = m_lpEsbMsgFactory->NewMessage();
    // A failure here costs only this range its notice; the loop goes on to the next.
    if (message == nullptr) continue;
    IESBItem* destination = message->GetItem(qvsync::kItemDestination);
    IESBItem* body = message->GetItem(qvsync::kItemBody);
    if (destination == nullptr || body == nullptr) {
      message->Release();
      continue;
    }
    if (asEntry) {
      destination->SetString(key, qvsync::kIndexKey);
    } else {
      destination->SetString(range->ar_ospf_name, qvsync::kIndexKey);
      destination->SetString(range->ar_nbr_name, qvsync::kIndexNeighbour);
    }
    // The same identifier that CRTransThread passes to Receive.
    destination->SetString(qvid::kMdb, qvsync::kIndexComponent);
    body->SetRawData(data, length);
    if (m_lpRTransmit->AddToSendQueue(message, qvid::kMdb, kSendPriority) != 0) {
      char address[32];
      std::snprintf(address, sizeof(address), "%p", data);
      report("CMDBImpl::syncCache():sendSync()", kReportTransmitRefused, "加入可靠传送队列失败",
             address, range->as_group_name, NumberText(range->as_no).text);
      // Released here only when the queue refused the message; an accepted one is left to the
      // queue.
      message->Release();
    }
  }
}
