// The announcement of a refresh to the peers, over the transport chosen at
// start-up.
#include <cstdio>
#include <cstring>

#include "config/mdb_config.h"
#include "host/component_ids.h"
#include "plugin/bounded_text.h"
#include "plugin/bqs_mdb_impl.h"
#include "sync/mdb_sync_thread.h"

namespace {

constexpr int32 kItemDestination = 9;
constexpr int32 kItemBody = 8;
constexpr int32 kSendPriority = 120;
constexpr std::size_t kKeyCapacity = 36;  // 35 characters and the NUL

}  // namespace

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
    if (lpTable->lpSyncs != nullptr) {
      syncCache(lpTable->lpSyncs, data, length);
    } else if (m_lpConfig != nullptr && m_lpConfig->m_lpSyncs != nullptr) {
      syncCache(m_lpConfig->m_lpSyncs, data, length);
    }
    packer->FreePacked(data);
  }
  packer->Release();
}

int32 CMDBImpl::packSyncNotice(const char* szTableName, const char* where, IPacker** packer) {
  *packer = nullptr;
  IPacker* made = m_lpPackSvr != nullptr ? m_lpPackSvr->GetPacker(1) : nullptr;
  if (made == nullptr) return -1;
  made->StartPacking();
  made->AddColumn("table_name", 'S', 255, 4);
  made->AddColumn("where", 'S', 255, 4);
  made->PutString(szTableName);
  made->PutString(where != nullptr ? where : "");
  made->FinishPacking();
  *packer = made;
  return 0;
}

void CMDBImpl::syncCache(SyncRange* lpRanges, const void* data, int32 length) {
  if (m_lpRTransmit == nullptr || m_lpEsbMsgFactory == nullptr) return;
  for (SyncRange* range = lpRanges; range != nullptr; range = range->lpNext) {
    bool asEntry = range->as_group_name[0] != '\0';
    if (!asEntry && (range->ar_ospf_name[0] == '\0' || range->ar_nbr_name[0] == '\0')) continue;
    char key[kKeyCapacity];
    if (asEntry) {
      char number[16];
      joinBounded(key, sizeof(key), range->as_group_name, "#",
                  intText(number, sizeof(number), range->as_no));
      // A node never sends to itself.
      if (std::strcmp(key, m_szAppKey) == 0) continue;
    }
    IESBMessage* message = m_lpEsbMsgFactory->NewMessage();
    if (message == nullptr) continue;
    IESBItem* destination = message->GetItem(kItemDestination);
    IESBItem* body = message->GetItem(kItemBody);
    if (destination == nullptr || body == nullptr) {
      message->Release();
      continue;
    }
    if (asEntry) {
      destination->SetString(key, 0);
    } else {
      destination->SetString(range->ar_ospf_name, 0);
      destination->SetString(range->ar_nbr_name, 1);
    }
    destination->SetString(qvid::kMdb, 3);
    body->SetRawData(data, length);
    if (m_lpRTransmit->AddToSendQueue(message, qvid::kMdb, kSendPriority) != 0) {
      char number[16];
      char address[32];
      std::snprintf(address, sizeof(address), "%p", data);
      report("CMDBImpl::syncCache():sendSync()", 14518, "加入可靠传送队列失败", address,
             range->as_group_name, intText(number, sizeof(number), range->as_no));
      message->Release();
    }
  }
}
