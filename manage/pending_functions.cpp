// Management functions whose replies are not offered yet: each answers with
// an empty reply and 0, as every management function does.
#include "manage/mdb_mgr.h"

int32 mf_GetTableList(CMDBMgr*, IR4ResultSet*, IPacker*) { return 0; }
int32 mf_QueryTable(CMDBMgr*, IR4ResultSet*, IPacker*) { return 0; }
int32 mf_UpDateTable(CMDBMgr*, IR4ResultSet*, IPacker*) { return 0; }
int32 mf_UpDateMDB(CMDBMgr*, IR4ResultSet*, IPacker*) { return 0; }
int32 mf_SyncTable(CMDBMgr*, IR4ResultSet*, IPacker*) { return 0; }
int32 mf_SyncMDB(CMDBMgr*, IR4ResultSet*, IPacker*) { return 0; }
int32 mf_GetUpdateRange(CMDBMgr*, IR4ResultSet*, IPacker*) { return 0; }
