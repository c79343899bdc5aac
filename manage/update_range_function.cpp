// The management function that shows where this node's notices go: the
// global synchronisation ranges, or the message-centre worker's status.
#include <cstring>

#include "config/mdb_config.h"
#include "manage/mdb_mgr.h"
#include "manage/reply_fields.h"
#include "sync/mdb_sync_thread.h"

int32 mf_GetUpdateRange(CMDBMgr* manager, IR4ResultSet* /*request*/, IPacker* response) {
  if (response == nullptr) return 0;
  CacheView* cache = manager->m_lpCache;
  if (cache->syncMode() == 1) {
    if (CMdbSyncThread* worker = cache->centreWorker()) worker->ReportStatus(response);
    return 0;
  }
  if (cache->syncMode() != 0) return 0;

  response->AddColumn("ar_group_name", 'S', kReplyFieldWidth, 4);
  response->AddColumn("as_group_name", 'S', kReplyFieldWidth, 4);
  response->AddColumn("ar_oapf_name", 'S', kReplyFieldWidth, 4);
  response->AddColumn("ar_nbr_name", 'S', kReplyFieldWidth, 4);
  response->AddColumn("first", 'I', kReplyFieldWidth, 4);
  response->AddColumn("last", 'I', kReplyFieldWidth, 4);
  const CMdbConfig* config = cache->configuration();
  if (config == nullptr) return 0;
  // The list holds each configured range from its highest number down, so
  // a run of one range ends at its first number.
  SyncRange* range = config->m_lpSyncs;
  while (range != nullptr) {
    SyncRange* first = range;
    SyncRange* last = range;
    while (last->lpNext != nullptr &&
           std::strcmp(last->lpNext->as_group_name, first->as_group_name) == 0) {
      last = last->lpNext;
    }
    putFittingText(response, first->ar_group_name);
    putFittingText(response, first->as_group_name);
    putFittingText(response, first->ar_ospf_name);
    putFittingText(response, first->ar_nbr_name);
    response->PutInteger(last->as_no);
    response->PutInteger(first->as_no);
    range = last->lpNext;
  }
  return 0;
}
