// CMDBMgr: identity, the function table and request routing.
#include "manage/mdb_mgr.h"

#include <cstring>

#include "host/component_ids.h"

// Routes the host's management requests: Execute looks up function_id in a map filled at
// construction and calls the handler found, passing this object so that the handler reaches the
// cache through m_lpCache. Events go straight to the cache. The map has no lock, so its entries
// must be in place before requests arrive. Exceptions from handlers or event handling stop here.
CMDBMgr::CMDBMgr(CacheView* owner) : m_lpCache(owner) {
  registerFunc(0, "GetFuncList", &mf_GetFuncList);
  registerFunc(1, "GetTableList", &mf_GetTableList);
  registerFunc(2, "QueryTable", &mf_QueryTable);
  registerFunc(3, "UpDateTable", &mf_UpDateTable);
  registerFunc(4, "UpDateMDB", &mf_UpDateMDB);
  registerFunc(5, "SyncTable", &mf_SyncTable);
  registerFunc(6, "SyncMDB", &mf_SyncMDB);
  registerFunc(7, "GetUpdateRange", &mf_GetUpdateRange);
  registerFunc(8, "GetSyncStatus", &mf_GetSyncStatus);
  registerFunc(9, "GetSyncPeers", &mf_GetSyncPeers);
}

CMDBMgr::~CMDBMgr() = default;

// Keeps the name pointer without copying it, so the text must outlive the table.
void CMDBMgr::registerFunc(int32 number, const char* name, MgrFunc func) {
  m_mapFuncs[number] = MgrFuncEntry{func, name};
}

int32 CMDBMgr::QueryInterface(const char* id, void** out) {
  if (out == nullptr) return 0;
  if (id != nullptr && std::strcmp(id, qvid::kMdb) == 0) {
    *out = m_lpCache->cacheService();
    return 1;
  }
  // The cast fixes which address goes into the void pointer: the caller will read it as an
  // IManager.
  if (id != nullptr && std::strcmp(id, qvid::kManager) == 0) {
    *out = static_cast<IManager*>(this);
    return 1;
  }
  *out = nullptr;
  return 0;
}

int32 CMDBMgr::Execute(IR4ResultSet* request, IPacker* response) {
  try {
    // A null request counts as function 0 and so gets the function list.
    int32 number = request != nullptr ? request->getIntByName("function_id") : 0;
    auto entry = m_mapFuncs.find(number);
    if (entry == m_mapFuncs.end()) return -1;
    return entry->second.lpFunc(this, request, response);
  } catch (...) {
    return -1;
  }
}

int32 CMDBMgr::OnEvent(int32 event, int32 /*reserved1*/, int32 /*reserved2*/,
                       ProgressCallback callback) {
  try {
    m_lpCache->onEvent(event, callback);
  } catch (...) {
    // Events never fail towards the host.
  }
  return 1;
}

int32 mf_GetFuncList(CMDBMgr* manager, IR4ResultSet* /*request*/, IPacker* response) {
  if (response == nullptr) return 0;
  response->AddColumn("function_id", 'S', 255, 4);
  response->AddColumn("function_name", 'S', 255, 4);
  // The map runs in ascending number; each pair of values fills one row.
  for (const auto& entry : manager->m_mapFuncs) {
    response->PutInteger(entry.first);
    response->PutString(entry.second.szName);
  }
  return 0;
}
