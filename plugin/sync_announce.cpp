// The announcement of a refresh to the peers, over the transport chosen at
// start-up.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/bounded_text.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "plugin/bqs_mdb_impl.h"
#include "sync/mdb_sync_thread.h"
#include "sync/sync_notice.h"

namespace {

constexpr std::size_t kKeyCapacity = 36;  // 35 characters and the NUL
constexpr std::size_t kMaxLoggedCondition = 1000;

// The key of the node a range entry names: an AS entry's "group#number"
// made in `key`, a direct entry's ar_ospf_name; NULL for an entry that
// names none.
const char* entryKey(const SyncRange* range, char (&key)[kKeyCapacity]) {
  if (range->as_group_name[0] != '\0') {
    joinBounded(key, sizeof(key), range->as_group_name, "#", NumberText(range->as_no).text);
    return key;
  }
  if (range->ar_ospf_name[0] == '\0' || range->ar_nbr_name[0] == '\0') return nullptr;
  return range->ar_ospf_name;
}

}  // namespace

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
  if (ranges == nullptr || m_lpRTransmit == nullptr) return;
  syncCache(ranges, lpTable->szTableName, where);
}

int32 CMDBImpl::packSyncNotice(const char* szTableName, const char* where, IPacker** packer) {
  *packer = qvsync::packNotice(m_lpPackSvr, nullptr, szTableName, where);
  return *packer != nullptr ? 0 : -1;
}

void CMDBImpl::noticeLost(const char* location, int32 number, const char* reason,
                          const char* tableName, const char* where, const char* destination) {
  ++m_iLostNotices;
  // A condition too long for a notice is far too long for a log line.
  std::string condition = where != nullptr ? where : "null";
  if (condition.size() > kMaxLoggedCondition) {
    condition.resize(kMaxLoggedCondition);
    condition += "...";
  }
  report(location, number, reason, orNull(tableName), condition.c_str(), destination);
}

int32 CMDBImpl::applyNotice(TableInfo* lpTable, const char* where, bool wholeTable) {
  if (!wholeTable) return updateLocalTable(lpTable, where);
  // A partial table is never loaded whole: it lets go of its rows instead,
  // which the next asks bring back as the back-end has them.
  return lpTable->iCachePolicy == 1 ? updateLocalTable(lpTable, "") : dropLocalRows(lpTable);
}

std::vector<qvsync::OutboxNotice> CMDBImpl::destinationsOf(SyncRange* lpRanges) const {
  std::vector<qvsync::OutboxNotice> destinations;
  for (SyncRange* range = lpRanges; range != nullptr; range = range->lpNext) {
    char buffer[kKeyCapacity];
    const char* key = entryKey(range, buffer);
    if (key == nullptr) continue;
    const bool asEntry = key == buffer;
    // A node never sends to itself.
    if (asEntry && std::strcmp(key, m_szAppKey) == 0) continue;
    qvsync::OutboxNotice notice;
    notice.destination = key;
    if (!asEntry) notice.neighbour = range->ar_nbr_name;
    destinations.push_back(std::move(notice));
  }
  return destinations;
}

bool CMDBImpl::rangesNameThisNode(const TableInfo* lpTable) const {
  SyncRange* ranges = lpTable->lpSyncs != nullptr ? lpTable->lpSyncs
                      : m_lpConfig != nullptr     ? m_lpConfig->m_lpSyncs
                                                  : nullptr;
  for (SyncRange* range = ranges; range != nullptr; range = range->lpNext) {
    char buffer[kKeyCapacity];
    const char* key = entryKey(range, buffer);
    if (key != nullptr && std::strcmp(key, m_szAppKey) == 0) return true;
  }
  return false;
}

void CMDBImpl::syncCache(SyncRange* lpRanges, const char* tableName, const char* where,
                         bool wholeTable) {
  if (m_lpRTransmit == nullptr || m_lpEsbMsgFactory == nullptr) return;
  for (qvsync::OutboxNotice& notice : destinationsOf(lpRanges)) {
    notice.tableName = tableName != nullptr ? tableName : "";
    notice.hasWhere = where != nullptr;
    notice.where = where != nullptr ? where : "";
    notice.wholeTable = wholeTable;
    postNotice(std::move(notice), [this](const qvsync::OutboxNotice& next, std::string* reason) {
      return transmitNow(next, reason);
    });
  }
}
