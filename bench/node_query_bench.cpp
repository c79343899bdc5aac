// The cache's queries and writes against the same work sent straight to the
// back-end, in one run:
//   1. Query of one row by an indexed key from a whole-table copy, every
//      column read, against the back-end query through the runtime's
//      service (SQLite file, PostgreSQL) and against each back-end's bare
//      client with one statement prepared once and reused;
//   2. QueryByKey on a partial table, a miss (fetch and cache) and a hit;
//   3. read throughput of 8 threads with and without a one-row refresh every
//      millisecond on the same table;
//   4. a one-row Update through the cache against the bare back-end update;
//   5. a one-row refresh of a table with a key (replaced by key) against the
//      same refresh of a table without one (the rows of the condition
//      replaced as a whole);
//   6. a refresh by key of 10 and of 10,000 rows.
#include <sqlite3.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_node.h"
#include "bench/item_rows.h"
#include "bench/scratch_file.h"

namespace {

constexpr int kRows = 100000;
const char* const kSqliteFile = bench::scratchFile("bench-query");

const char* kTables =
    "<t name=\"whole\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>qb</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"part\" logic_name=\"main\" type=\"0\"><statement><select>*</select>"
    "<from>qb</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"plain\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>qn</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";

using Setup = bench::NodeSetup;

void fill(IQVDBService* service, bool postgres) {
  bench::run(service, "DROP TABLE IF EXISTS qb");
  bench::run(service, std::string("CREATE TABLE qb ") + bench::kItemColumns);
  if (postgres) {
    bench::run(service,
               "INSERT INTO qb SELECT i, i*0.25, 'name-'||i, 'note '||i, 'Y' FROM "
               "generate_series(0," +
                   std::to_string(kRows - 1) + ") AS i");
  } else {
    bench::run(service,
               "INSERT INTO qb WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n "
               "WHERE i<" +
                   std::to_string(kRows - 1) +
                   ") SELECT i, i*0.25, 'name-'||i, 'note '||i, 'Y' FROM n");
  }
  // The same rows without a primary key, for the refresh of a table that has
  // none; the back-end still finds a row by its index.
  bench::run(service, "DROP TABLE IF EXISTS qn");
  bench::run(service, "CREATE TABLE qn AS SELECT * FROM qb");
  bench::run(service, "CREATE INDEX qn_id ON qn (id)");
}

Setup& sqliteSetup() {
  static Setup setup;
  if (setup.service == nullptr) {
    std::remove(kSqliteFile);
    setup.service = bench::makeService("sqlite", kSqliteFile);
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

std::string keyWhere(bench::KeyStream& keys) { return "id=" + std::to_string(keys.next(kRows)); }

void BM_QueryLocal(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  CMDBImpl* cache = s.node->impl;
  int32 session = cache->getUpdateSession();
  bench::KeyStream keys(1);
  for (auto _ : state) {
    std::string where = keyWhere(keys);
    benchmark::DoNotOptimize(bench::readItems(cache->Query(session, "whole", "*", where.c_str())));
  }
  cache->closeUpdateSession(session);
}

void backEndQuery(benchmark::State& state, IQVDBService* service) {
  bench::KeyStream keys(1);
  for (auto _ : state) {
    std::string sql = "select * from qb where " + keyWhere(keys);
    IQVDBConnection* connection = service->getConnection("main");
    benchmark::DoNotOptimize(bench::readItems(connection->executeQuery(sql.c_str())));
    connection->closeConnection();
  }
}

void BM_QueryBackEndSqlite(benchmark::State& state) { backEndQuery(state, sqliteSetup().service); }

// The back-end at its best: one statement on the same file, prepared once
// and reused, every column read and the texts copied out as a caller keeps
// them. state.range(0) 0: each read its own transaction, so it sees every
// commit of other connections (what a cache's reader must); 1: the
// connection keeps its shared lock from read to read (locking_mode
// EXCLUSIVE), SQLite's fastest form, which keeps every writer out meanwhile.
void BM_QueryBareSqliteReused(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(kSqliteFile, &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return state.SkipWithError("cannot open the back-end file");
  }
  if (state.range(0) != 0) {
    sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "select * from qb where id=?", -1, &statement, nullptr);
  char name[64];
  char note[128];
  char flag[8];
  auto copy = [&](int column, char* out, std::size_t capacity) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    if (length >= capacity) length = capacity - 1;
    if (text != nullptr) std::memcpy(out, text, length);
    out[text != nullptr ? length : 0] = '\0';
  };
  bench::KeyStream keys(1);
  long sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int(statement, 1, keys.next(kRows));
    while (sqlite3_step(statement) == SQLITE_ROW) {
      sum += sqlite3_column_int(statement, 0);
      benchmark::DoNotOptimize(sqlite3_column_double(statement, 1));
      copy(2, name, sizeof name);
      copy(3, note, sizeof note);
      copy(4, flag, sizeof flag);
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(note);
      benchmark::DoNotOptimize(flag);
    }
    sqlite3_reset(statement);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

void BM_QueryBackEndPostgres(benchmark::State& state) {
  Setup& s = pgSetup();
  if (!s.ok) return state.SkipWithError("no PostgreSQL server (QVMDB_PG_CONNINFO)");
  backEndQuery(state, s.service);
}

// PostgreSQL at its best: one connection, one statement prepared once and
// run for each key, every column read.
void BM_QueryBarePostgresPrepared(benchmark::State& state) {
  if (!pgSetup().ok) return state.SkipWithError("no PostgreSQL server (QVMDB_PG_CONNINFO)");
  PGconn* conn = PQconnectdb(bench::pgConninfo().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return state.SkipWithError("cannot connect");
  }
  PQclear(PQprepare(conn, "one", "select * from qb where id=$1", 1, nullptr));
  bench::KeyStream keys(1);
  long sum = 0;
  char key[16];
  for (auto _ : state) {
    std::snprintf(key, sizeof key, "%d", keys.next(kRows));
    const char* values[1] = {key};
    PGresult* result = PQexecPrepared(conn, "one", 1, values, nullptr, nullptr, 0);
    for (int row = 0; row < PQntuples(result); ++row) {
      sum += std::strtol(PQgetvalue(result, row, 0), nullptr, 10);
      benchmark::DoNotOptimize(std::strtod(PQgetvalue(result, row, 1), nullptr));
      benchmark::DoNotOptimize(PQgetvalue(result, row, 2));
      benchmark::DoNotOptimize(PQgetvalue(result, row, 3));
      benchmark::DoNotOptimize(PQgetvalue(result, row, 4));
    }
    PQclear(result);
  }
  benchmark::DoNotOptimize(sum);
  PQfinish(conn);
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
    benchmark::DoNotOptimize(
        bench::readItems(cache->QueryByKey(session, "part", "*", where.c_str())));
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
    bench::readItems(cache->QueryByKey(session, "part", "*", where.c_str()));
  }
  bench::KeyStream keys(1);
  for (auto _ : state) {
    std::string where = "id=" + std::to_string(keys.next(1000));
    benchmark::DoNotOptimize(
        bench::readItems(cache->QueryByKey(session, "part", "*", where.c_str())));
  }
  cache->closeUpdateSession(session);
}

// 8 reader threads; with state.range(0) set, one refresh of one row every
// millisecond on the same table meanwhile. Reads and refreshes are counted
// over the whole measured (wall) time of all iterations.
void BM_ReadThroughput(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  CMDBImpl* cache = s.node->impl;
  bool refresh = state.range(0) != 0;
  long totalReads = 0;
  long totalRefreshes = 0;
  double totalSeconds = 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> refreshes{0};
    std::thread refresher;
    if (refresh) {
      refresher = std::thread([&] {
        bench::KeyStream keys(7);
        while (!go.load()) std::this_thread::yield();
        auto next = std::chrono::steady_clock::now();
        long mine = 0;
        while (!stop.load()) {
          std::string where = keyWhere(keys);
          cache->RefreshLocal("whole", where.c_str());
          ++mine;
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
        refreshes = mine;
      });
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        int32 session = cache->getUpdateSession();
        bench::KeyStream keys(static_cast<unsigned>(t) + 1);
        ++ready;
        while (!go.load()) std::this_thread::yield();
        long mine = 0;
        while (!stop.load()) {
          std::string where = keyWhere(keys);
          bench::readItems(cache->Query(session, "whole", "*", where.c_str()));
          ++mine;
        }
        reads += mine;
        cache->closeUpdateSession(session);
      });
    }
    while (ready.load() < 8) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& reader : readers) reader.join();
    totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (refresher.joinable()) refresher.join();
    totalReads += reads.load();
    totalRefreshes += refreshes.load();
  }
  state.counters["reads_per_s"] = static_cast<double>(totalReads) / totalSeconds;
  state.counters["reads"] = static_cast<double>(totalReads);
  if (refresh) {
    state.counters["refreshes"] = static_cast<double>(totalRefreshes);
    state.counters["refreshes_per_s"] = static_cast<double>(totalRefreshes) / totalSeconds;
  }
}

