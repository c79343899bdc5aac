// CMDBMgr: the management interface. Routes each request by its
// "function_id" through a fixed function table and forwards host events to
// the cache.
//
// Threads: Execute runs on the host's management thread while the cache
// serves other threads; the table is only read after construction.
#ifndef QVMDB_MANAGE_MDB_MGR_H_
#define QVMDB_MANAGE_MDB_MGR_H_

#include <map>

#include "host/packer.h"
#include "host/plugin_api.h"
#include "manage/cache_view.h"

class CMDBMgr;

typedef int32 (*MgrFunc)(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);

struct MgrFuncEntry {
  MgrFunc lpFunc;
  const char* szName;
};

class CMDBMgr : public IManager {
 public:
  explicit CMDBMgr(CacheView* owner);
  CMDBMgr(const CMDBMgr&) = delete;
  CMDBMgr& operator=(const CMDBMgr&) = delete;
  virtual ~CMDBMgr();

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 Execute(IR4ResultSet* request, IPacker* response) override;
  int32 reservedMgr4(void* reserved) override { return 0; }
  int32 OnEvent(int32 event, int32 reserved1, int32 reserved2, ProgressCallback callback) override;

  // Registers (or replaces) one entry.
  void registerFunc(int32 number, const char* name, MgrFunc func);
  // The handler registered as `number`, NULL when none. Any thread.
  MgrFunc handler(int32 number) const {
    auto found = m_mapFuncs.find(number);
    return found != m_mapFuncs.end() ? found->second.lpFunc : nullptr;
  }

  std::map<int32, MgrFuncEntry> m_mapFuncs;
  CacheView* m_lpCache;  // not owned
};

// Management functions.
int32 mf_GetFuncList(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_GetTableList(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_QueryTable(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_UpDateTable(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_UpDateMDB(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_SyncTable(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_SyncMDB(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_GetUpdateRange(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_GetSyncStatus(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);
int32 mf_GetSyncPeers(CMDBMgr* manager, IR4ResultSet* request, IPacker* response);

#endif  // QVMDB_MANAGE_MDB_MGR_H_
