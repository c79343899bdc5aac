// Backend: the cache's back-end reads and the texts they send.
#include "cache/backend.h"

#include <cstring>
#include <new>

#include "cache/table_state.h"
#include "common/bounded_text.h"
#include "common/fallible_new.h"
#include "common/qv_assert.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/annotated_mutex.h"
#include "store/mdb_tools.h"
#include "store/row_snapshot.h"
#include "store/table_parts.h"

namespace qvcache {

namespace {

// The limit counts bytes without the terminator, so the buffers in splitSelect are one byte
// larger.
constexpr int32 kMaxFieldName = 255;

// The names of the first column of every row of `set`, or false when the
// back-end refused the query or failed part way (a key missing a column
// would be a wrong key).
bool readNames(IR4ResultSet* set, std::vector<std::string>* names) {
  // A refused query leaves no set to release and names untouched, so the caller can try another
  // query.
  if (set == nullptr) return false;
  bool whole = true;
  // A negative nextRow means the read broke off. It is tested before isEndOfSet, so a broken set
  // is not mistaken for one that ended.
  for (; whole && set->isEndOfSet() == 0; whole = set->nextRow() >= 0) {
    const char* name = set->getStrByIndex(0);
    // A null or empty name is skipped without failing the read, and a set without rows counts as a
    // whole answer with no names.
    if (name != nullptr && name[0] != '\0') names->emplace_back(name);
  }
  set->Release();
  if (!whole) names->clear();
  return whole;
}

}  // namespace

// Works in two passes: the first counts names and checks their lengths, the second copies.
// "id,name" gives two texts, "id" and "name". Blanks stay part of a name, and an empty list gives
// one empty name. The count is written only on success.
char** Backend::splitSelect(const char* szSelect, int32* count) {
  QV_REQUIRE(szSelect != nullptr, "szSelect", nullptr);
  QV_REQUIRE(std::strcmp(szSelect, "*") != 0, "szSelect", nullptr);
  int32 names = 1;
  int32 nameLength = 0;
  for (const char* p = szSelect; *p != '\0'; ++p) {
    if (*p == ',') {
      ++names;
      nameLength = 0;
    } else if (++nameLength > kMaxFieldName) {
      // A name of 255 bytes passes and the 256th byte ends the call, before anything is allocated,
      // so the copy below cannot overrun its buffer.
      return nullptr;
    }
  }
  char** fields = qvalloc::makeBuffer<char*>(names);
  if (fields == nullptr) return nullptr;
  for (int32 i = 0; i < names; ++i) {
    fields[i] = qvalloc::makeArray<char>(kMaxFieldName + 1);
    if (fields[i] == nullptr) {
      // Only the first i entries have been filled, so only those are released along with the list.
      freeFieldList(fields, i);
      return nullptr;
    }
  }
  int32 current = 0;
  int32 position = 0;
  for (const char* p = szSelect; *p != '\0'; ++p) {
    if (*p == ',') {
      ++current;
      position = 0;
    } else {
      // No terminator is written here: the text's end relies on makeArray handing out zeroed
      // characters.
      fields[current][position++] = *p;
    }
  }
  if (count != nullptr) *count = names;
  return fields;
}

void Backend::freeFieldList(char** fields, int32 count) {
  if (fields == nullptr) return;
  for (int32 i = 0; i < count; ++i) delete[] fields[i];
  delete[] fields;
}

// Names are compared exactly, case and blanks included, and in any order: with "a,b,c" configured,
// "c,a" passes and "a,d" fails.
bool Backend::isLegal(const char* szTableName, char** szFieldsName, int32 iFieldNum) {
  QV_REQUIRE(szTableName != nullptr, "szTableName", false);
  QV_REQUIRE(szFieldsName != nullptr, "szFieldsName", false);
  QV_REQUIRE(iFieldNum > 0, "iFieldNum>0", false);
  const CMdbConfig* config = m_context.configuration();
  TableInfo* table = config != nullptr ? config->findTableInfo(szTableName) : nullptr;
  if (table == nullptr) return false;
  if (std::strcmp(table->szSelect, "*") == 0) return true;
  int32 configured = 0;
  char** names = splitSelect(table->szSelect, &configured);
  if (names == nullptr) return false;
  // Repeats count towards this bound: against "a,b", the list "a,a" passes but "a,a,a" is refused.
  bool legal = iFieldNum <= configured;
  for (int32 i = 0; legal && i < iFieldNum; ++i) {
    bool found = false;
    for (int32 j = 0; j < configured && !found; ++j) {
      found = std::strcmp(szFieldsName[i], names[j]) == 0;
    }
    legal = found;
  }
  freeFieldList(names, configured);
  return legal;
}

namespace {

// Only read() raises this; the queries of keyNames are not counted. Compare two values taken on
// the same thread.
thread_local std::uint64_t t_backEndReads = 0;

}  // namespace

std::uint64_t Backend::readsOnThisThread() { return t_backEndReads; }

// Builds the statement in one of three ways, then runs it on a connection that the returned set
// takes over. With a NULL select, `where` is not used.
IR4ResultSet* Backend::read(TableInfo* lpTable, const char* szSelect, const char* where,
                            std::vector<IR4ResultSet*>* moreParts) {
  // Counted before any check, so a read that fails still counts as asked for.
  ++t_backEndReads;
  QV_REQUIRE(lpTable != nullptr, "lpTable", nullptr);
  IQVDBService* service = m_context.backEndService();
  QV_REQUIRE(service != nullptr, "m_lpQVDBSvr", nullptr);
  CMdbTools* tools = m_context.storeTools();

  char* sql = nullptr;
  TableInfo* temporary = nullptr;
  char** fields = nullptr;
  int32 fieldCount = 0;
  if (szSelect == nullptr) {
    if (lpTable->iCachePolicy == 1) {
      sql = dupText(lpTable->szSql);
    } else {
      // The added condition is never true, so the statement returns the columns without rows.
      // "and" is chosen when the table has a condition, since szSql then already contains its
      // "where".
      sql = joinTexts({lpTable->szSql, " ", lpTable->szWhere != nullptr ? "and 1=0" : "where 1=0"});
    }
  } else if (std::strcmp(szSelect, "*") == 0) {
    temporary = tools->createTableInfo(lpTable->szSelect, lpTable->szFrom, lpTable->szWhere);
    if (temporary != nullptr) sql = tools->getSelectSql(temporary, where);
  } else {
    fields = splitSelect(szSelect, &fieldCount);
    if (fields == nullptr) return nullptr;
    if (!isLegal(lpTable->szTableName, fields, fieldCount)) {
      m_context.report(qvloc::kImplGetSetFromQVDBIsLegal, kReportBackendRead,
                       "查询字段与缓存字段不符", szSelect);
      freeFieldList(fields, fieldCount);
      return nullptr;
    }
    temporary = tools->createTableInfo(szSelect, lpTable->szFrom, lpTable->szWhere);
    if (temporary != nullptr) sql = tools->getSelectSql(temporary, where);
  }

  IR4ResultSet* result = nullptr;
  if (sql != nullptr) {
    IQVDBConnection* connection = service->getConnection(lpTable->szLogicName);
    if (connection == nullptr) {
      m_context.report(qvloc::kImplGetSetFromQVDBGetConnection, kReportBackendRead,
                       "取数据库连接失败", lpTable->szLogicName);
    } else {
      std::vector<IR4ResultSet*> parts;
      // Parts are read only for the load's statement and only when the caller can take the extra
      // sets. If none come back, the whole statement runs instead.
      if (moreParts != nullptr && szSelect == nullptr)
        parts = readTableInParts(connection, *lpTable);
      IR4ResultSet* backEnd = !parts.empty() ? parts[0] : connection->executeQuery(sql);
      if (!parts.empty()) parts.erase(parts.begin());
      if (backEnd == nullptr) {
        connection->closeConnection();
        m_context.report(qvloc::kImplGetSetFromQVDBConExecuteQuery, kReportBackendRead,
                         "从数据库查询结果集为空", sql);
      } else {
        result = m_context.passThroughSet(backEnd, connection);
        if (result == nullptr) {
          // On failure this method still owns everything, so the sets are released before the
          // connection is closed.
          releaseParts(parts);
          backEnd->Release();
          connection->closeConnection();
        } else if (moreParts != nullptr) {
          // The returned set carries the first part; the caller must read and release the others
          // too, or it misses rows.
          moreParts->swap(parts);
        }
      }
    }
  }
  // Common exit for every path that got past the select list checks; the early returns above
  // happen before a statement or temporary table exists.
  freeFieldList(fields, fieldCount);
  delete[] sql;
  freeTableInfo(temporary);
  return result;
}

std::vector<std::string> Backend::keyNames(TableInfo* lpTable) {
  std::vector<std::string> names;
  IQVDBService* service = m_context.backEndService();
  // The from clause becomes part of both key queries, so anything but a plain table name yields no
  // key.
  if (lpTable == nullptr || service == nullptr || !isPlainTableName(lpTable->szFrom)) return names;
  IQVDBConnection* connection = service->getConnection(lpTable->szLogicName);
  if (connection == nullptr) return names;
  // Each back-end refuses the other's key query (and logs it): the probe,
  // which both answer, says which to ask first.
  bool sqliteFirst = true;
  // If the probe is refused or returns no row, SQLite's query stays first.
  if (IR4ResultSet* probe = connection->executeQuery(kKeyDialectProbe)) {
    if (probe->isEndOfSet() == 0) sqliteFirst = probe->getIntByIndex(0) == 1;
    probe->Release();
  }
  const std::string sqlite = sqliteKeyQuery(lpTable->szFrom);
  const std::string postgres = postgresKeyQuery(lpTable->szFrom);
  const std::string& first = sqliteFirst ? sqlite : postgres;
  const std::string& second = sqliteFirst ? postgres : sqlite;
  // The second query runs only if the first was refused or broke off, and then starts from an
  // empty list. A whole answer without names is accepted as "no key".
  if (!readNames(connection->executeQuery(first.c_str()), &names)) {
    readNames(connection->executeQuery(second.c_str()), &names);
  }
  connection->closeConnection();
  return names;
}

bool Backend::keysBeforeWrite(TableInfo* lpTable, const char* where, std::vector<KeyValues>* keys) {
  if (where == nullptr || where[0] == '\0') return false;
  // The key and the columns change only under the mutex (a load).
  qv::MutexLock serial(lpTable->refreshMutex);
  // Without a key, loaded columns or a current load, the key columns cannot be relied on to pick
  // keys out of the rows.
  if (lpTable->iKeyNum == 0 || lpTable->pFields == nullptr || TableState::needsLoad(*lpTable))
    return false;
  RowSnapshot rows(lpTable->aKeyColumns, lpTable->iKeyNum);
  // The mutex stays held during this back-end read, so a load of the same table waits for it. On
  // failure *keys is left as it was.
  if (!readAll(&rows, read(lpTable, "*", conditionWithoutOrder(where).c_str()))) return false;
  *keys = rows.keys();
  return true;
}

bool Backend::readAll(RowSnapshot* rows, IR4ResultSet* set) {
  if (set == nullptr) return false;
  const bool read = rows->append(set);
  // Released whether or not the append succeeded, since the set holds the connection.
  set->Release();
  return read;
}

}  // namespace qvcache
