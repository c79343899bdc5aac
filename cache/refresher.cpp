// Refresher: the local refresh of a table, the removal of a partial table's
// rows and the reload of every table (shared by the management functions,
// the console and the sync worker's repair after a lost connection).
#include "cache/refresher.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "cache/refresh_hold.h"
#include "cache/table_state.h"
#include "common/bounded_text.h"
#include "common/qv_assert.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "store/mdb_tools.h"
#include "store/row_snapshot.h"

namespace qvcache {
namespace {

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

// Removes every local row of a partial table, under the cache's write lock:
// rows missed while no notice could arrive may be stale, and a partial table
// needs none of them to answer (they come back on demand). 0; -14 no session;
// -11 the removal failed.
int32 removeAllRows(CacheContext& context, TableInfo* table) {
  const char* location = qvloc::kImplDropLocalRows;
  // Not between a refresh's read and its swap: those rows would come back.
  qv::MutexLock serial(table->refreshMutex);
  RefreshHold hold(context, context.cacheLock());
  const int32 session = hold.openSession();
  if (session < 0) {
    hold.release();
    context.report(location, kReportRefresh, "获取内存数据库操作句柄失败", table->szTableName, "");
    return -14;
  }
  // Rows fetched from the back-end before the drop must not come back
  // through an on-demand insertion after it.
  TableState::swapBegins(*table);

  int32 result = -11;
  char* text = context.storeTools()->getLocalSelectSql(table->szTableName, "");
  const int32 statement = text != nullptr ? context.storeTools()->getStatement(session, text) : -1;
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
    context.storeTools()->freeStatement(statement);
  }
  if (result == 0) {
    table->iRecordCount.store(0);
    table->activity.refreshed();
    TableState::rowsDropped(*table, true);
  } else {
    context.report(location, kReportRefresh, "从缓存表删除数据失败: 删除操作失败",
                   table->szTableName, "");
    TableState::rowsDropped(*table, false);
  }
  return result;  // the hold closes the session, then lets the lock go
}

}  // namespace

int32 Refresher::dropLocalRows(TableInfo* lpTable) {
  const int32 result = removeAllRows(m_context, lpTable);
  m_context.localRowsDropped(lpTable);
  return result;
}

