// Management functions that reload cached tables from the back-end: one
// table or all, locally or announced to the peers as well.
#include <string>

#include "common/bounded_text.h"
#include "common/condition_check.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "manage/mdb_mgr.h"
#include "manage/reply_fields.h"

namespace {

// The two one-table functions differ in their location, the reload they
// run and how they tell its outcome.
struct OneTableKind {
  const char* location;
  // Also selects the reply texts and whether a successful reload is reported here.
  bool announce;
};

// Checks run from cheapest to most specific, and the first that fails sets the reply's number.
// Results -1 to -3 fall through to the shared report at the end; a refused condition and both
// reloads reply and return themselves. A null response does not stop the reload: only the reply is
// dropped, in WholeReply::writeTo.
void reloadOneTable(const OneTableKind& kind, CMDBMgr* manager, IR4ResultSet* request,
                    IPacker* response) {
  CacheView* cache = manager->m_lpCache;
  const char* table = nullptr;
  const char* where = nullptr;
  int32 number = 0;
  const char* text = nullptr;
  if (request == nullptr || request->isEmptySet() != 0) {
    number = -1;
    text = "同步请求解析失败";
  } else {
    table = request->getStrByName("table_name");
    where = request->getStrByName("where");
    // Declared before the chain because a condition in it assigns the table that the later
    // branches reload.
    TableInfo* info = nullptr;
    if (table == nullptr || where == nullptr) {
      // Covers a missing where as well as a missing table name. Only null is tested, so an empty
      // string passes on to the next checks.
      number = -2;
      text = "同步请求中表名为空";
    } else if ((info = cache->configuration() != nullptr
                           ? cache->configuration()->findTableInfo(table)
                           : nullptr) == nullptr) {
      // Also the answer while the configuration has not been read yet.
      number = -3;
      text = "该表未被缓存";
    } else if (refuseCondition(cache->logService(), kind.location, kReportManageFailure, table,
                               where)) {
      // Reported with what is wrong with it; nothing is reloaded or announced.
      putStatusReply(response, -4, "条件不是单一表达式");
      return;
    } else if (kind.announce) {
      // A failed reload has been reported by the reload itself.
      number = cache->reloadTable(info, where, true);
      if (number == 0) {
        cache->report(kind.location, kReportReloadDone, table);
        text = "同步本地内存数据库表成功!";
      } else {
        text = "同步本地内存数据库表失败";
      }
      putStatusReply(response, number, text);
      return;
    } else {
      // The outcome goes into the reply only; this branch reports nothing itself.
      number = cache->reloadTable(info, where, false);
      putStatusReply(response, number, number == 0 ? "succeed!" : "updateLocalTable error!");
      return;
    }
  }
  // After -1 both names are still null, and after -2 at least one is, hence orNull.
  cache->report(kind.location, kReportManageFailure, text, orNull(table), orNull(where));
  putStatusReply(response, number, text);
}

void reloadEveryTable(const char* location, bool announce, CMDBMgr* manager, IR4ResultSet* request,
                      IPacker* response) {
  CacheView* cache = manager->m_lpCache;
  if (request == nullptr || request->isEmptySet() != 0) {
    cache->report(location, kReportManageFailure, "同步请求解析失败", "all tables", "");
    putStatusReply(response, -1, "同步请求解析失败");
    return;
  }
  std::string failed;
  // Partial rows are not dropped; the names of tables that fail are collected in the string.
  const int32 result = cache->reloadAllTables(announce, false, &failed);
  // Both tests are needed: a result of 0 with names in the list still counts as a failure.
  if (result == 0 && failed.empty()) {
    cache->report(location, kReportReloadDone, "all tables");
    putStatusReply(response, 0, "succeed!");
    return;
  }
  // The reply carries the names inside its text, so a list of "A" gives "内存数据库缓存表[A]更新失败", while
  // the report passes them as a separate value.
  const std::string text = "内存数据库缓存表[" + failed + "]更新失败";
  cache->report(location, kReportManageFailure, "内存数据库缓存表更新失败", failed.c_str(), "");
  putStatusReply(response, result, text.c_str());
}

}  // namespace

// The returned 0 says only that the request was handled; success or failure is in the reply's
// error_no.
int32 mf_UpDateTable(CMDBMgr* manager, IR4ResultSet* request, IPacker* response) {
  reloadOneTable(OneTableKind{qvloc::kMgrUpDateTable, false}, manager, request, response);
  return 0;
}

int32 mf_SyncTable(CMDBMgr* manager, IR4ResultSet* request, IPacker* response) {
  reloadOneTable(OneTableKind{qvloc::kMgrSyncTable, true}, manager, request, response);
  return 0;
}

int32 mf_UpDateMDB(CMDBMgr* manager, IR4ResultSet* request, IPacker* response) {
  reloadEveryTable(qvloc::kMgrUpDateMDB, false, manager, request, response);
  return 0;
}

int32 mf_SyncMDB(CMDBMgr* manager, IR4ResultSet* request, IPacker* response) {
  reloadEveryTable(qvloc::kMgrSyncMDB, true, manager, request, response);
  return 0;
}
