/*
 * Passes cache calls to the inner service and counts their outcomes on the way back. Queries go
 * through counted(), which sorts them into failed, back-end and local answers; writes and
 * refreshes go through countedWrite(). Results are returned unchanged.
 */
#include "apps/qvmdb-host/services/counted_cache.h"

IR4ResultSet* CountedCache::counted(const char* table, std::uint64_t queriesBefore,
                                    IR4ResultSet* set) {
  // A failed query has no set to ask for its origin, and it is left out of the table's figures.
  if (set == nullptr) {
    ++m_failed;
    return set;
  }
  // The cache's own sets carry the extension (host/result_set.h).
  const bool backEnd = static_cast<IResultSetEx*>(set)->isBackEndSet() != 0;
  ++(backEnd ? m_backEnd : m_local);
  if (m_tables != nullptr) {
    // A key fetched for a partial table is fetched on the caller's thread.
    m_tables->answered(table, !backEnd && ObservedBackEnd::queriesOnThisThread() == queriesBefore);
  }
  return set;
}

int32 CountedCache::countedWrite(int32 result) {
  // Counts failed writes too, so successes are writes minus failed writes.
  ++m_writes;
  if (result != 0) ++m_failedWrites;
  return result;
}

IR4ResultSet* CountedCache::Query(int32 session, const char* table, const char* select,
                                  const char* where) {
  // Read in its own statement because the order of evaluating arguments is unspecified. If the
  // count goes from 7 to 8 during the call, a local answer is a miss for the table.
  const std::uint64_t before = ObservedBackEnd::queriesOnThisThread();
  return counted(table, before, m_inner->Query(session, table, select, where));
}

IR4ResultSet* CountedCache::QueryByKey(int32 session, const char* table, const char* select,
                                       const char* where) {
  const std::uint64_t before = ObservedBackEnd::queriesOnThisThread();
  return counted(table, before, m_inner->QueryByKey(session, table, select, where));
}

int32 CountedCache::Update(const char* table, const char* set, const char* where) {
  return countedWrite(m_inner->Update(table, set, where));
}

int32 CountedCache::DeleteFrom(const char* table, const char* where) {
  return countedWrite(m_inner->DeleteFrom(table, where));
}

int32 CountedCache::Insert(const char* table, const char* columns, const char* values,
                           const char* refreshWhere) {
  return countedWrite(m_inner->Insert(table, columns, values, refreshWhere));
}

int32 CountedCache::RefreshLocal(const char* table, const char* where) {
  return countedWrite(m_inner->RefreshLocal(table, where));
}
