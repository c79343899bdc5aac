/*
 * Forwards queries and writes to the wrapped service and hands its result back unchanged, so
 * callers see no difference. On the way, a query's result passes through counted() and a write's
 * through countedWrite(), which raise the atomic figures. No lock is taken around the inner call.
 */
#include "apps/qvmdb-host/counted_cache.h"

// Null is tested first because the cast set is called next. One counter rises per query, so the
// three add up to the queries made.
IR4ResultSet* CountedCache::counted(IR4ResultSet* set) {
  if (set == nullptr) {
    ++m_failed;
  } else if (static_cast<IResultSetEx*>(set)->isBackEndSet() != 0) {
    // The cache's own sets carry the extension (host/result_set.h).
    ++m_backEnd;
  } else {
    ++m_local;
  }
  return set;
}

// Failures are counted within the writes: ten calls with two nonzero results give 10 and 2.
int32 CountedCache::countedWrite(int32 result) {
  ++m_writes;
  if (result != 0) ++m_failedWrites;
  return result;
}

IR4ResultSet* CountedCache::Query(int32 session, const char* table, const char* select,
                                  const char* where) {
  return counted(m_inner->Query(session, table, select, where));
}

IR4ResultSet* CountedCache::QueryByKey(int32 session, const char* table, const char* select,
                                       const char* where) {
  return counted(m_inner->QueryByKey(session, table, select, where));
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
