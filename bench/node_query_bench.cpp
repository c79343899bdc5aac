// The cache's queries and writes against the same work sent straight to the
// back-end, in one run:
//   1. Query of one row by an indexed key from a whole-table copy, every
//      column read, against the back-end query (SQLite file, PostgreSQL);
//   2. QueryByKey on a partial table, a miss (fetch and cache) and a hit;
//   3. read throughput of 8 threads with and without a one-row refresh every
//      millisecond on the same table;
//   4. a one-row Update through the cache against the bare back-end update.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_node.h"

namespace {

constexpr int kRows = 100000;

const char* kTables =
    "<t name=\"whole\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>qb</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"part\" logic_name=\"main\" type=\"0\"><statement><select>*</select>"
    "<from>qb</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";

struct Setup {
  IQVDBService* service = nullptr;
  bench::Node* node = nullptr;
  bool ok = false;
};

void fill(IQVDBService* service, bool postgres) {
  bench::run(service, "DROP TABLE IF EXISTS qb");
  bench::run(service,
             "CREATE TABLE qb (id INTEGER PRIMARY KEY, price NUMERIC(12,2), name VARCHAR(40), "
             "note VARCHAR(80), flag CHAR(1))");
  if (postgres) {
    bench::run(service,
               "INSERT INTO qb SELECT i, i*0.25, 'name-'||i, 'note '||i, 'Y' FROM "
               "generate_series(0," + std::to_string(kRows - 1) + ") AS i");
  } else {
    bench::run(service,
               "INSERT INTO qb WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n "
               "WHERE i<" + std::to_string(kRows - 1) +
                   ") SELECT i, i*0.25, 'name-'||i, 'note '||i, 'Y' FROM n");
  }
}

Setup& sqliteSetup() {
  static Setup setup;
  if (setup.service == nullptr) {
    std::remove("/tmp/qvmdb-bench-query.db");
    setup.service = bench::makeService("sqlite", "/tmp/qvmdb-bench-query.db");
    fill(setup.service, false);
    setup.node = new bench::Node(setup.service, kTables);
    setup.ok = setup.node->result == 0;
  }
  return setup;
}

Setup& pgSetup() {
  static Setup setup;
  if (setup.service == nullptr && !bench::pgConninfo().empty()) {
    setup.service = bench::makeService("postgresql", bench::pgConninfo());
    fill(setup.service, true);
    setup.ok = true;
  }
  return setup;
}

long readAll(IR4ResultSet* set) {
  long sum = 0;
  if (set == nullptr) return -1;
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    sum += set->getIntByIndex(0);
    benchmark::DoNotOptimize(set->getDoubleByIndex(1));
    benchmark::DoNotOptimize(set->getStrByIndex(2));
    benchmark::DoNotOptimize(set->getStrByIndex(3));
    benchmark::DoNotOptimize(set->getStrByIndex(4));
  }
  set->Release();
  return sum;
}

std::string keyWhere(unsigned& state) {
  state = state * 1103515245u + 12345u;
  return "id=" + std::to_string((state >> 4) % kRows);
}

void BM_QueryLocal(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  CMDBImpl* cache = s.node->impl;
  int32 session = cache->getUpdateSession();
  unsigned seed = 1;
  for (auto _ : state) {
    std::string where = keyWhere(seed);
    benchmark::DoNotOptimize(readAll(cache->Query(session, "whole", "*", where.c_str())));
  }
  cache->closeUpdateSession(session);
}

void backEndQuery(benchmark::State& state, IQVDBService* service) {
  unsigned seed = 1;
  for (auto _ : state) {
    std::string sql = "select * from qb where " + keyWhere(seed);
    IQVDBConnection* connection = service->getConnection("main");
    benchmark::DoNotOptimize(readAll(connection->executeQuery(sql.c_str())));
    connection->closeConnection();
  }
}

void BM_QueryBackEndSqlite(benchmark::State& state) { backEndQuery(state, sqliteSetup().service); }

void BM_QueryBackEndPostgres(benchmark::State& state) {
  Setup& s = pgSetup();
  if (!s.ok) return state.SkipWithError("no PostgreSQL server (QVMDB_PG_CONNINFO)");
  backEndQuery(state, s.service);
}

void BM_QueryByKeyMiss(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  CMDBImpl* cache = s.node->impl;
  int32 session = cache->getUpdateSession();
  // Every key is asked for once: each iteration is a miss that caches.
  static int next = 0;
  for (auto _ : state) {
    std::string where = "id=" + std::to_string(next++ % kRows);
    benchmark::DoNotOptimize(readAll(cache->QueryByKey(session, "part", "*", where.c_str())));
  }
  cache->closeUpdateSession(session);
}

void BM_QueryByKeyHit(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  CMDBImpl* cache = s.node->impl;
  int32 session = cache->getUpdateSession();
  for (int key = 0; key < 1000; ++key) {
    std::string where = "id=" + std::to_string(key);
    readAll(cache->QueryByKey(session, "part", "*", where.c_str()));
  }
  unsigned seed = 1;
  for (auto _ : state) {
    seed = seed * 1103515245u + 12345u;
    std::string where = "id=" + std::to_string((seed >> 4) % 1000);
    benchmark::DoNotOptimize(readAll(cache->QueryByKey(session, "part", "*", where.c_str())));
  }
  cache->closeUpdateSession(session);
}

// 8 reader threads; with state.range(0) set, one refresh of one row every
// millisecond on the same table meanwhile.
void BM_ReadThroughput(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  CMDBImpl* cache = s.node->impl;
  bool refresh = state.range(0) != 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread refresher;
    if (refresh) {
      refresher = std::thread([&] {
        unsigned seed = 7;
        while (!stop.load()) {
          std::string where = keyWhere(seed);
          cache->RefreshLocal("whole", where.c_str());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        int32 session = cache->getUpdateSession();
        unsigned seed = static_cast<unsigned>(t) + 1;
        long mine = 0;
        while (!stop.load()) {
          std::string where = keyWhere(seed);
          readAll(cache->Query(session, "whole", "*", where.c_str()));
          ++mine;
        }
        reads += mine;
        cache->closeUpdateSession(session);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& reader : readers) reader.join();
    if (refresher.joinable()) refresher.join();
    state.counters["reads_per_s"] = static_cast<double>(reads.load()) / 0.5;
  }
}

void BM_UpdateThroughCache(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  unsigned seed = 3;
  for (auto _ : state) {
    std::string where = keyWhere(seed);
    benchmark::DoNotOptimize(s.node->impl->Update("whole", "price=price+1", where.c_str()));
  }
}

void BM_UpdateBackEnd(benchmark::State& state) {
  Setup& s = sqliteSetup();
  unsigned seed = 3;
  for (auto _ : state) {
    std::string sql = "UPDATE qb SET price=price+1 WHERE " + keyWhere(seed);
    benchmark::DoNotOptimize(bench::run(s.service, sql));
  }
}

BENCHMARK(BM_QueryLocal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryBackEndSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryBackEndPostgres)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryByKeyMiss)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_QueryByKeyHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadThroughput)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateThroughCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateBackEnd)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
