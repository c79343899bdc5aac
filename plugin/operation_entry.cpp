/*
 * Turns a caller's table name into its TableInfo, or returns null with *refusal telling which
 * check stopped it. The first check that fails ends the sequence, so the lookup never gets a null
 * name.
 */
#include "plugin/operation_entry.h"

#include "common/condition_check.h"
#include "config/mdb_config.h"
#include "plugin/bqs_mdb_impl.h"

TableInfo* CMDBImpl::enterOperation(const OperationEntry& entry, bool argumentsGiven,
                                    const char* table, const char* where,
                                    EntryRefusal* refusal) const {
  *refusal = EntryRefusal::kNone;
  if (!argumentsGiven || table == nullptr) {
    report(entry.location, entry.number, "非法参数", entry.v1, entry.v2, entry.v3);
    *refusal = EntryRefusal::kBadArguments;
    return nullptr;
  }
  if (refuseCondition(m_lpLog, entry.location, entry.number, table, where)) {
    *refusal = EntryRefusal::kBadCondition;
    return nullptr;
  }
  // A null m_lpConfig ends the same way as an unknown table: kNotCached.
  TableInfo* info = m_lpConfig != nullptr ? m_lpConfig->findTableInfo(table) : nullptr;
  if (info == nullptr) {
    report(entry.location, entry.number, "指定表未被缓存", entry.v1, entry.v2, entry.v3);
    *refusal = EntryRefusal::kNotCached;
  }
  return info;
}
