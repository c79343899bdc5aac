// The cache's queries and writes against the same work sent straight to the
// back-end, in one run:
//   1. Query of one row by an indexed key from a whole-table copy, every
//      column read, against the back-end query through the runtime's
//      service (SQLite file, PostgreSQL) and against each back-end's bare
//      client with one statement prepared once and reused (SQLite also in
//      WAL mode with a large cache and the file mapped); the same Query on
//      nodes of 1 and of 1,000 configured tables;
//   2. QueryByKey on a partial table, a miss (fetch and cache) and a hit;
//   3. read throughput of 8 threads (as the CPU affinity allows) with and
//      without a one-row refresh every millisecond on the same table;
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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_node.h"
#include "bench/cpus.h"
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

// True for a read that gave a set (readItems' `sum` not -1); otherwise
// false, with the benchmark ended by an error: a failed read never counts
// as a read.
bool readOk(benchmark::State& state, long sum) {
  benchmark::DoNotOptimize(sum);
  if (sum >= 0) return true;
  state.SkipWithError("a read failed");
  return false;
}

// Query of one row of `table` by key, every column read. `bracketed`: the
// condition in brackets, which the cache does not take as a repeated shape,
// so each read builds and binds its statement from the text.
void queryLocal(benchmark::State& state, CMDBImpl* cache, const char* table,
                bool bracketed = false) {
  int32 session = cache->getUpdateSession();
  bench::KeyStream keys(1);
  for (auto _ : state) {
    std::string where = bracketed ? "(" + keyWhere(keys) + ")" : keyWhere(keys);
    if (!readOk(state, bench::readItems(cache->Query(session, table, "*", where.c_str())))) break;
  }
  cache->closeUpdateSession(session);
}

void BM_QueryLocal(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  queryLocal(state, s.node->impl, "whole");
}

// The same reads by text: the figure the prepared statements are measured
// against, in the same run.
void BM_QueryLocalByText(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  queryLocal(state, s.node->impl, "whole", true);
}

// The table list of a node with `count` configured tables: the whole table
// "whole" read by the benchmark in the middle of the list, and partial
// tables (made empty at start-up) for the others.
std::string manyTables(int count) {
  std::string xml;
  for (int i = 0; i < count; ++i) {
    if (i == count / 2) {
      xml +=
          "<t name=\"whole\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
          "<from>qb</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";
    } else {
      xml += "<t name=\"other" + std::to_string(i) +
             "\" logic_name=\"main\" type=\"0\"><statement><select>*</select>"
             "<from>qb</from></statement></t>";
    }
  }
  return xml;
}

// The node of `count` configured tables over the back-end of
// sqliteSetup(), made at first use; NULL when it did not start.
bench::Node* tablesNode(int count) {
  static std::map<int, bench::Node*> nodes;
  Setup& s = sqliteSetup();
  if (s.service == nullptr) return nullptr;
  bench::Node*& node = nodes[count];
  if (node == nullptr) node = new bench::Node(s.service, manyTables(count), 100 + count);
  return node->result == 0 ? node : nullptr;
}

// state.range(0): the node's configured tables. The same read as
// BM_QueryLocal on a node of its own, so that the cost of finding the table
// among many shows beside the same node with one.
void BM_QueryTables(benchmark::State& state) {
  bench::Node* node = tablesNode(static_cast<int>(state.range(0)));
  if (node == nullptr) return state.SkipWithError("node did not start");
  queryLocal(state, node->impl, "whole");
}

// The nodes of 1 and of 1,000 tables read in turn, a batch of the same keys
// each, which one goes first changing every time: both see the same machine
// (on a shared one the figures of two benchmarks run apart differ by more
// than the table look-up costs). "vs_1_table": the time of the reads on
// 1,000 tables over the time of the same reads on 1.
void BM_QueryTablesInTurn(benchmark::State& state) {
  constexpr int kBatch = 256;
  bench::Node* nodes[2] = {tablesNode(1), tablesNode(1000)};
  if (nodes[0] == nullptr || nodes[1] == nullptr) return state.SkipWithError("node did not start");
  int32 sessions[2];
  for (int n = 0; n < 2; ++n) sessions[n] = nodes[n]->impl->getUpdateSession();
  double seconds[2] = {0, 0};
  unsigned seed = 1;
  bool failed = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2 && !failed; ++turn) {
      const int n = (turn + static_cast<int>(seed & 1u)) % 2;
      bench::KeyStream keys(seed);
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < kBatch; ++k) {
        const std::string where = keyWhere(keys);
        const long sum =
            bench::readItems(nodes[n]->impl->Query(sessions[n], "whole", "*", where.c_str()));
        if (!readOk(state, sum)) {
          failed = true;
          break;
        }
      }
      seconds[n] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (failed) break;
    ++seed;
  }
  for (int n = 0; n < 2; ++n) nodes[n]->impl->closeUpdateSession(sessions[n]);
  if (seconds[0] > 0) state.counters["vs_1_table"] = seconds[1] / seconds[0];
  state.SetItemsProcessed(state.iterations() * 2 * kBatch);
}

