// Cache operations not offered yet.
#include "plugin/bqs_mdb_impl.h"

// Each stub ignores its arguments and touches no state: the two queries answer with a null set,
// the other four calls with -1, so callers must handle both.
IR4ResultSet* CMDBImpl::Query(int32, const char*, const char*, const char*) { return nullptr; }
IR4ResultSet* CMDBImpl::QueryByKey(int32, const char*, const char*, const char*) {
  return nullptr;
}
int32 CMDBImpl::Update(const char*, const char*, const char*) { return -1; }
int32 CMDBImpl::DeleteFrom(const char*, const char*) { return -1; }
int32 CMDBImpl::Insert(const char*, const char*, const char*, const char*) { return -1; }
int32 CMDBImpl::RefreshLocal(const char*, const char*) { return -1; }
