// Write-through to the back-end and the local refresh of the rows a
// condition selects.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/bounded_text.h"
#include "common/condition_check.h"
#include "common/qv_assert.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "plugin/bqs_mdb_impl.h"
#include "plugin/refresh_hold.h"
#include "store/mdb_tools.h"
#include "store/sys_table.h"

namespace {

// The three writes differ only in their number, location, failure text and
// the values they report.
struct WriteKind {
  int32 number;
  const char* location;
  const char* failure;
};

constexpr WriteKind kUpdate{kReportUpdate, "CMDBImpl::Update", "数据库更新操作执行失败"};
constexpr WriteKind kDelete{kReportDelete, "CMDBImpl::DeleteFrom", "数据库删除操作执行失败"};
constexpr WriteKind kInsert{kReportInsert, "CMDBImpl::Insert", "数据库插入操作执行失败"};

// A refresh's load again, in the terms of replaceRows: beside its codes.
constexpr int32 kLoadReadFailed = -100;
constexpr int32 kLoadInsertFailed = -5;
// replaceRows: the fresh rows' columns are not the local table's.
constexpr int32 kColumnsDiffer = -11;

struct ReportValues {
  const char* v1;
  const char* v2;
  const char* v3;
};

}  // namespace

// Sends `statement` (owned, may be NULL for want of memory) to the table's
// back-end and, when it was accepted, refreshes and announces the rows of
// `refreshWhere`.
static int32 passThrough(CMDBImpl* impl, const WriteKind& kind, const ReportValues& values,
                         TableInfo* table, char* statement, const char* refreshWhere) {
  if (statement == nullptr) return 0;
  int32 result = 0;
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
      result = impl->refreshAndNotify(table, refreshWhere);
      if (result != 0) {
        impl->report(kind.location, kind.number, "从数据库同步数据失败", values.v1, values.v2,
                     values.v3);
      }
    }
  }
  delete[] statement;
  return result;
}

int32 CMDBImpl::Update(const char* table, const char* set, const char* where) {
  try {
    ReportValues values{orNull(table), orNull(set), orNull(where)};
    if (table == nullptr || set == nullptr) {
      report(kUpdate.location, kUpdate.number, "非法参数", values.v1, values.v2, values.v3);
      return -1;
    }
    if (refuseCondition(m_lpLog, kUpdate.location, kUpdate.number, table, where)) return -1;
    TableInfo* info = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(table) : nullptr;
    if (info == nullptr) {
      report(kUpdate.location, kUpdate.number, "指定表未被缓存", values.v1, values.v2, values.v3);
      return -2;
    }
    return passThrough(this, kUpdate, values, info,
                       m_lpTools->getUpdateSql(info->szFrom, set, where), where);
  } catch (...) {
    return -1;
  }
}

int32 CMDBImpl::DeleteFrom(const char* table, const char* where) {
  try {
    ReportValues values{orNull(table), orNull(where), nullptr};
    if (table == nullptr) {
      report(kDelete.location, kDelete.number, "非法参数", values.v1, values.v2);
      return -1;
    }
    if (refuseCondition(m_lpLog, kDelete.location, kDelete.number, table, where)) return -1;
    TableInfo* info = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(table) : nullptr;
    if (info == nullptr) {
      report(kDelete.location, kDelete.number, "指定表未被缓存", values.v1, values.v2);
      return -2;
    }
    return passThrough(this, kDelete, values, info, m_lpTools->getDeleteSql(info->szFrom, where),
                       where);
  } catch (...) {
    return -1;
  }
}

int32 CMDBImpl::Insert(const char* table, const char* columns, const char* values_,
                       const char* refreshWhere) {
  try {
    ReportValues values{orNull(table), orNull(columns), orNull(values_)};
    if (table == nullptr || columns == nullptr || values_ == nullptr) {
      report(kInsert.location, kInsert.number, "非法参数", values.v1, values.v2, values.v3);
      return -1;
    }
    if (refuseCondition(m_lpLog, kInsert.location, kInsert.number, table, refreshWhere)) return -1;
    TableInfo* info = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(table) : nullptr;
    if (info == nullptr) {
      report(kInsert.location, kInsert.number, "指定表未被缓存", values.v1, values.v2, values.v3);
      return -2;
    }
    return passThrough(this, kInsert, values, info,
                       m_lpTools->getInsertValuesSql(info->szFrom, columns, values_), refreshWhere);
  } catch (...) {
    return -1;
  }
}

int32 CMDBImpl::RefreshLocal(const char* table, const char* where) {
  try {
    if (table == nullptr) return -1;
    if (refuseCondition(m_lpLog, "CMDBImpl::RefreshLocal", kReportRefresh, table, where)) return -1;
    TableInfo* info = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(table) : nullptr;
    if (info == nullptr) return 0;
    return refreshAndNotify(info, where);
  } catch (...) {
    return -1001;
  }
}

