// Table loading: back-end reads, select-list checks and the start-up load of
// one table.
#include <cstdio>
#include <cstring>
#include <new>

#include "common/bounded_text.h"
#include "common/fallible_new.h"
#include "common/qv_assert.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "plugin/bqs_mdb_impl.h"
#include "plugin/mdb_result_set.h"
#include "store/mdb_tools.h"
#include "store/table_parts.h"

namespace {

constexpr int32 kMaxFieldName = 255;

}  // namespace

char** CMDBImpl::splitSelect(const char* szSelect, int32* count) {
  QV_REQUIRE(szSelect != nullptr, "szSelect", nullptr);
  QV_REQUIRE(std::strcmp(szSelect, "*") != 0, "szSelect", nullptr);
  int32 names = 1;
  int32 nameLength = 0;
  for (const char* p = szSelect; *p != '\0'; ++p) {
    if (*p == ',') {
      ++names;
      nameLength = 0;
    } else if (++nameLength > kMaxFieldName) {
      return nullptr;
    }
  }
  char** fields = qvalloc::makeBuffer<char*>(names);
  if (fields == nullptr) return nullptr;
  for (int32 i = 0; i < names; ++i) {
    fields[i] = qvalloc::makeArray<char>(kMaxFieldName + 1);
    if (fields[i] == nullptr) {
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
      fields[current][position++] = *p;
    }
  }
  if (count != nullptr) *count = names;
  return fields;
}

void CMDBImpl::freeFieldList(char** fields, int32 count) {
  if (fields == nullptr) return;
  for (int32 i = 0; i < count; ++i) delete[] fields[i];
  delete[] fields;
}

bool CMDBImpl::isLegal(const char* szTableName, char** szFieldsName, int32 iFieldNum) {
  QV_REQUIRE(szTableName != nullptr, "szTableName", false);
  QV_REQUIRE(szFieldsName != nullptr, "szFieldsName", false);
  QV_REQUIRE(iFieldNum > 0, "iFieldNum>0", false);
  TableInfo* table = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(szTableName) : nullptr;
  if (table == nullptr) return false;
  if (std::strcmp(table->szSelect, "*") == 0) return true;
  int32 configured = 0;
  char** names = splitSelect(table->szSelect, &configured);
  if (names == nullptr) return false;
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

thread_local std::uint64_t t_backEndReads = 0;

}  // namespace

std::uint64_t CMDBImpl::backEndReadsOnThisThread() { return t_backEndReads; }

IR4ResultSet* CMDBImpl::getSetFromQVDB(TableInfo* lpTable, const char* szSelect, const char* where,
                                       std::vector<IR4ResultSet*>* moreParts) {
  ++t_backEndReads;
  QV_REQUIRE(lpTable != nullptr, "lpTable", nullptr);
  QV_REQUIRE(m_lpQVDBSvr != nullptr, "m_lpQVDBSvr", nullptr);

  char* sql = nullptr;
  TableInfo* temporary = nullptr;
  char** fields = nullptr;
  int32 fieldCount = 0;
  if (szSelect == nullptr) {
    if (lpTable->iCachePolicy == 1) {
      sql = dupText(lpTable->szSql);
    } else {
      sql = joinTexts({lpTable->szSql, " ", lpTable->szWhere != nullptr ? "and 1=0" : "where 1=0"});
    }
  } else if (std::strcmp(szSelect, "*") == 0) {
    temporary = m_lpTools->createTableInfo(lpTable->szSelect, lpTable->szFrom, lpTable->szWhere);
    if (temporary != nullptr) sql = m_lpTools->getSelectSql(temporary, where);
  } else {
    fields = splitSelect(szSelect, &fieldCount);
    if (fields == nullptr) return nullptr;
    if (!isLegal(lpTable->szTableName, fields, fieldCount)) {
      report(qvloc::kImplGetSetFromQVDBIsLegal, kReportBackendRead, "查询字段与缓存字段不符",
             szSelect);
      freeFieldList(fields, fieldCount);
      return nullptr;
    }
    temporary = m_lpTools->createTableInfo(szSelect, lpTable->szFrom, lpTable->szWhere);
    if (temporary != nullptr) sql = m_lpTools->getSelectSql(temporary, where);
  }

  IR4ResultSet* result = nullptr;
  if (sql != nullptr) {
    IQVDBConnection* connection = m_lpQVDBSvr->getConnection(lpTable->szLogicName);
    if (connection == nullptr) {
      report(qvloc::kImplGetSetFromQVDBGetConnection, kReportBackendRead, "取数据库连接失败",
             lpTable->szLogicName);
    } else {
      std::vector<IR4ResultSet*> parts;
      if (moreParts != nullptr && szSelect == nullptr)
        parts = readTableInParts(connection, *lpTable);
      IR4ResultSet* backEnd = !parts.empty() ? parts[0] : connection->executeQuery(sql);
      if (!parts.empty()) parts.erase(parts.begin());
      if (backEnd == nullptr) {
        connection->closeConnection();
        report(qvloc::kImplGetSetFromQVDBConExecuteQuery, kReportBackendRead,
               "从数据库查询结果集为空", sql);
      } else {
        result = qvalloc::make<CMdbResultSet>(backEnd, connection);
        if (result == nullptr) {
          releaseParts(parts);
          backEnd->Release();
          connection->closeConnection();
        } else if (moreParts != nullptr) {
          moreParts->swap(parts);
        }
      }
    }
  }
  freeFieldList(fields, fieldCount);
  delete[] sql;
  freeTableInfo(temporary);
  return result;
}

