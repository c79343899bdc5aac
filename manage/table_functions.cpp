// Management functions that show the cached tables: the table list and the
// rows of one table.
#include "config/mdb_config.h"
#include "manage/mdb_mgr.h"
#include "manage/reply_fields.h"
#include "plugin/bqs_mdb_impl.h"
#include "store/sys_table.h"

int32 mf_GetTableList(CMDBMgr* manager, IR4ResultSet* /*request*/, IPacker* response) {
  if (response == nullptr) return 0;
  static const char* const kFields[] = {"table_name",  "recored_count",       "table_status",
                                        "data_source", "original_table_name", "sql",
                                        "cache_policy"};
  for (const char* field : kFields) response->AddColumn(field, 'S', kReplyFieldWidth, 4);
  CMdbConfig* config = manager->m_lpMdbImpl->m_lpConfig;
  const CSysTable* registry = manager->m_lpMdbImpl->m_lpSysTable;
  if (config == nullptr) return 0;
  // The figures are read without a lock: a snapshot of tables that other
  // threads may be refreshing.
  for (TableInfo* table = config->m_lpTables; table != nullptr; table = table->lpNext) {
    putFittingText(response, table->szTableName);
    response->PutInteger(table->iRecordCount.load());
    // The status that routes the table's queries, whatever set it.
    response->PutInteger(registry != nullptr ? registry->getTableStatus(table->szTableName) : 1);
    putFittingText(response, table->szLogicName);
    putFittingText(response, table->szFrom);
    putFittingText(response, table->szSql != nullptr ? table->szSql : "");
    putFittingText(response, table->iCachePolicy == 1 ? "整表" : "部分");
  }
  return 0;
}

namespace {

// A session and a result set of one request, given back on every way out:
// the set first, since it holds the cache's read lock on the session.
struct QueryHold {
  explicit QueryHold(CMDBImpl* cache) : impl(cache) {}
  ~QueryHold() {
    if (set != nullptr) set->Release();
    if (session >= 0) impl->closeUpdateSession(session);
  }
  QueryHold(const QueryHold&) = delete;
  QueryHold& operator=(const QueryHold&) = delete;
  CMDBImpl* impl;
  int32 session = -1;
  IR4ResultSet* set = nullptr;
};

}  // namespace

int32 mf_QueryTable(CMDBMgr* manager, IR4ResultSet* request, IPacker* response) {
  if (response == nullptr) return 0;
  if (request == nullptr || request->isEmptySet() != 0) {
    putStatusReply(response, -1, "请求参数为空!");
    return 0;
  }
  const char* table = request->getStrByName("table_name");
  const char* where = request->getStrByName("where");
  if (table == nullptr) {
    putStatusReply(response, -2, "非法参数!");
    return 0;
  }
  CMDBImpl* impl = manager->m_lpMdbImpl;
  QueryHold hold(impl);
  hold.session = impl->getUpdateSession();
  if (hold.session < 0) {
    putStatusReply(response, -3, "非法session !");
    return 0;
  }
  hold.set = impl->Query(hold.session, table, "*", where);
  if (hold.set == nullptr) {
    putStatusReply(response, -4, "查询出错!");
    return 0;
  }
  IR4ResultSet* set = hold.set;
  const int32 columns = set->getColCount();
  for (int32 i = 0; i < columns; ++i) {
    response->AddColumn(set->getColName(i), set->getColType(i), set->getColWidth(i),
                        set->getColScale(i));
  }
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    for (int32 i = 0; i < columns; ++i)
      putFittingText(response, set->getStrByIndex(i), set->getColWidth(i));
  }
  return 0;
}