int32 CMDBImpl::refreshAndNotify(TableInfo* lpTable, const char* where) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -1001);
  int32 result = updateLocalTable(lpTable, where) != 0 ? -1001 : 0;
  // Peers are told even when the local refresh failed: their copies may be
  // fine to refresh, and the back-end has the change either way.
  announceChange(lpTable, where);
  return result;
}

int32 CMDBImpl::updateLocalTable(TableInfo* lpTable, const char* where) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -12);
  const char* location = "CMDBImpl::updateLocalTable";
  const char* condition = where != nullptr ? where : "";
  std::string progressText =
      std::string("缓存表[") + lpTable->szTableName + "]满足条件[" + condition + "]的记录开始同步";
  report(location, kReportNotice, progressText.c_str());

  RefreshHold hold(*this, m_rwLock);
  const int32 session = hold.openSession();
  if (session < 0) {
    hold.release();
    report(location, kReportRefresh, "获取内存数据库操作句柄失败", lpTable->szTableName, condition);
    return -14;
  }
  m_lpSysTable->setTableStatus(lpTable->szTableName, 1);
  // Rows fetched from the back-end before this point must not be inserted by
  // an on-demand caller after it.
  ++lpTable->uGeneration;

  // A table whose load failed may have no local table, or a half-made one:
  // no rows can be replaced in it, so the refresh, whatever its condition,
  // loads it as start-up does, from the back-end as it is now.
  const bool load = lpTable->bNeedsLoad.load() != 0 || lpTable->pFields == nullptr;
  // After a failure the table's status no longer says which rows are
  // right, and this refresh's success gives the whole table back to local
  // answers: so it replaces every local row. A whole table is read again;
  // a partial one keeps only this condition's rows, the rest come again on
  // demand.
  const bool widen = load || lpTable->bNeedsFullRefresh.load() != 0;
  const char* localCondition = widen ? "" : condition;
  const char* backEndCondition = widen && lpTable->iCachePolicy == 1 ? "" : condition;

  int32 result = 0;
  bool replacedAll = false;
  char* text = load ? nullptr : m_lpTools->getLocalSelectSql(lpTable->szTableName, localCondition);
  IR4ResultSet* set = nullptr;
  if (text != nullptr) {
    set = getSetFromQVDB(lpTable, "*", backEndCondition);
    if (set == nullptr) {
      report(location, kReportRefresh, "从数据库获取数据失败", lpTable->szTableName, condition);
      result = -12;
    }
  }
  if (load || set != nullptr) {
    try {
      int32 replaced;
      if (load) {
        // The load's -1 (no back-end rows) reads as a failed back-end read,
        // its -2 (the local table not made or not filled) as a failed
        // insertion.
        const int32 loaded = loadTableAgain(session, lpTable);
        replaced = loaded == 0 ? 0 : loaded == -1 ? kLoadReadFailed : kLoadInsertFailed;
      } else {
        replaced = m_lpTools->replaceRows(session, text, lpTable, set);
      }
      if (replaced == 0) {
        replacedAll = widen;
        progressText += "更新成功";
        report(location, kReportNotice, progressText.c_str());
      } else if (replaced == kLoadReadFailed) {
        report(location, kReportRefresh, "从数据库获取数据失败", lpTable->szTableName, condition);
        result = -12;
      } else if (replaced < -4) {
        report(location, kReportRefresh, "向缓存表插入新数据失败", lpTable->szTableName, condition);
        result = -13;
        // The back-end's columns changed since the table was described:
        // only a load that describes it again can bring it back.
        if (replaced == kColumnsDiffer) lpTable->bNeedsLoad = 1;
      } else {
        static const char* const kRemovalTexts[] = {"从缓存表删除数据失败: 操作句柄获取失败",
                                                    "从缓存表删除数据失败: 游标打开失败",
                                                    "从缓存表删除数据失败: 删除操作失败"};
        int32 index = replaced <= -3 ? 2 : -replaced - 1;
        report(location, kReportRefresh, kRemovalTexts[index], lpTable->szTableName, condition);
        result = -11;
      }
    } catch (const std::exception& error) {
      char text1023[1024];
      copyBounded(text1023, sizeof(text1023), error.what());
      report(location, kReportRefresh, text1023, lpTable->szTableName, condition);
      // The replacement stopped half-way: the local rows are not known to
      // be right, so the table is served by the back-end until a refresh
      // succeeds.
      result = -13;
    } catch (...) {
      report(location, kReportRefresh, "捕获到未知异常", lpTable->szTableName, condition);
      result = -13;
    }
  }
  if (set != nullptr) set->Release();
  delete[] text;

  if (result == 0 && widen && !replacedAll) {
    // No text could be made: nothing was replaced, the table stays with
    // the back-end.
  } else if (result == 0) {
    lpTable->iStatus = 0;
    lpTable->bNeedsFullRefresh = 0;
    m_lpSysTable->setTableStatus(lpTable->szTableName, 0);
  } else {
    lpTable->iStatus = 1;
    lpTable->bNeedsFullRefresh = 1;
    if (load) lpTable->bNeedsLoad = 1;
  }
  return result;  // the hold closes the session, then lets the lock go
}