int32 CMDBImpl::initOneByConfig(int32 session, TableInfo* lpTable, IR4ResultSet* rows,
                                const std::vector<std::string>* keyNames) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -1);
  const char* where = qvloc::kImplInitOneByConfig;
  // A whole table is read in parts side by side where the back-end can.
  std::vector<IR4ResultSet*> more;
  IR4ResultSet* set =
      rows != nullptr
          ? rows
          : getSetFromQVDB(lpTable, nullptr, nullptr, lpTable->iCachePolicy == 1 ? &more : nullptr);
  if (set == nullptr) {
    report(where, kReportLoadTable, "数据库查询失败", lpTable->szTableName);
    return -1;
  }
  unsigned char noData = lpTable->iCachePolicy != 1 ? 1 : 0;
  int32 count = 0;
  FieldDescriptor* fields = m_lpTools->createDescriptorByResultSet(set, lpTable, &count);
  int32 result = 0;
  if (fields == nullptr) {
    report(where, kReportLoadTable, "缓存表元数据初始化失败", lpTable->szTableName);
    // An older description may point into the columns just replaced.
    delete[] lpTable->pFields;
    lpTable->pFields = nullptr;
    lpTable->iFieldNum = 0;
    lpTable->iKeyNum = 0;
    result = -2;
  } else {
    delete[] lpTable->pFields;
    lpTable->pFields = fields;
    lpTable->iFieldNum = count;
    assignTableKey(lpTable, keyNames != nullptr ? *keyNames : backEndKeyNames(lpTable));
    int32 inserted = m_lpTools->insertSetToMdb(session, set, lpTable, noData, &more);
    if (inserted == -2) {
      report(where, kReportLoadTable, "缓存表创建失败", lpTable->szTableName);
      result = -2;
    } else if (inserted != 0) {
      report(where, kReportLoadTable, "缓存表数据初始化失败", lpTable->szTableName);
      result = -2;
    }
  }
  releaseParts(more);
  if (set != rows) set->Release();
  return result;
}

int32 CMDBImpl::loadTableAgain(int32 session, TableInfo* lpTable, IR4ResultSet* rows,
                               const std::vector<std::string>* keyNames) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -2);
  // Rows of a half-made table must not stay under the fresh ones.
  const int dropped = cli_drop_table(session, lpTable->szTableName);
  int32 result = -2;
  if (dropped == kMdbOk || dropped == kMdbUnknownTable) {
    lpTable->iRecordCount = 0;
    result = initOneByConfig(session, lpTable, rows, keyNames);
  } else {
    report(qvloc::kImplInitOneByConfig, kReportLoadTable, "缓存表创建失败", lpTable->szTableName);
  }
  lpTable->bNeedsLoad = result == 0 ? 0 : 1;
  return result;
}