void BM_UpdateThroughCache(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  bench::KeyStream keys(3);
  for (auto _ : state) {
    std::string where = keyWhere(keys);
    benchmark::DoNotOptimize(s.node->impl->Update("whole", "price=price+1", where.c_str()));
  }
}

void BM_UpdateBackEnd(benchmark::State& state) {
  Setup& s = sqliteSetup();
  bench::KeyStream keys(3);
  for (auto _ : state) {
    std::string sql = "UPDATE qb SET price=price+1 WHERE " + keyWhere(keys);
    benchmark::DoNotOptimize(bench::run(s.service, sql));
  }
}

// state.range(0) 0: the table without a key, 1: the table with one.
void BM_RefreshOneRow(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  const char* table = state.range(0) != 0 ? "whole" : "plain";
  bench::KeyStream keys(5);
  for (auto _ : state) {
    std::string where = keyWhere(keys);
    benchmark::DoNotOptimize(s.node->impl->RefreshLocal(table, where.c_str()));
  }
}

// A refresh whose condition selects state.range(0) rows of the table with a
// key, a range of ids each time elsewhere: its cost grows with the statements
// of keys it reads back, 500 keys each.
void BM_RefreshKeys(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  const int count = static_cast<int>(state.range(0));
  bench::KeyStream keys(9);
  for (auto _ : state) {
    const int first = keys.next(kRows - count);
    const std::string where =
        "id >= " + std::to_string(first) + " and id < " + std::to_string(first + count);
    benchmark::DoNotOptimize(s.node->impl->RefreshLocal("whole", where.c_str()));
  }
  state.counters["rows"] = count;
}

BENCHMARK(BM_QueryLocal)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueryBackEndSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueryBareSqliteReused)
    ->ArgName("keep_lock")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_QueryBackEndPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueryBarePostgresPrepared)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueryByKeyMiss)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_QueryByKeyHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UpdateThroughCache)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UpdateBackEnd)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RefreshOneRow)
    ->ArgName("keyed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_RefreshKeys)
    ->ArgName("keys")
    ->Arg(10)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
