// The back-end service's connection pool under many threads (sqlite driver):
// the bound holds, every caller is served in the end, and each connection is
// used by one caller at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/qvdb/qvdb_service.h"
#include "tests/platform/runtime/runtime_test_support.h"

namespace {

// Eight threads borrow connections from one sqlite source whose pool is three, 40 rounds each, so
// 320 borrowings in all. A round takes a connection, reads the single row back, releases the
// result set and then closes the connection. Atomic counters gather failures and the highest
// number of simultaneous borrowers, checked after the joins.
TEST(QvdbPool, ManyThreadsShareABoundedPool) {
  qvtest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  qvtest::RecordingLog log;
  qvrt::DataSourceConfig source;
  source.name = "main";
  source.driver = "sqlite";
  source.path_or_conninfo = dir.file("pool.db");
  source.pool = 3;
  source.wait_ms = 20000;
  IQVDBService* service = qvrt::createQVDBService({source}, &log);
  ASSERT_NE(service, nullptr);
  {
    IQVDBConnection* conn = service->getConnection("main");
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->executeUpdate("create table t (a INTEGER)"), 0);
    ASSERT_EQ(conn->executeUpdate("insert into t values (1)"), 0);
    conn->closeConnection();
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<int> inUse{0};
  std::atomic<int> mostInUse{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        IQVDBConnection* conn = service->getConnection("main");
        if (conn == nullptr) {
          ++failures;
          continue;
        }
        const int now = ++inUse;
        int seen = mostInUse.load();
        // Raises the shared maximum without a lock. A failed exchange reloads `seen`: with now 3
        // and seen 1, another thread's 2 is picked up and the exchange tried again, while a 3 ends
        // the loop.
        while (now > seen && !mostInUse.compare_exchange_weak(seen, now)) {
        }
        IR4ResultSet* set = conn->executeQuery("select a from t");
        if (set == nullptr || set->isEndOfSet() != 0 || set->getIntByIndex(0) != 1) ++failures;
        if (set != nullptr) set->Release();
        // Counted down before the connection goes back; the other way round, the next borrower
        // could be counted as a fourth while this one still was.
        --inUse;
        conn->closeConnection();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << log.all();
  EXPECT_LE(mostInUse.load(), 3);
  EXPECT_LE(static_cast<qvrt::QVDBService*>(service)->openConnections("main"), 3);
  service->Release();
}

}  // namespace
