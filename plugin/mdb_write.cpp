// Write-through to the back-end and the local refresh of the rows a
// condition selects.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "cache/refresh_hold.h"
#include "cache/table_state.h"
#include "common/bounded_text.h"
#include "common/condition_check.h"
#include "common/qv_assert.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "plugin/bqs_mdb_impl.h"
#include "store/mdb_tools.h"
#include "store/row_snapshot.h"
#include "store/sys_table.h"
#include "store/table_key.h"

namespace {

// The three writes differ only in their number, location, failure text and
// the values they report.
struct WriteKind {
  int32 number;
  const char* location;
  const char* failure;
};

constexpr WriteKind kUpdate{kReportUpdate, qvloc::kImplUpdate, "数据库更新操作执行失败"};
constexpr WriteKind kDelete{kReportDelete, qvloc::kImplDeleteFrom, "数据库删除操作执行失败"};
constexpr WriteKind kInsert{kReportInsert, qvloc::kImplInsert, "数据库插入操作执行失败"};

struct ReportValues {
  const char* v1;
  const char* v2;
  const char* v3;
};

}  // namespace

// Sends `statement` (owned; NULL for want of memory fails as a refused one) to the table's
// back-end and, when it was accepted, refreshes and announces the rows of
// `refreshWhere`. A write that changes the rows of its own condition
// (`changesWhere`) has their keys read first, so that its refresh reaches
// every row it changed.
static int32 passThrough(CMDBImpl* impl, const WriteKind& kind, const ReportValues& values,
                         TableInfo* table, char* statement, const char* refreshWhere,
                         bool changesWhere) {
  if (statement == nullptr) {
    // Nothing was written: a success here would have the caller believe a
    // change that no one made.
    impl->report(kind.location, kind.number, kind.failure, values.v1, values.v2, values.v3);
    return -5;
  }
  int32 result = 0;
  std::vector<KeyValues> touched;
  // A failed read leaves the refresh to the condition and the local keys.
  const bool keysRead =
      changesWhere && impl->m_backend.keysBeforeWrite(table, refreshWhere, &touched);
  IQVDBConnection* connection =
      impl->m_lpQVDBSvr != nullptr ? impl->m_lpQVDBSvr->getConnection(table->szLogicName) : nullptr;
  if (connection == nullptr) {
    impl->report(kind.location, kind.number, "获取数据库连接失败", values.v1, values.v2, values.v3);
    result = -4;
  } else {
    int32 executed = connection->executeUpdate(statement);
    connection->closeConnection();
    if (executed != 0) {
      impl->report(kind.location, kind.number, kind.failure, values.v1, values.v2, values.v3);
      result = -5;
    } else {
      result = impl->refreshAndNotify(table, refreshWhere, keysRead ? &touched : nullptr);
      if (result != 0) {
        impl->report(kind.location, kind.number, "从数据库同步数据失败", values.v1, values.v2,
                     values.v3);
      }
    }
  }
  delete[] statement;
  return result;
}

// A write refused at its entry: -2 for a table that is not cached, -1 for
// the rest.
static int32 refusedWrite(EntryRefusal refusal) {
  return refusal == EntryRefusal::kNotCached ? -2 : -1;
}

int32 CMDBImpl::Update(const char* table, const char* set, const char* where) {
  try {
    ReportValues values{orNull(table), orNull(set), orNull(where)};
    EntryRefusal refusal;
    TableInfo* info =
        enterOperation({kUpdate.location, kUpdate.number, values.v1, values.v2, values.v3},
                       set != nullptr, table, where, &refusal);
    if (info == nullptr) return refusedWrite(refusal);
    return passThrough(this, kUpdate, values, info,
                       m_lpTools->getUpdateSql(info->szFrom, set, where), where, true);
  } catch (...) {
    return -1;
  }
}

int32 CMDBImpl::DeleteFrom(const char* table, const char* where) {
  try {
    ReportValues values{orNull(table), orNull(where), nullptr};
    EntryRefusal refusal;
    TableInfo* info =
        enterOperation({kDelete.location, kDelete.number, values.v1, values.v2, nullptr}, true,
                       table, where, &refusal);
    if (info == nullptr) return refusedWrite(refusal);
    return passThrough(this, kDelete, values, info, m_lpTools->getDeleteSql(info->szFrom, where),
                       where, true);
  } catch (...) {
    return -1;
  }
}

int32 CMDBImpl::Insert(const char* table, const char* columns, const char* values_,
                       const char* refreshWhere) {
  try {
    ReportValues values{orNull(table), orNull(columns), orNull(values_)};
    EntryRefusal refusal;
    TableInfo* info =
        enterOperation({kInsert.location, kInsert.number, values.v1, values.v2, values.v3},
                       columns != nullptr && values_ != nullptr, table, refreshWhere, &refusal);
    if (info == nullptr) return refusedWrite(refusal);
    return passThrough(this, kInsert, values, info,
                       m_lpTools->getInsertValuesSql(info->szFrom, columns, values_), refreshWhere,
                       false);
  } catch (...) {
    return -1;
  }
}

int32 CMDBImpl::RefreshLocal(const char* table, const char* where) {
  try {
    if (table == nullptr) return -1;
    if (refuseCondition(m_lpLog, qvloc::kImplRefreshLocal, kReportRefresh, table, where)) return -1;
    TableInfo* info = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(table) : nullptr;
    if (info == nullptr) return 0;
    return refreshAndNotify(info, where);
  } catch (...) {
    return -1001;
  }
}

int32 CMDBImpl::refreshAndNotify(TableInfo* lpTable, const char* where,
                                 const std::vector<KeyValues>* touched) {
  return m_refresher.refreshAndAnnounce(lpTable, where, touched);
}

int32 CMDBImpl::updateLocalTable(TableInfo* lpTable, const char* where,
                                 const std::vector<KeyValues>* touched) {
  return m_refresher.refresh(lpTable, where, touched);
}

int32 CMDBImpl::dropLocalRows(TableInfo* lpTable) { return m_refresher.dropLocalRows(lpTable); }

int32 CMDBImpl::reloadAllTables(bool announce, bool dropPartialRows, std::string* failedNames,
                                const std::function<bool(TableInfo*)>& only) {
  return m_refresher.reloadAll(announce, dropPartialRows, failedNames, only);
}

int32 CMDBImpl::reloadTable(TableInfo* lpTable, const char* where, bool announce) {
  return announce ? refreshAndNotify(lpTable, where) : updateLocalTable(lpTable, where);
}

void CMDBImpl::localRowsDropped(TableInfo* lpTable) {
  if (DemandRecency* recency = m_demandLimits.of(lpTable)) {
    // The keys are gone: a limit counts the ones that come again afresh.
    qv::MutexLock guard(m_cacheMutex);
    recency->clear();
  }
}
