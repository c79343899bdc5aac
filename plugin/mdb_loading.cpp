// Table loading: back-end reads, select-list checks and the start-up load of
// one table.
#include <cstdio>
#include <cstring>
#include <new>

#include "cache/table_state.h"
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

// Builds one cached table from back-end rows: the columns are described, the key chosen, and the
// local table created and, for policy 1, filled. A reload drops the old local table first and then
// runs this same load. Without rows the result is -1 and the old description stays; a later
// failure gives -2.
int32 CMDBImpl::initOneByConfig(int32 session, TableInfo* lpTable, IR4ResultSet* rows,
                                const std::vector<std::string>* keyNames) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -1);
  const char* where = qvloc::kImplInitOneByConfig;
  IR4ResultSet* set = rows != nullptr ? rows : getSetFromQVDB(lpTable, nullptr, nullptr);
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
    // Works on the new pFields and may add a hash index to them, so it runs after they are set and
    // before the table is created.
    assignTableKey(lpTable, keyNames != nullptr ? *keyNames : m_backend.keyNames(lpTable));
    int32 inserted = m_lpTools->insertSetToMdb(session, set, lpTable, noData);
    if (inserted == -2) {
      report(where, kReportLoadTable, "缓存表创建失败", lpTable->szTableName);
      result = -2;
    } else if (inserted != 0) {
      report(where, kReportLoadTable, "缓存表数据初始化失败", lpTable->szTableName);
      result = -2;
    }
  }
  // Only a set read here is released; rows passed in stay the caller's.
  if (set != rows) set->Release();
  return result;
}

int32 CMDBImpl::loadTableAgain(int32 session, TableInfo* lpTable, IR4ResultSet* rows,
                               const std::vector<std::string>* keyNames) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", -2);
  // Rows of a half-made table must not stay under the fresh ones.
  const int dropped = cli_drop_table(session, lpTable->szTableName);
  int32 result = -2;
  // An unknown table is fine: an earlier load may have failed before creating it. Any other
  // failure skips the load, leaving the description and record count as they were.
  if (dropped == kMdbOk || dropped == kMdbUnknownTable) {
    lpTable->iRecordCount = 0;
    result = initOneByConfig(session, lpTable, rows, keyNames);
  } else {
    report(qvloc::kImplInitOneByConfig, kReportLoadTable, "缓存表创建失败", lpTable->szTableName);
  }
  // Reached on both paths, so a failed drop also marks the table as still needing a load.
  TableState::loadedAgain(*lpTable, result == 0);
  return result;
}