void backEndQuery(benchmark::State& state, IQVDBService* service) {
  bench::KeyStream keys(1);
  for (auto _ : state) {
    std::string sql = "select * from qb where " + keyWhere(keys);
    IQVDBConnection* connection = service->getConnection("main");
    const long sum = bench::readItems(connection->executeQuery(sql.c_str()));
    connection->closeConnection();
    if (!readOk(state, sum)) break;
  }
}

void BM_QueryBackEndSqlite(benchmark::State& state) { backEndQuery(state, sqliteSetup().service); }

// A copy of the back-end file in WAL mode, made once; NULL when it could
// not be made. Its own file, so that the node's back-end keeps its form.
const char* walCopy() {
  static const char* const file = bench::scratchFile("bench-query-wal");
  static bool made = false;
  if (made) return file;
  std::remove(file);
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(kSqliteFile, &db) == SQLITE_OK;
  const std::string copy = std::string("VACUUM INTO '") + file + "'";
  ok = ok && sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  db = nullptr;
  ok = ok && sqlite3_open(file, &db) == SQLITE_OK &&
       sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  made = ok;
  return ok ? file : nullptr;
}

// The back-end at its best: one statement on the same file, prepared once
// and reused, every column read and the texts copied out as a caller keeps
// them. state.range(0) 0: each read its own transaction, so it sees every
// commit of other connections (what a cache's reader must); 1: the
// connection keeps its shared lock from read to read (locking_mode
// EXCLUSIVE), SQLite's fastest form, which keeps every writer out meanwhile.
// state.range(1) 0: the file as the node reads it (rollback journal,
// SQLite's default 2 MB page cache); 1: a copy in WAL mode read with a 64
// MiB page cache and the file mapped, each read still its own transaction.
void BM_QueryBareSqliteReused(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  const bool wal = state.range(1) != 0;
  const char* file = wal ? walCopy() : kSqliteFile;
  if (file == nullptr) return state.SkipWithError("cannot make the WAL copy");
  sqlite3* db = nullptr;
  // A WAL reader writes its shared-memory index, so it opens for writing.
  const int flags = (wal ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file, &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return state.SkipWithError("cannot open the back-end file");
  }
  if (state.range(0) != 0) {
    sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  if (wal) {
    sqlite3_exec(db, "PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456", nullptr, nullptr,
                 nullptr);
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
    if (!readOk(state, bench::readItems(cache->QueryByKey(session, "part", "*", where.c_str()))))
      break;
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
    if (!readOk(state, bench::readItems(cache->QueryByKey(session, "part", "*", where.c_str()))))
      break;
  }
  cache->closeUpdateSession(session);
}

// 8 reader threads (fewer when the process's CPU affinity leaves fewer
// processors beside the refresher); with state.range(0) set, one refresh of
// one row every millisecond on the same table meanwhile. Reads and
// refreshes are counted over the whole measured (wall) time of all
// iterations; failed reads apart, never as reads.
void BM_ReadThroughput(benchmark::State& state) {
  Setup& s = sqliteSetup();
  if (!s.ok) return state.SkipWithError("node did not start");
  CMDBImpl* cache = s.node->impl;
  bool refresh = state.range(0) != 0;
  const int spare = bench::usableCpus() - 1;
  const int readerCount = spare < 8 ? (spare > 1 ? spare : 1) : 8;
  long totalReads = 0;
  long totalFailed = 0;
  long totalRefreshes = 0;
  double totalSeconds = 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> failed{0};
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
    for (int t = 0; t < readerCount; ++t) {
      readers.emplace_back([&, t] {
        int32 session = cache->getUpdateSession();
        bench::KeyStream keys(static_cast<unsigned>(t) + 1);
        ++ready;
        while (!go.load()) std::this_thread::yield();
        long mine = 0;
        long bad = 0;
        while (!stop.load()) {
          std::string where = keyWhere(keys);
          if (bench::readItems(cache->Query(session, "whole", "*", where.c_str())) < 0) {
            ++bad;
          } else {
            ++mine;
          }
        }
        reads += mine;
        failed += bad;
        cache->closeUpdateSession(session);
      });
    }
    while (ready.load() < readerCount) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& reader : readers) reader.join();
    totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (refresher.joinable()) refresher.join();
    totalReads += reads.load();
    totalFailed += failed.load();
    totalRefreshes += refreshes.load();
  }
  state.counters["readers"] = readerCount;
  state.counters["reads_per_s"] = static_cast<double>(totalReads) / totalSeconds;
  state.counters["reads"] = static_cast<double>(totalReads);
  if (totalFailed != 0) state.counters["failed_reads"] = static_cast<double>(totalFailed);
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
BENCHMARK(BM_QueryLocalByText)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueryTables)
    ->ArgName("tables")
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_QueryTablesInTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueryBackEndSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueryBareSqliteReused)
    ->ArgNames({"keep_lock", "wal"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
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
