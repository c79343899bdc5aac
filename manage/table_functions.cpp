// Management functions that show the cached tables: the table list and the
// rows of one table.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "manage/mdb_mgr.h"
#include "manage/reply_fields.h"
#include "store/sys_table.h"

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm" of a time in milliseconds since the epoch, in
// the node's local time.
std::string localTimeText(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &seconds);
#else
  localtime_r(&seconds, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  char withMs[40];
  std::snprintf(withMs, sizeof(withMs), "%s.%03d", text, static_cast<int>(ms % 1000));
  return withMs;
}

}  // namespace

int32 mf_GetTableList(CMDBMgr* manager, IR4ResultSet* /*request*/, IPacker* response) {
  if (response == nullptr) return 0;
  // After the seven fields of the list, what each table went through: its
  // last load or refresh (the node's local time, and how long ago), the
  // peers' notices naming it and applied, the repairs of missed notices and
  // the verification's differences that read it again, its answers, and
  // those given from an older copy while the back-end was away.
  static const char* const kFields[] = {"table_name",
                                        "recored_count",
                                        "table_status",
                                        "data_source",
                                        "original_table_name",
                                        "sql",
                                        "cache_policy",
                                        "last_refresh",
                                        "refresh_age_ms",
                                        "notices_received",
                                        "notices_applied",
                                        "gap_repairs",
                                        "verify_differences",
                                        "hits",
                                        "misses",
                                        "stale_answers"};
  WholeReply reply;
  for (const char* field : kFields) reply.addColumn(field, 'S', kReplyFieldWidth, 4);
  const CMdbConfig* config = manager->m_lpCache->configuration();
  const CSysTable* registry = manager->m_lpCache->statusRegistry();
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  // The figures are read without a lock: a snapshot of tables that other
  // threads may be refreshing.
  for (TableInfo* table = config != nullptr ? config->m_lpTables : nullptr; table != nullptr;
       table = table->lpNext) {
    reply.putText(table->szTableName);
    reply.putInteger(table->iRecordCount.load());
    // The status that routes the table's queries, whatever set it.
    const TableStatus status =
        registry != nullptr ? registry->statusOf(table->szTableName) : TableStatus::kSetAside;
    reply.putInteger(statusNumber(status));
    reply.putText(table->szLogicName);
    reply.putText(table->szFrom);
    reply.putText(table->szSql);
    reply.putText(table->iCachePolicy == 1 ? "整表" : "部分");
    const TableActivity& activity = table->activity;
    const std::int64_t lastMs = activity.lastRefreshMs();
    reply.putText(lastMs > 0 ? localTimeText(lastMs).c_str() : "");
    reply.putInteger(
        lastMs > 0 ? static_cast<int32>(std::min<std::int64_t>(nowMs - lastMs, INT32_MAX)) : -1);
    reply.putInteger(activity.noticesReceived.load());
    reply.putInteger(activity.noticesApplied.load());
    reply.putInteger(activity.gapRepairs.load());
    reply.putInteger(table->iVerifyDifferences.load());
    reply.putText(std::to_string(activity.hits()).c_str());
    reply.putText(std::to_string(activity.misses()).c_str());
    reply.putInteger(table->iStaleAnswers.load());
  }
  reply.writeTo(response);
  return 0;
}

namespace {

// A session and a result set of one request, given back on every way out:
// the set first, since it holds the cache's read lock on the session.
struct QueryHold {
  explicit QueryHold(IMdbService* cache) : service(cache) {}
  ~QueryHold() {
    if (set != nullptr) set->Release();
    if (session >= 0) service->closeUpdateSession(session);
  }
  QueryHold(const QueryHold&) = delete;
  QueryHold& operator=(const QueryHold&) = delete;
  IMdbService* service;
  int32 session = -1;
  IR4ResultSet* set = nullptr;
};

}  // namespace

int32 mf_QueryTable(CMDBMgr* manager, IR4ResultSet* request, IPacker* response) {
  if (response == nullptr) return 0;
  if (request == nullptr || request->isEmptySet() != 0) {
    putStatusReply(response, -1, "请求参数为空!");
    return 0;
  }
  const char* table = request->getStrByName("table_name");
  const char* where = request->getStrByName("where");
  if (table == nullptr) {
    putStatusReply(response, -2, "非法参数!");
    return 0;
  }
  QueryHold hold(manager->m_lpCache->cacheService());
  hold.session = hold.service->getUpdateSession();
  if (hold.session < 0) {
    putStatusReply(response, -3, "非法session !");
    return 0;
  }
  hold.set = hold.service->Query(hold.session, table, "*", where);
  if (hold.set == nullptr) {
    putStatusReply(response, -4, "查询出错!");
    return 0;
  }
  // The rows are gathered before the reply is declared, so that each text
  // column is as wide as its widest value: the back-end's declared width
  // counts characters, or nothing at all, where the packer counts bytes.
  IR4ResultSet* set = hold.set;
  const int32 columns = set->getColCount();
  WholeReply reply;
  for (int32 i = 0; i < columns; ++i) {
    reply.addColumn(set->getColName(i), set->getColType(i), set->getColWidth(i),
                    set->getColScale(i));
  }
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    for (int32 i = 0; i < columns; ++i) reply.putText(set->getStrByIndex(i));
  }
  // The cache's read lock goes with the set, before the reply is packed.
  set->Release();
  hold.set = nullptr;
  if (!reply.writeTo(response)) {
    // The packer took a value only cut or not at all, though its field was
    // declared wide enough: the operator must not take the rows for whole.
    manager->m_lpCache->report(qvloc::kMgrQueryTable, kReportManageFailure,
                               "查询结果的值未能完整返回", table);
  }
  return 0;
}
