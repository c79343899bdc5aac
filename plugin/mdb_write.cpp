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

// A refresh's load again, in the terms of replaceRows: beside its codes.
constexpr int32 kLoadReadFailed = -100;
constexpr int32 kLoadInsertFailed = -5;
// replaceRows: the fresh rows' columns are not the local table's.
constexpr int32 kColumnsDiffer = -11;
// Above this many keys a refresh by key reads their range instead, where
// they fill it (keyRangeCondition).
constexpr std::size_t kRangeReadKeys = 2000;

// The report of replaceRows' removal failures -1, -2 and -3.
const char* removalText(int32 code) {
  static const char* const kRemovalTexts[] = {"从缓存表删除数据失败: 操作句柄获取失败",
                                              "从缓存表删除数据失败: 游标打开失败",
                                              "从缓存表删除数据失败: 删除操作失败"};
  return kRemovalTexts[code <= -3 ? 2 : code >= -1 ? 0 : -code - 1];
}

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
  QV_REQUIRE(lpTable != nullptr, "lpTable", -1001);
  int32 result = updateLocalTable(lpTable, where, touched) != 0 ? -1001 : 0;
  // Peers are told even when the local refresh failed: their copies may be
  // fine to refresh, and the back-end has the change either way. They are
  // told the keys the write changed too: a row that only the back-end's
  // reading of the condition selected, and that the write moved out of it,
  // is found by no peer's condition.
  std::vector<std::string> announced;
  if (touched != nullptr && !touched->empty()) {
    // The key's columns change only under the mutex (a load).
    qv::MutexLock serial(lpTable->refreshMutex);
    announced = announcedConditions(*lpTable, where, *touched);
  }
  if (announced.empty()) announceChange(lpTable, where);
  for (const std::string& condition : announced) announceChange(lpTable, condition.c_str());
  return result;
}

