// The cache service as the host passes it on (to its console, its HTTP side
// and to plug-ins that depend on it): the plug-in's IMdbService, with the
// answers counted by where they came from, for the node's figures, and each
// table's hits and misses (table_figures.h).
#ifndef QVMDB_APPS_QVMDB_HOST_COUNTED_CACHE_H_
#define QVMDB_APPS_QVMDB_HOST_COUNTED_CACHE_H_

#include <atomic>
#include <cstdint>

#include "apps/qvmdb-host/services/observed_backend.h"
#include "apps/qvmdb-host/services/table_figures.h"
#include "host/plugin_api.h"

class CountedCache final : public IMdbService {
 public:
  // `inner` is borrowed; it must outlive this object's use. With `tables`
  // (borrowed, may be NULL) each table's hits and misses are counted; a
  // local answer is a miss when the observed back-end ran a query on the
  // calling thread meanwhile.
  explicit CountedCache(IMdbService* inner, TableFigures* tables = nullptr)
      : m_inner(inner), m_tables(tables) {}

  // Identifiers are answered by the plug-in itself.
  int32 QueryInterface(const char* id, void** out) override {
    return m_inner->QueryInterface(id, out);
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  IR4ResultSet* Query(int32 session, const char* table, const char* select,
                      const char* where) override;
  IR4ResultSet* QueryByKey(int32 session, const char* table, const char* select,
                           const char* where) override;
  int32 Update(const char* table, const char* set, const char* where) override;
  int32 DeleteFrom(const char* table, const char* where) override;
  int32 Insert(const char* table, const char* columns, const char* values,
               const char* refreshWhere) override;
  int32 RefreshLocal(const char* table, const char* where) override;
  int32 getUpdateSession() override { return m_inner->getUpdateSession(); }
  int32 closeUpdateSession(int32 session) override { return m_inner->closeUpdateSession(session); }

  std::uint64_t localAnswers() const { return m_local.load(); }
  std::uint64_t backEndAnswers() const { return m_backEnd.load(); }
  std::uint64_t failedQueries() const { return m_failed.load(); }
  std::uint64_t writes() const { return m_writes.load(); }
  std::uint64_t failedWrites() const { return m_failedWrites.load(); }

 private:
  IR4ResultSet* counted(const char* table, std::uint64_t queriesBefore, IR4ResultSet* set);
  int32 countedWrite(int32 result);
  IMdbService* m_inner;
  TableFigures* m_tables;
  std::atomic<std::uint64_t> m_local{0};
  std::atomic<std::uint64_t> m_backEnd{0};
  std::atomic<std::uint64_t> m_failed{0};
  std::atomic<std::uint64_t> m_writes{0};
  std::atomic<std::uint64_t> m_failedWrites{0};
};

#endif  // QVMDB_APPS_QVMDB_HOST_COUNTED_CACHE_H_