int32 Refresher::reloadAll(bool announce, bool dropPartialRows, std::string* failedNames,
                           const std::function<bool(TableInfo*)>& only) {
  if (failedNames != nullptr) failedNames->clear();
  const CMdbConfig* config = m_context.configuration();
  if (config == nullptr) return 0;
  int32 lastFailure = 0;
  // One table at a time: the write lock is never held across tables, so
  // queries of the other tables go on meanwhile.
  for (TableInfo* table = config->m_lpTables; table != nullptr; table = table->lpNext) {
    if (only && !only(table)) continue;
    int32 result = 0;
    if (dropPartialRows && table->iCachePolicy != 1) {
      result = dropLocalRows(table);
      if (announce) {
        m_announcer.announceChange(table, "");
        if (result != 0) result = -1001;
      }
    } else if (announce) {
      result = refreshAndAnnounce(table, "");
    } else {
      result = refresh(table, "");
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

int32 Refresher::refreshAndAnnounce(TableInfo* lpTable, const char* where,
                                    const std::vector<KeyValues>* touched) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -1001);
  int32 result = refresh(lpTable, where, touched) != 0 ? -1001 : 0;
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
  if (announced.empty()) m_announcer.announceChange(lpTable, where);
  for (const std::string& condition : announced)
    m_announcer.announceChange(lpTable, condition.c_str());
  return result;
}

int32 Refresher::refresh(TableInfo* lpTable, const char* where,
                         const std::vector<KeyValues>* touched) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -12);
  const char* location = qvloc::kImplUpdateLocalTable;
  CMdbTools* tools = m_context.storeTools();
  const char* condition = where != nullptr ? where : "";
  std::string progressText =
      std::string("缓存表[") + lpTable->szTableName + "]满足条件[" + condition + "]的记录开始同步";
  m_context.report(location, kReportNotice, progressText.c_str());

  // One refresh of a table at a time, from its first read until its rows
  // are in: a later refresh always reads after an earlier one has swapped
  // its rows in, so an older read never overwrites a newer one.
  qv::MutexLock serial(lpTable->refreshMutex);
  const int32 session = m_context.getUpdateSession();
  if (session < 0) {
    m_context.report(location, kReportRefresh, "获取内存数据库操作句柄失败", lpTable->szTableName,
                     condition);
    return -14;
  }
  // Closed last, once the write lock is let go (its work is committed by
  // then).
  struct SessionCloser {
    CacheContext& context;
    const int32 session;
    ~SessionCloser() { context.closeUpdateSession(session); }
  } closer{m_context, session};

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
  char* text = load ? nullptr : tools->getLocalSelectSql(lpTable->szTableName, localCondition);
  if (!load && text == nullptr) {
    // Memory was short for the text: nothing is read or replaced, and the
    // local rows of the condition are not known to be right.
    m_context.report(location, kReportRefresh, "生成本地查询语句失败", lpTable->szTableName,
                     condition);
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
    IR4ResultSet* set = load ? m_backend.read(lpTable, nullptr, nullptr)
                             : m_backend.read(lpTable, "*", backEndCondition);
    if (load && set == nullptr) {
      m_context.report(qvloc::kImplInitOneByConfig, kReportLoadTable, "数据库查询失败",
                       lpTable->szTableName);
    }
    haveRows = Backend::readAll(&rows, set);
    if (!haveRows) {
      m_context.report(location, kReportRefresh, "从数据库获取数据失败", lpTable->szTableName,
                       condition);
      result = -12;
    }
  }

  RefreshHold hold(m_context, m_context.cacheLock());
  TableState::swapBegins(*lpTable);
  bool replacedAll = false;
  if (haveRows) {
    try {
      int32 replaced;
      if (load) {
        // The load's -1 (no back-end rows) reads as a failed back-end read,
        // its -2 (the local table not made or not filled) as a failed
        // insertion.
        const int32 loaded = m_context.loadTableAgain(session, lpTable, &rows, &keyNames);
        replaced = loaded == 0 ? 0 : loaded == -1 ? kLoadReadFailed : kLoadInsertFailed;
      } else if (keyed) {
        replaced = tools->replaceRows(session, removals, lpTable, &rows);
      } else {
        replaced = tools->replaceRows(session, text, lpTable, &rows);
      }
      if (replaced == 0) {
        replacedAll = widen;
        progressText += "更新成功";
        m_context.report(location, kReportNotice, progressText.c_str());
      } else if (replaced == kLoadReadFailed) {
        m_context.report(location, kReportRefresh, "从数据库获取数据失败", lpTable->szTableName,
                         condition);
        result = -12;
      } else if (replaced < -4) {
        m_context.report(location, kReportRefresh, "向缓存表插入新数据失败", lpTable->szTableName,
                         condition);
        result = -13;
        // The back-end's columns changed since the table was described:
        // only a load that describes it again can bring it back.
        if (replaced == kColumnsDiffer) TableState::columnsDiffer(*lpTable);
      } else {
        m_context.report(location, kReportRefresh, removalText(replaced), lpTable->szTableName,
                         condition);
        result = -11;
      }
    } catch (const std::exception& error) {
      char text1023[1024];
      copyBounded(text1023, sizeof(text1023), error.what());
      m_context.report(location, kReportRefresh, text1023, lpTable->szTableName, condition);
      // The replacement stopped half-way: the local rows are not known to
      // be right, so the table is served by the back-end until a refresh
      // succeeds.
      result = -13;
    } catch (...) {
      m_context.report(location, kReportRefresh, "捕获到未知异常", lpTable->szTableName, condition);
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

int32 Refresher::readByKey(int32 session, TableInfo* lpTable, const char* where,
                           const std::vector<KeyValues>* touched, RowSnapshot* rows,
                           std::vector<std::string>* removals) {
  const char* location = qvloc::kImplUpdateLocalTable;
  CMdbTools* tools = m_context.storeTools();
  const std::string condition = conditionWithoutOrder(where);
  std::vector<KeyValues> localKeys;
  int32 collected = -1;
  {
    char* text = tools->getLocalSelectSql(lpTable->szTableName, condition.c_str());
    // No on-demand insertion runs meanwhile: rows inserted before are among
    // the keys read here, and rows fetched before are not inserted after.
    RefreshReadHold hold(m_context.cacheLock());
    qv::MutexLock guard(m_context.insertionMutex());
    TableState::fenceInsertions(*lpTable);
    if (text != nullptr) collected = tools->collectKeys(session, text, lpTable, &localKeys);
    delete[] text;
  }
  if (collected != 0) {
    m_context.report(location, kReportRefresh, removalText(collected), lpTable->szTableName, where);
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
    read = Backend::readAll(
        rows, m_backend.read(lpTable, "*", conditionOrKeys(condition, range).c_str()));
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
    read = Backend::readAll(rows, m_backend.read(lpTable, "*", text.c_str()));
  }
  if (!read) {
    m_context.report(location, kReportRefresh, "从数据库获取数据失败", lpTable->szTableName, where);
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
  char* local = tools->getLocalSelectSql(lpTable->szTableName, condition.c_str());
  const bool made = local != nullptr;
  if (made) removals->emplace_back(local);
  delete[] local;
  if (!made || !tools->keySelections(*lpTable, removedKeys, removals)) {
    m_context.report(location, kReportRefresh, removalText(-1), lpTable->szTableName, where);
    return -11;
  }
  return 0;
}

}  // namespace qvcache
