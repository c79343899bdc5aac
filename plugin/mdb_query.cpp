// The query service's entry points; the reads themselves are the reader's
// (cache/reader.h).
#include "cache/table_state.h"
#include "common/bounded_text.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "plugin/bqs_mdb_impl.h"

namespace {

// Answers the query service's two select calls. Each has enterOperation check the arguments and
// find the table, lets the reader produce the set, and then records on the table whether the local
// copy alone was enough. The remaining methods pass straight to the reader for callers that
// already hold a table. A caller gets NULL alike for a refusal, a failed read and an exception.
bool isEmptyText(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

IR4ResultSet* CMDBImpl::Query(int32 session, const char* table, const char* select,
                              const char* where) {
  try {
    EntryRefusal refusal;
    TableInfo* info = enterOperation(
        {qvloc::kImplQuery, kReportQuery, orNull(table), orNull(select), orNull(where)},
        session >= 0 && !isEmptyText(select), table, where, &refusal);
    if (info == nullptr) return nullptr;
    // The counter is per thread, so queries running on other threads cannot disturb the
    // comparison. With 7 before and 7 after, the answer was a hit; with 8 after, the back-end was
    // asked.
    const std::uint64_t readsBefore = backEndReadsOnThisThread();
    IR4ResultSet* set = m_reader.route(session, info, select, where);
    if (set != nullptr) info->activity.answered(backEndReadsOnThisThread() == readsBefore);
    return set;
  } catch (...) {
    // No exception may cross into the calling plug-in code.
    return nullptr;
  }
}

IR4ResultSet* CMDBImpl::QueryByKey(int32 session, const char* table, const char* select,
                                   const char* where) {
  try {
    EntryRefusal refusal;
    // Unlike Query, a NULL condition fails the argument check here; an empty one passes that
    // check.
    TableInfo* info = enterOperation(
        {qvloc::kImplQueryByKey, kReportQueryByKey, orNull(table), orNull(select), orNull(where)},
        session >= 0 && !isEmptyText(select) && where != nullptr, table, where, &refusal);
    if (info == nullptr) return nullptr;
    const std::uint64_t readsBefore = backEndReadsOnThisThread();
    IR4ResultSet* set = m_reader.routeByKey(session, info, select, where);
    if (set != nullptr) info->activity.answered(backEndReadsOnThisThread() == readsBefore);
    return set;
  } catch (...) {
    return nullptr;
  }
}

IR4ResultSet* CMDBImpl::getSetFromMDB(int32 session, TableInfo* lpTable, const char* szSelect,
                                      const char* where) {
  return m_reader.readLocal(session, lpTable, szSelect, where);
}

// Takes the table's generation at the moment of the call; a caller that noted it earlier passes
// its own through the overload.
IR4ResultSet* CMDBImpl::cacheAndGetSet(int32 session, TableInfo* lpTable, const char* szSelect,
                                       const char* where) {
  return m_reader.cacheAndGetSet(session, lpTable, szSelect, where,
                                 TableState::generation(*lpTable));
}

IR4ResultSet* CMDBImpl::cacheAndGetSet(int32 session, TableInfo* lpTable, const char* szSelect,
                                       const char* where, unsigned generation) {
  return m_reader.cacheAndGetSet(session, lpTable, szSelect, where, generation);
}

IR4ResultSet* CMDBImpl::staleAnswer(int32 session, TableInfo* lpTable, const char* szSelect,
                                    const char* where) {
  return m_reader.staleAnswer(session, lpTable, szSelect, where);
}

int32 CMDBImpl::doSelect(int32 statement) { return m_reader.doSelect(statement); }