int32 CMDBImpl::updateLocalTable(TableInfo* lpTable, const char* where,
                                 const std::vector<KeyValues>* touched) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -12);
  const char* location = qvloc::kImplUpdateLocalTable;
  const char* condition = where != nullptr ? where : "";
  std::string progressText =
      std::string("缓存表[") + lpTable->szTableName + "]满足条件[" + condition + "]的记录开始同步";
  report(location, kReportNotice, progressText.c_str());

  // One refresh of a table at a time, from its first read until its rows
  // are in: a later refresh always reads after an earlier one has swapped
  // its rows in, so an older read never overwrites a newer one.
  qv::MutexLock serial(lpTable->refreshMutex);
  const int32 session = getUpdateSession();
  if (session < 0) {
    report(location, kReportRefresh, "获取内存数据库操作句柄失败", lpTable->szTableName, condition);
    return -14;
  }
  // Closed last, once the write lock is let go (its work is committed by
  // then).
  struct SessionCloser {
    CMDBImpl& impl;
    const int32 session;
    ~SessionCloser() { impl.closeUpdateSession(session); }
  } closer{*this, session};

  // A table whose load failed may have no local table, or a half-made one:
  // no rows can be replaced in it, so the refresh, whatever its condition,
  // loads it as start-up does, from the back-end as it is now. The loading
  // fields change only here, under the table's refresh mutex. A widened
  // refresh replaces every local row: a whole table is read again; a
  // partial one keeps only this condition's rows, the rest come again on
  // demand.
  const TableState::RefreshPlan plan = TableState::planRefresh(*lpTable);
  const bool load = plan.load;
  const bool widen = plan.widen;
  const char* localCondition = widen ? "" : condition;
  const char* backEndCondition = widen && lpTable->iCachePolicy == 1 ? "" : condition;
  // The rows of a condition are replaced by key where the table has one:
  // the two engines may read the condition differently, and the write may
  // have changed what it selects. Without a condition every row goes.
  const bool keyed = !widen && lpTable->iKeyNum > 0 && condition[0] != '\0';

  // Everything the back-end gives is read before the write lock is taken,
  // so a slow back-end holds up no local reader.
  int32 result = 0;
  bool haveRows = false;
  char* text = load ? nullptr : m_lpTools->getLocalSelectSql(lpTable->szTableName, localCondition);
  if (!load && text == nullptr) {
    // Memory was short for the text: nothing is read or replaced, and the
    // local rows of the condition are not known to be right.
    report(location, kReportRefresh, "生成本地查询语句失败", lpTable->szTableName, condition);
    result = -13;
  }
  RowSnapshot rows(lpTable->aKeyColumns, keyed ? lpTable->iKeyNum : 0);
  std::vector<std::string> keyNames;
  std::vector<std::string> removals;
  if (keyed && text != nullptr) {
    result = readByKey(session, lpTable, condition, touched, &rows, &removals);
    haveRows = result == 0;
  } else if (load || text != nullptr) {
    TableState::fenceInsertions(*lpTable);
    if (load) keyNames = m_backend.keyNames(lpTable);
    IR4ResultSet* set = load ? getSetFromQVDB(lpTable, nullptr, nullptr)
                             : getSetFromQVDB(lpTable, "*", backEndCondition);
    if (load && set == nullptr) {
      report(qvloc::kImplInitOneByConfig, kReportLoadTable, "数据库查询失败", lpTable->szTableName);
    }
    haveRows = qvcache::Backend::readAll(&rows, set);
    if (!haveRows) {
      report(location, kReportRefresh, "从数据库获取数据失败", lpTable->szTableName, condition);
      result = -12;
    }
  }

  RefreshHold hold(*this, m_rwLock);
  TableState::swapBegins(*lpTable);
  bool replacedAll = false;
  if (haveRows) {
    try {
      int32 replaced;
      if (load) {
        // The load's -1 (no back-end rows) reads as a failed back-end read,
        // its -2 (the local table not made or not filled) as a failed
        // insertion.
        const int32 loaded = loadTableAgain(session, lpTable, &rows, &keyNames);
        replaced = loaded == 0 ? 0 : loaded == -1 ? kLoadReadFailed : kLoadInsertFailed;
      } else if (keyed) {
        replaced = m_lpTools->replaceRows(session, removals, lpTable, &rows);
      } else {
        replaced = m_lpTools->replaceRows(session, text, lpTable, &rows);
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
        if (replaced == kColumnsDiffer) TableState::columnsDiffer(*lpTable);
      } else {
        report(location, kReportRefresh, removalText(replaced), lpTable->szTableName, condition);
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
  // A removal with no row to insert after it is committed nowhere else, and
  // must be visible before the readers go on.
  cli_commit(session);
  delete[] text;

  if (result != 0) {
    TableState::refreshFailed(*lpTable, plan, haveRows);
  } else if (TableState::refreshed(*lpTable, plan, replacedAll)) {
    lpTable->activity.refreshed();
  }
  return result;  // the hold lets the lock go, then the session is closed
}

int32 CMDBImpl::readByKey(int32 session, TableInfo* lpTable, const char* where,
                          const std::vector<KeyValues>* touched, RowSnapshot* rows,
                          std::vector<std::string>* removals) {
  const char* location = qvloc::kImplUpdateLocalTable;
  const std::string condition = conditionWithoutOrder(where);
  std::vector<KeyValues> localKeys;
  int32 collected = -1;
  {
    char* text = m_lpTools->getLocalSelectSql(lpTable->szTableName, condition.c_str());
    // No on-demand insertion runs meanwhile: rows inserted before are among
    // the keys read here, and rows fetched before are not inserted after.
    RefreshReadHold hold(m_rwLock);
    qv::MutexLock guard(m_cacheMutex);
    TableState::fenceInsertions(*lpTable);
    if (text != nullptr) collected = m_lpTools->collectKeys(session, text, lpTable, &localKeys);
    delete[] text;
  }
  if (collected != 0) {
    report(location, kReportRefresh, removalText(collected), lpTable->szTableName, where);
    return -11;
  }
  if (touched != nullptr) {
    std::set<KeyValues> held(localKeys.begin(), localKeys.end());
    for (const KeyValues& key : *touched) {
      if (key.size() == static_cast<std::size_t>(lpTable->iKeyNum) && held.insert(key).second)
        localKeys.push_back(key);
    }
  }

  // The rows the back-end's condition selects and the rows of every key
  // the local one selects: one read, and one more for each further chunk
  // of keys.
  const std::size_t perStatement = keysPerStatement(lpTable->iKeyNum);
  const std::size_t count = localKeys.size();
  // Thousands of keys of a whole table close together (a range of ids): one
  // read of their range in place of a statement for every 500 keys. The
  // range's other rows come back too and are replaced as the back-end has
  // them, which a whole table holds anyway.
  const std::string range = count > kRangeReadKeys && lpTable->iCachePolicy == 1
                                ? keyRangeCondition(*lpTable, localKeys)
                                : std::string();
  bool read = true;
  if (!range.empty()) {
    read = qvcache::Backend::readAll(
        rows, getSetFromQVDB(lpTable, "*", conditionOrKeys(condition, range).c_str()));
  }
  for (std::size_t begin = 0; range.empty() && read && (begin == 0 || begin < count);
       begin += perStatement) {
    const std::size_t end = std::min(begin + perStatement, count);
    std::string text;
    if (begin == 0) {
      text = count == 0 ? condition
                        : conditionOrKeys(condition, keyCondition(*lpTable, localKeys, 0, end));
    } else {
      text = keyCondition(*lpTable, localKeys, begin, end);
    }
    read = qvcache::Backend::readAll(rows, getSetFromQVDB(lpTable, "*", text.c_str()));
  }
  if (!read) {
    report(location, kReportRefresh, "从数据库获取数据失败", lpTable->szTableName, where);
    return -12;
  }

  // Removed in the swap: the local rows the condition selects then, and
  // those of every key asked for or read back, wherever the local reading
  // of the condition puts them. Each a statement of its own: the engine
  // finds keys alone through an index, not under an OR with the condition.
  std::vector<KeyValues> removedKeys = localKeys;
  {
    std::set<KeyValues> held(localKeys.begin(), localKeys.end());
    for (KeyValues& key : rows->keys()) {
      if (held.insert(key).second) removedKeys.push_back(std::move(key));
    }
  }
  char* local = m_lpTools->getLocalSelectSql(lpTable->szTableName, condition.c_str());
  const bool made = local != nullptr;
  if (made) removals->emplace_back(local);
  delete[] local;
  if (!made || !m_lpTools->keySelections(*lpTable, removedKeys, removals)) {
    report(location, kReportRefresh, removalText(-1), lpTable->szTableName, where);
    return -11;
  }
  return 0;
}
