// Reading a table of 1,000,000 rows (int, double, two texts, one character)
// through the back-end service's executeQuery, against the bare client
// reading the same rows: sqlite3 stepping the statement; for PostgreSQL,
// COPY ... TO STDOUT and libpq single-row mode. Each read takes every value
// the way a loader does (int, double, texts, first character), so the
// figures compare like with like. PostgreSQL comes from QVMDB_PG_CONNINFO
// (scripts/pg.sh start <dir>); without it those benchmarks are skipped.
#if __has_include(<libpq-fe.h>)
#include <libpq-fe.h>
#else
// Debian's place, for a build that does not add libpq's include directory.
#include <postgresql/libpq-fe.h>
#endif
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/scratch_file.h"
#include "platform/runtime/qvdb/qvdb_service.h"

namespace {

// The table builders below spell this out as 999999, the last id counted from 0; the numbers must
// change together, or report rejects the run.
constexpr int kRows = 1000000;
const char* const kSqliteFile = bench::scratchFile("backend-bench");
// The readers take columns by position, 0 for id up to 4 for flag, so the order here is part of
// their contract.
const char* kSelect = "select id, price, name, note, flag from backend_bench_rows";

std::string pgConninfo() {
  const char* value = std::getenv("QVMDB_PG_CONNINFO");
  return value != nullptr ? value : "";
}

// Prepares the scratch table once per process and remembers that in `ready`. A table left by an
// earlier run is reused when its row count matches. If the table does not exist, the prepare
// fails, `rows` stays 0 and the table is built.
bool sqliteReady() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  sqlite3* db = nullptr;
  sqlite3_open(kSqliteFile, &db);
  sqlite3_stmt* count = nullptr;
  int rows = 0;
  if (sqlite3_prepare_v2(db, "select count(*) from backend_bench_rows", -1, &count, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    rows = sqlite3_column_int(count, 0);
  }
  // Finalizing is harmless when the prepare failed, since SQLite accepts a null statement here.
  sqlite3_finalize(count);
  if (rows != kRows) {
    sqlite3_exec(db,
                 "drop table if exists backend_bench_rows;"
                 "create table backend_bench_rows (id INTEGER, price DOUBLE, name VARCHAR(40),"
                 " note VARCHAR(80), flag CHAR(1));"
                 "with recursive n(i) as (select 0 union all select i + 1 from n where i < 999999)"
                 " insert into backend_bench_rows select i, i * 0.25, 'name-' || i,"
                 " 'a somewhat longer note for row ' || i,"
                 " case when i % 2 = 0 then 'Y' else 'N' end from n;",
                 nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  ready = 1;
  return true;
}

// Checks for the PostgreSQL table, or builds it, once per process. `ready` is set to 0 before the
// first attempt, so a missing setting or a failed connection is remembered and later benchmarks
// skip without connecting again.
bool pgReady() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  ready = 0;
  std::string conninfo = pgConninfo();
  if (conninfo.empty()) return false;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* count = PQexec(conn, "select count(*) from backend_bench_rows");
    // The status is tested first: when the table does not exist the result holds no rows, and the
    // && keeps PQgetvalue from being called on it.
    bool present =
        PQresultStatus(count) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(count, 0, 0)) == kRows;
    PQclear(count);
    if (!present) {
      // PQexec runs these statements in order, stops at the first that fails and returns the last
      // result, so one status check covers the drop, the create, the insert and the analyze.
      PGresult* made =
          PQexec(conn,
                 "drop table if exists backend_bench_rows;"
                 "create table backend_bench_rows (id int4, price float8, name varchar(40),"
                 " note varchar(80), flag char(1));"
                 "insert into backend_bench_rows select i, i * 0.25, 'name-' || i,"
                 " 'a somewhat longer note for row ' || i,"
                 " case when i % 2 = 0 then 'Y' else 'N' end from generate_series(0, 999999) i;"
                 "analyze backend_bench_rows;");
      present = PQresultStatus(made) == PGRES_COMMAND_OK;
      PQclear(made);
    }
    ready = present ? 1 : 0;
  }
  PQfinish(conn);
  return ready == 1;
}

// What every reader computes from a row, so no read can be optimised away.
struct Sink {
  // The ids 0 to 999999 add up to 499999500000, which does not fit in 32 bits.
  long long ints = 0;
  double doubles = 0;
  size_t bytes = 0;
  int flags = 0;
  int rows = 0;
};

