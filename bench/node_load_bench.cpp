// The start-up load of a whole table of 1,000,000 rows (int, double, two
// texts, one character) against the bare back-end read of the same rows, in
// one run, for each back-end. Also the node's peak memory after the load
// against the engine's own figure for the table.
#include <sqlite3.h>
#include <sys/resource.h>

#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_node.h"
#include "bench/big_table.h"
#include "bench/scratch_file.h"
#include "host/mdb_cli.h"

namespace {

// Turns iterations into rows per second only. The PostgreSQL INSERT spells out its own range, 0 to
// 999999, so the two must change together.
constexpr int kRows = 1000000;
const char* const kSqliteFile = bench::scratchFile("bench-load");

const char* kTable =
    "<t name=\"big\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>big</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";

// The flag outlives the call, so whichever SQLite benchmark runs first builds the file and the
// other reuses it.
void makeSqliteTable() {
  static bool made = false;
  if (made) return;
  bench::makeSqliteBigTable(kSqliteFile,
                            "(id INTEGER, price NUMERIC(12,2), name VARCHAR(40), "
                            "note VARCHAR(80), flag CHAR(1))");
  made = true;
}

// `made` has three states: -1 not tried, 0 failed, 1 made. A failure is remembered too, so the
// second PostgreSQL benchmark skips without connecting again.
bool makePgTable() {
  static int made = -1;
  if (made >= 0) return made == 1;
  // Set before the attempt, so that the early return for an empty conninfo also counts as a
  // failure.
  made = 0;
  std::string conninfo = bench::pgConninfo();
  if (conninfo.empty()) return false;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    // PQexec runs the string as one transaction and returns the last result, or the error that
    // stopped it, so one status check covers all three statements. Row 3 becomes price 0.75,
    // 'name-3', flag 'N'.
    PGresult* r = PQexec(conn,
                         "DROP TABLE IF EXISTS big; CREATE TABLE big (id INTEGER, price "
                         "NUMERIC(12,2), name VARCHAR(40), note VARCHAR(80), flag CHAR(1)); "
                         "INSERT INTO big SELECT i, i*0.25, 'name-'||i, 'a somewhat longer note "
                         "for row '||i, CASE WHEN i%2=0 THEN 'Y' ELSE 'N' END FROM "
                         "generate_series(0,999999) AS i;");
    made = PQresultStatus(r) == PGRES_COMMAND_OK ? 1 : 0;
    PQclear(r);
  }
  PQfinish(conn);
  return made == 1;
}

// A high-water mark for the whole process, in KiB on Linux. It never falls, so a later benchmark's
// figure includes the peaks of earlier ones.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Times the start-up only: the node's tear-down (freeing the table) is not
// part of loading it.
void loadInto(benchmark::State& state, IQVDBService* service) {
  long long tableBytes = 0;
  for (auto _ : state) {
    auto node = std::make_unique<bench::Node>(service, kTable);
    if (node->result != 0) state.SkipWithError("start-up failed");
    // The clock stays stopped until `node.reset()` is done; left to the end of the scope, the node
    // would be destroyed on measured time.
    state.PauseTiming();
    int32 session = node->impl->getUpdateSession();
    tableBytes = cli_table_memory(session, "big");
    node->impl->closeUpdateSession(session);
    // Counters are overwritten on each pass, so the report shows the last iteration's values.
    state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024.0;
    state.counters["table_MiB"] = static_cast<double>(tableBytes) / 1048576.0;
    node.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LoadSqlite(benchmark::State& state) {
  makeSqliteTable();
  // Made outside the loop, so making the service is not timed, and released only after loadInto
  // has destroyed its last node.
  IQVDBService* service = bench::makeService("sqlite", kSqliteFile);
  loadInto(state, service);
  service->Release();
}

void BM_BareReadSqlite(benchmark::State& state) {
  makeSqliteTable();
  for (auto _ : state) {
    // Opening, preparing and closing are inside the timed loop, so each iteration is a full read
    // on a fresh connection.
    sqlite3* db = nullptr;
    sqlite3_open_v2(kSqliteFile, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select * from big", -1, &stmt, nullptr);
    long long sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += sqlite3_column_int(stmt, 0);
      benchmark::DoNotOptimize(sqlite3_column_double(stmt, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 3));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 4));
    }
    benchmark::DoNotOptimize(sum);
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LoadPostgres(benchmark::State& state) {
  if (!makePgTable()) {
    state.SkipWithError("no PostgreSQL server (QVMDB_PG_CONNINFO)");
    return;
  }
  IQVDBService* service = bench::makeService("postgresql", bench::pgConninfo());
  loadInto(state, service);
  service->Release();
}

void BM_BareCopyPostgres(benchmark::State& state) {
  if (!makePgTable()) {
    state.SkipWithError("no PostgreSQL server (QVMDB_PG_CONNINFO)");
    return;
  }
  for (auto _ : state) {
    PGconn* conn = PQconnectdb(bench::pgConninfo().c_str());
    PGresult* r = PQexec(conn, "COPY (select * from big) TO STDOUT");
    PQclear(r);
    char* line = nullptr;
    long long bytes = 0;
    int got;
    // Blocks for each row and returns its length in bytes, or a negative value at the end. libpq
    // allocates every line, so each is freed here; the remaining results are then drained to
    // finish the command.
    while ((got = PQgetCopyData(conn, &line, 0)) > 0) {
      bytes += got;
      PQfreemem(line);
    }
    while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
    benchmark::DoNotOptimize(bytes);
    PQfinish(conn);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Wall time is used because CPU time would miss the waits for the disk or the PostgreSQL server.
BENCHMARK(BM_BareReadSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareCopyPostgres)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadPostgres)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
