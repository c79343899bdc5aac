// The query service: routing between the local copy and the back-end, local
// reads, and on-demand caching of partially cached tables.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/bounded_text.h"
#include "common/qv_assert.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "plugin/bqs_mdb_impl.h"
#include "plugin/mdb_result_set.h"
#include "store/mdb_tools.h"
#include "store/sys_table.h"

namespace {

bool isEmptyText(const char* text) { return text == nullptr || text[0] == '\0'; }

// Holds m_rwLock for reading for one scope.
class SCOPED_CAPABILITY ReadHold {
 public:
  explicit ReadHold(TULDA2::CReadWriteLock& lock) ACQUIRE_SHARED(lock) : m_lock(lock) {
    m_lock.ReadAcquire();
  }
  ~ReadHold() RELEASE() { m_lock.ReadRelease(); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  TULDA2::CReadWriteLock& m_lock;
};

}  // namespace

IR4ResultSet* CMDBImpl::Query(int32 session, const char* table, const char* select,
                              const char* where) {
  try {
    if (table == nullptr || session < 0 || isEmptyText(select)) {
      report("CMDBImpl::Query", kReportQuery, "非法参数", orNull(table), orNull(select),
             orNull(where));
      return nullptr;
    }
    TableInfo* info = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(table) : nullptr;
    if (info == nullptr) {
      report("CMDBImpl::Query", kReportQuery, "指定表未被缓存", orNull(table), orNull(select),
             orNull(where));
      return nullptr;
    }
    return routeQuery(session, info, select, where);
  } catch (...) {
    return nullptr;
  }
}

IR4ResultSet* CMDBImpl::QueryByKey(int32 session, const char* table, const char* select,
                                   const char* where) {
  try {
    if (table == nullptr || session < 0 || isEmptyText(select) || where == nullptr) {
      report("CMDBImpl::QueryByKey", kReportQueryByKey, "非法参数", orNull(table), orNull(select),
             orNull(where));
      return nullptr;
    }
    TableInfo* info = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(table) : nullptr;
    if (info == nullptr) {
      report("CMDBImpl::QueryByKey", kReportQueryByKey, "指定表未被缓存", orNull(table),
             orNull(select), orNull(where));
      return nullptr;
    }
    return routeQueryByKey(session, info, select, where);
  } catch (...) {
    return nullptr;
  }
}

IR4ResultSet* CMDBImpl::routeQuery(int32 session, TableInfo* lpTable, const char* szSelect,
                                   const char* where) {
  if (m_lpSysTable->getTableStatus(lpTable->szTableName) == 1 || lpTable->iCachePolicy == 0) {
    return getSetFromQVDB(lpTable, szSelect, where);
  }
  return getSetFromMDB(session, lpTable, szSelect, where);
}

IR4ResultSet* CMDBImpl::routeQueryByKey(int32 session, TableInfo* lpTable, const char* szSelect,
                                        const char* where) {
  if (m_lpSysTable->getTableStatus(lpTable->szTableName) == 1) {
    return getSetFromQVDB(lpTable, szSelect, where);
  }
  if (lpTable->iCachePolicy == 1) return getSetFromMDB(session, lpTable, szSelect, where);

  // Read before the local select: a change of the table after this point
  // means the back-end rows fetched below may already be there, or be stale.
  unsigned generation = lpTable->uGeneration.load();
  IR4ResultSet* set = getSetFromMDB(session, lpTable, szSelect, where);
  if (set == nullptr) return cacheAndGetSet(session, lpTable, szSelect, where, generation);
  if (set->isEmptySet() != 0) {
    set->Release();
    return cacheAndGetSet(session, lpTable, szSelect, where, generation);
  }
  return set;
}

IR4ResultSet* CMDBImpl::getSetFromMDB(int32 session, TableInfo* lpTable, const char* szSelect,
                                      const char* where) {
  if (session < 0 || lpTable == nullptr || szSelect == nullptr) return nullptr;
  // Held from before the table's description is read: a refresh that loads
  // the table again replaces it (and the local table) under the write lock.
  m_rwLock.ReadAcquire();
  if (lpTable->pFields == nullptr) {
    m_rwLock.ReadRelease();
    report("CCMDBImpl::getSetFromMDB()", kReportLocalRead, lpTable->szTableName, szSelect);
    return nullptr;
  }
  char* text = m_lpTools->getLocalSelectSql(lpTable->szTableName, where);
  int32 statement = text != nullptr ? m_lpTools->getStatement(session, text) : -1;
  QvValue* slots = statement >= 0 ? new (std::nothrow) QvValue[lpTable->iFieldNum]() : nullptr;
  // The set tells its NULLs through them (IResultSetNulls).
  int* nulls = slots != nullptr ? new (std::nothrow) int[lpTable->iFieldNum]() : nullptr;
  if (nulls == nullptr) {
    if (statement >= 0) m_lpTools->freeStatement(statement);
    if (text != nullptr && statement < 0) {
      // The condition is the caller's text: say which and the engine's code.
      const std::string code = std::to_string(statement);
      report("CCMDBImpl::getSetFromMDB():getStatement()", kReportLocalRead, "本地查询语句出错",
             lpTable->szTableName, orNull(where), code.c_str());
    }
    m_rwLock.ReadRelease();
    delete[] slots;
    delete[] text;
    return nullptr;
  }

  CMdbResultSet* set = nullptr;
  if (m_lpTools->bindColumn(statement, lpTable->iFieldNum, lpTable->pFields, slots, nulls) != 0) {
    report("CCMDBImpl::getSetFromMDB():bindColumn()", kReportLocalRead, lpTable->szTableName,
           szSelect);
  } else {
    int32 rows = doSelect(statement);
    if (rows < 0) {
      report("CCMDBImpl::getSetFromMDB():doSelect()", kReportLocalRead, lpTable->szTableName,
             szSelect);
    } else {
      // Written only when it changes: every whole-table read of every
      // thread comes here, and a store each time would bounce the line.
      if (isEmptyText(where) && lpTable->iRecordCount.load(std::memory_order_relaxed) != rows)
        lpTable->iRecordCount.store(rows, std::memory_order_relaxed);
      set = new (std::nothrow)
          CMdbResultSet(session, statement, rows, lpTable, slots, &m_rwLock, nulls);
      if (set != nullptr && set->getErrorCode() != 0) {
        // Its destruction gives back the statement, the slots and the hold.
        set->Release();
        delete[] text;
        return nullptr;
      }
    }
  }
  if (set == nullptr) {
    cli_commit(session);
    m_lpTools->freeStatement(statement);
    CMdbTools::freeTextBuffers(lpTable->iFieldNum, lpTable->pFields, slots);
    m_rwLock.ReadRelease();
    delete[] slots;
    delete[] nulls;
  }
  delete[] text;
  return set;
}

int32 CMDBImpl::doSelect(int32 statement) {
  try {
    int32 rows = cli_fetch(statement, 0);
    if (rows < 0) return -2;
    int32 moved = cli_get_next(statement);
    if (moved == 0 || moved == kMdbNoMoreRows) return rows;
    return -3;
  } catch (...) {
    report("CMDBImpl::doSelect():cli_fetch()", kReportFetchException);
    return -1;
  }
}

bool CMDBImpl::checkLocalFields(int32 session, const char* szSelect, TableInfo* lpTable) {
  QV_REQUIRE(session >= 0, "session>=0", false);
  QV_REQUIRE(szSelect != nullptr, "szSelect", false);
  QV_REQUIRE(lpTable != nullptr, "lpTable", false);
  if (std::strcmp(szSelect, "*") == 0) return true;
  FieldDescriptor* described = nullptr;
  int described_count = cli_describe(session, lpTable->szTableName, &described);
  int32 names = 0;
  char** fields = splitSelect(szSelect, &names);
  bool same = described_count >= 0 && fields != nullptr && described_count == names;
  for (int32 i = 0; same && i < names; ++i) {
    same = std::strcmp(fields[i], described[i].name) == 0;
  }
  std::free(described);
  freeFieldList(fields, names);
  return same;
}

IR4ResultSet* CMDBImpl::cacheAndGetSet(int32 session, TableInfo* lpTable, const char* szSelect,
                                       const char* where) {
  return cacheAndGetSet(session, lpTable, szSelect, where, lpTable->uGeneration.load());
}

IR4ResultSet* CMDBImpl::cacheAndGetSet(int32 session, TableInfo* lpTable, const char* szSelect,
                                       const char* where, unsigned generation) {
  const char* location = "CMDBImpl::cacheAndGetSet";
  IR4ResultSet* set = getSetFromQVDB(lpTable, szSelect, where);
  if (set == nullptr) return nullptr;
  if (!checkLocalFields(session, szSelect, lpTable)) return set;

  int32 insertSession = getUpdateSession();
  if (insertSession < 0) {
    report(location, kReportQueryByKey, "获取内存数据库更新句柄失败", lpTable->szTableName,
           szSelect, orNull(where));
    return set;
  }

  IR4ResultSet* result = nullptr;
  bool cached = false;
  bool fromBackEnd = false;
  {
    // No refresh can run while the read hold is kept, and no other insertion
    // while the mutex is: the generation check and the insertion are one step.
    ReadHold hold(m_rwLock);
    qv::MutexLock guard(m_cacheMutex);
    if (lpTable->uGeneration.load() != generation ||
        m_lpSysTable->getTableStatus(lpTable->szTableName) == 1) {
      // The table changed since the local select: these rows may be there
      // already (another caller cached the key) or be older than the local
      // ones (a refresh ran). Or a refresh that failed before the caller
      // read the generation left the table to the back-end: caching now
      // would set it back to local answers over rows not known to be right.
      // Answer from them without keeping them.
      result = set;
      set = nullptr;
    } else {
      m_lpSysTable->setTableStatus(lpTable->szTableName, 1);
      int32 inserted = m_lpTools->insertSetToMdb(insertSession, set, lpTable, 0);
      set->Release();
      set = nullptr;
      ++lpTable->uGeneration;
      if (inserted == 0) {
        m_lpSysTable->setTableStatus(lpTable->szTableName, 0);
        cached = true;
      } else {
        report(location, kReportQueryByKey, "向缓存表插入数据失败", lpTable->szTableName, szSelect,
               orNull(where));
        // Part of the key's rows may be in: a refresh of another key must not
        // give the table back to local answers over them.
        lpTable->bNeedsFullRefresh = 1;
        // Rows of other columns than the local table's: the back-end table
        // changed, and only a load that describes it again brings it back.
        if (inserted == -7) lpTable->bNeedsLoad = 1;
        fromBackEnd = true;
      }
    }
    closeUpdateSession(insertSession);
  }
  // Outside the hold: a back-end round trip must not hold up refreshes.
  if (fromBackEnd) result = getSetFromQVDB(lpTable, szSelect, where);
  if (cached) result = getSetFromMDB(session, lpTable, szSelect, where);
  return result;
}