// Readers reset the sink for each iteration, so what arrives here is the last pass, and its row
// count must be exactly kRows. The items processed let the library print rows per second.
void report(benchmark::State& state, const Sink& sink) {
  if (sink.rows != kRows) state.SkipWithError("wrong number of rows");
  benchmark::DoNotOptimize(sink.ints);
  benchmark::DoNotOptimize(sink.doubles);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Shared body of the service benchmarks. Getting and closing the connection lies inside the timed
// loop, so its cost is part of each pass. The caller keeps ownership of the service and releases
// it afterwards, also after an early return.
void readThroughService(benchmark::State& state, IQVDBService* service) {
  Sink sink;
  for (auto _ : state) {
    sink = Sink();
    IQVDBConnection* conn = service->getConnection("bench");
    if (conn == nullptr) {
      state.SkipWithError("no connection");
      return;
    }
    IR4ResultSet* set = conn->executeQuery(kSelect);
    if (set == nullptr) {
      state.SkipWithError("query failed");
      conn->closeConnection();
      return;
    }
    // The set already stands on its first row when executeQuery returns, so the end is tested
    // before nextRow is called; an empty set runs no pass.
    for (; set->isEndOfSet() == 0; set->nextRow()) {
      sink.ints += set->getIntByIndex(0);
      sink.doubles += set->getDoubleByIndex(1);
      // strlen walks the whole text, so each byte is really read, as a loader copying it would do.
      sink.bytes += std::strlen(set->getStrByIndex(2));
      sink.bytes += std::strlen(set->getStrByIndex(3));
      sink.flags += set->getCharByIndex(4) == 'Y';
      ++sink.rows;
    }
    // The set is released before its connection is closed, once its texts are no longer used.
    set->Release();
    conn->closeConnection();
  }
  report(state, sink);
}

void BM_SqliteBare(benchmark::State& state) {
  // Must come before the open below: a read-only open does not create a missing file.
  sqliteReady();
  sqlite3* db = nullptr;
  // The connection is opened once, outside the timed loop, while preparing the statement is timed
  // with each pass. NOMUTEX drops SQLite's locking on the connection, which is fine as one thread
  // uses it.
  sqlite3_open_v2(kSqliteFile, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Sink sink;
  for (auto _ : state) {
    sink = Sink();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      sink.ints += sqlite3_column_int(statement, 0);
      sink.doubles += sqlite3_column_double(statement, 1);
      // The text belongs to SQLite and lasts only until the next step or finalize, so it is
      // measured at once and not kept.
      sink.bytes += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
      sink.bytes += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
      const unsigned char* flag = sqlite3_column_text(statement, 4);
      sink.flags += flag != nullptr && flag[0] == 'Y';
      ++sink.rows;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  report(state, sink);
}

void BM_SqliteService(benchmark::State& state) {
  sqliteReady();
  qvrt::DataSourceConfig source;
  // The name must equal the one readThroughService passes to getConnection.
  source.name = "bench";
  source.driver = "sqlite";
  source.path_or_conninfo = kSqliteFile;
  IQVDBService* service = qvrt::createQVDBService({source}, nullptr);
  readThroughService(state, service);
  service->Release();
}

void BM_PgBareCopy(benchmark::State& state) {
  if (!pgReady()) {
    state.SkipWithError("QVMDB_PG_CONNINFO not set or table not made");
    return;
  }
  PGconn* conn = PQconnectdb(pgConninfo().c_str());
  // COPY accepts a query in parentheses, so this reads the same rows and columns as the other
  // benchmarks.
  std::string copy = std::string("copy (") + kSelect + ") to stdout";
  Sink sink;
  for (auto _ : state) {
    sink = Sink();
    PGresult* started = PQexec(conn, copy.c_str());
    PQclear(started);
    char* line = nullptr;
    int length;
    // One line per row; the rows are received, not parsed: the least a
    // reader can do.
    while ((length = PQgetCopyData(conn, &line, 0)) > 0) {
      // The length covers the entire line with its separators and newline, so this byte count is
      // larger than the other readers', and the number sums stay 0.
      sink.bytes += static_cast<size_t>(length);
      ++sink.rows;
      PQfreemem(line);
    }
    // PQgetCopyData returns a negative value at the end of the data or on an error; the command's
    // final result still has to be fetched and freed before the connection serves the next pass.
    PQclear(PQgetResult(conn));
  }
  PQfinish(conn);
  report(state, sink);
}

void BM_PgBareSingleRow(benchmark::State& state) {
  if (!pgReady()) {
    state.SkipWithError("QVMDB_PG_CONNINFO not set or table not made");
    return;
  }
  PGconn* conn = PQconnectdb(pgConninfo().c_str());
  Sink sink;
  for (auto _ : state) {
    sink = Sink();
    PQsendQueryParams(conn, kSelect, 0, nullptr, nullptr, nullptr, nullptr, 0);
    // Single-row mode has to be requested right after sending and before the first PQgetResult;
    // otherwise libpq collects the whole table in memory before handing it over.
    PQsetSingleRowMode(conn);
    // The loop runs until PQgetResult gives null, which is what frees the connection for the next
    // query. After the last row comes one result without rows; it fails the status test but is
    // cleared like the others.
    while (PGresult* row = PQgetResult(conn)) {
      if (PQresultStatus(row) == PGRES_SINGLE_TUPLE) {
        // Values arrive as text, because the last argument of PQsendQueryParams asks for text
        // format, so parsing the numbers is part of the measured cost.
        sink.ints += std::strtol(PQgetvalue(row, 0, 0), nullptr, 10);
        sink.doubles += std::strtod(PQgetvalue(row, 0, 1), nullptr);
        sink.bytes += std::strlen(PQgetvalue(row, 0, 2));
        sink.bytes += std::strlen(PQgetvalue(row, 0, 3));
        sink.flags += PQgetvalue(row, 0, 4)[0] == 'Y';
        ++sink.rows;
      }
      PQclear(row);
    }
  }
  PQfinish(conn);
  report(state, sink);
}

// state.range(0): 0 single-row mode, otherwise the cursor's FETCH batch.
void BM_PgService(benchmark::State& state) {
  if (!pgReady()) {
    state.SkipWithError("QVMDB_PG_CONNINFO not set or table not made");
    return;
  }
  qvrt::DataSourceConfig source;
  source.name = "bench";
  source.driver = "postgresql";
  source.path_or_conninfo = pgConninfo();
  // The benchmark argument becomes the batch size: at 1000 the table takes 1000 full batches, at
  // 10000 it takes 100.
  source.fetch_rows = static_cast<int>(state.range(0));
  IQVDBService* service = qvrt::createQVDBService({source}, nullptr);
  readThroughService(state, service);
  service->Release();
}

// Real time is used because PostgreSQL works in another process, whose time does not show in this
// process's CPU time; the SQLite runs use it too, so the figures share one basis.
BENCHMARK(BM_SqliteBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteService)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgBareCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgBareSingleRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgService)
    ->ArgName("fetch_rows")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
