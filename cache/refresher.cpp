// The reload of every configured table, shared by the management functions,
// the console and the sync worker's repair after a lost connection.
#include <string>

#include "cache/refresh_hold.h"
#include "cache/table_state.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "plugin/bqs_mdb_impl.h"
#include "store/mdb_tools.h"
#include "store/sys_table.h"

namespace {

// Removes every local row of a partial table, under the cache's write lock:
// rows missed while no notice could arrive may be stale, and a partial table
// needs none of them to answer (they come back on demand). 0; -14 no session;
// -11 the removal failed.
int32 removeAllRows(CMDBImpl& impl, TableInfo* table) {
  const char* location = qvloc::kImplDropLocalRows;
  // Not between a refresh's read and its swap: those rows would come back.
  qv::MutexLock serial(table->refreshMutex);
  RefreshHold hold(impl, impl.m_rwLock);
  const int32 session = hold.openSession();
  if (session < 0) {
    hold.release();
    impl.report(location, kReportRefresh, "获取内存数据库操作句柄失败", table->szTableName, "");
    return -14;
  }
  // Rows fetched from the back-end before the drop must not come back
  // through an on-demand insertion after it.
  TableState::swapBegins(*table);

  int32 result = -11;
  char* text = impl.m_lpTools->getLocalSelectSql(table->szTableName, "");
  const int32 statement = text != nullptr ? impl.m_lpTools->getStatement(session, text) : -1;
  delete[] text;
  if (statement >= 0) {
    const int32 selected = cli_fetch(statement, 1);
    int removed = 0;
    if (selected > 0) removed = cli_remove(statement);
    if (selected >= 0 && (removed >= 0 || removed == kMdbNoMoreRows) && cli_commit(session) == 0) {
      result = 0;
    } else {
      cli_abort(session);
    }
    impl.m_lpTools->freeStatement(statement);
  }
  if (result == 0) {
    table->iRecordCount.store(0);
    table->activity.refreshed();
    TableState::rowsDropped(*table, true);
  } else {
    impl.report(location, kReportRefresh, "从缓存表删除数据失败: 删除操作失败", table->szTableName,
                "");
    TableState::rowsDropped(*table, false);
  }
  return result;  // the hold closes the session, then lets the lock go
}

}  // namespace

int32 CMDBImpl::dropLocalRows(TableInfo* lpTable) {
  const int32 result = removeAllRows(*this, lpTable);
  if (DemandRecency* recency = m_demandLimits.of(lpTable)) {
    // The keys are gone: a limit counts the ones that come again afresh.
    qv::MutexLock guard(m_cacheMutex);
    recency->clear();
  }
  return result;
}

int32 CMDBImpl::reloadAllTables(bool announce, bool dropPartialRows, std::string* failedNames,
                                const std::function<bool(TableInfo*)>& only) {
  if (failedNames != nullptr) failedNames->clear();
  if (m_lpConfig == nullptr) return 0;
  int32 lastFailure = 0;
  // One table at a time: the write lock is never held across tables, so
  // queries of the other tables go on meanwhile.
  for (TableInfo* table = m_lpConfig->m_lpTables; table != nullptr; table = table->lpNext) {
    if (only && !only(table)) continue;
    int32 result = 0;
    if (dropPartialRows && table->iCachePolicy != 1) {
      result = dropLocalRows(table);
      if (announce) {
        announceChange(table, "");
        if (result != 0) result = -1001;
      }
    } else if (announce) {
      result = refreshAndNotify(table, "");
    } else {
      result = updateLocalTable(table, "");
    }
    if (result != 0) {
      lastFailure = result;
      if (failedNames != nullptr) {
        if (!failedNames->empty()) failedNames->push_back(',');
        failedNames->append(table->szTableName);
      }
    }
  }
  return lastFailure;
}

int32 CMDBImpl::reloadTable(TableInfo* lpTable, const char* where, bool announce) {
  return announce ? refreshAndNotify(lpTable, where) : updateLocalTable(lpTable, where);
}
