// One verification pass of a whole table of 1,000,000 rows with a key (int
// key, a decimal, two texts, one character) over SQLite, against the bare
// back-end read of the same rows: the pass reads the back-end once and the
// local copy once, and matches both by key. The counters give the pass's
// bytes read from the back-end (the texts of every value).
//
// Over PostgreSQL, the pass as the verifier makes it, range by range of
// TableVerifier::kRowsPerStep rows: with the server's digest of each range
// (digest:1), against every range read in full and compared row by row
// (digest:0); and the back-end's own time for the pass: the digest queries
// alone, against the full reads alone. Counters: the back-end's bytes per
// pass, the steps of a pass and the back-end's share of time at an
// interval of 10 minutes.
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_node.h"
#include "bench/big_table.h"
#include "bench/item_rows.h"
#include "bench/scratch_file.h"
#include "config/mdb_config.h"
#include "plugin/range_digest.h"
#include "plugin/table_verifier.h"
#include "store/mdb_tools.h"

namespace {

constexpr int kRows = 1000000;
const char* const kSqliteFile = bench::scratchFile("bench-verify");

const char* kTable =
    "<t name=\"big\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>big</from></statement></t>";

void makeSqliteTable() {
  static bool made = false;
  if (made) return;
  bench::makeSqliteBigTable(kSqliteFile, bench::kItemColumns);
  made = true;
}

bench::NodeSetup& setup() {
  static bench::NodeSetup s = [] {
    bench::NodeSetup made;
    makeSqliteTable();
    made.service = bench::makeService("sqlite", kSqliteFile);
    made.node = new bench::Node(made.service, kTable);
    made.ok = made.node->result == 0;
    return made;
  }();
  return s;
}

// The bytes of every value's text in one read of the table's rows.
long long readBackEnd(IQVDBService* service) {
  IQVDBConnection* connection = service->getConnection("main");
  if (connection == nullptr) return -1;
  long long bytes = 0;
  IR4ResultSet* set = connection->executeQuery("select * from big");
  if (set != nullptr) {
    const int32 columns = set->getColCount();
    for (; set->isEndOfSet() == 0; set->nextRow()) {
      for (int32 c = 0; c < columns; ++c) bytes += std::strlen(set->getStrByIndex(c));
    }
    set->Release();
  }
  connection->closeConnection();
  return bytes;
}

void BM_BareReadSqlite(benchmark::State& state) {
  bench::NodeSetup& s = setup();
  long long bytes = 0;
  for (auto _ : state) bytes = readBackEnd(s.service);
  state.counters["backend_MiB"] = static_cast<double>(bytes) / 1048576.0;
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_VerifyPassSqlite(benchmark::State& state) {
  bench::NodeSetup& s = setup();
  if (!s.ok) {
    state.SkipWithError("start-up failed");
    return;
  }
  CMDBImpl* impl = s.node->impl;
  TableInfo* table = impl->configuration()->findTableInfo("big");
  std::vector<KeyValues> differing;
  for (auto _ : state) {
    if (!TableVerifier::compare(*impl, table, "", &differing)) state.SkipWithError("not compared");
  }
  state.counters["differing"] = static_cast<double>(differing.size());
  state.counters["backend_MiB"] = static_cast<double>(readBackEnd(s.service)) / 1048576.0;
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The table the PostgreSQL runs read, of its own name: the load benchmark's
// "big" has no key.
const char* kPgTable =
    "<t name=\"vbig\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>verify_big</from></statement></t>";
constexpr double kIntervalSeconds = 600;

bool makePgTable() {
  static int made = -1;
  if (made >= 0) return made == 1;
  made = 0;
  const std::string conninfo = bench::pgConninfo();
  if (conninfo.empty()) return false;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(
        conn,
        "DROP TABLE IF EXISTS verify_big; CREATE TABLE verify_big (id INTEGER PRIMARY KEY, "
        "price NUMERIC(12,2), name VARCHAR(40), note VARCHAR(80), flag CHAR(1)); "
        "INSERT INTO verify_big SELECT i, i*0.25, 'name-'||i, 'a somewhat longer note for row "
        "'||i, CASE WHEN i%2=0 THEN 'Y' ELSE 'N' END FROM generate_series(0,999999) AS i; "
        "ANALYZE verify_big;");
    made = PQresultStatus(r) == PGRES_COMMAND_OK ? 1 : 0;
    PQclear(r);
  }
  PQfinish(conn);
  return made == 1;
}

bench::NodeSetup& pgSetup() {
  static bench::NodeSetup s = [] {
    bench::NodeSetup made;
    if (!makePgTable()) return made;
    made.service = bench::makeService("postgresql", bench::pgConninfo());
    made.node = new bench::Node(made.service, kPgTable);
    made.ok = made.node->result == 0;
    return made;
  }();
  return s;
}

void passCounters(benchmark::State& state, long long bytes, std::size_t ranges,
                  double passSeconds) {
  state.counters["backend_MiB"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["steps"] = static_cast<double>(ranges);
  state.counters["share_at_600s"] = passSeconds / kIntervalSeconds;
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A pass as the verifier makes it, with digests or with every range read.
void BM_VerifyPassPostgres(benchmark::State& state) {
  const bool digest = state.range(0) != 0;
  bench::NodeSetup& s = pgSetup();
  if (!s.ok) {
    state.SkipWithError("no PostgreSQL server (QVMDB_PG_CONNINFO)");
    return;
  }
  CMDBImpl* impl = s.node->impl;
  TableInfo* table = impl->configuration()->findTableInfo("vbig");
  const std::vector<std::string> ranges =
      TableVerifier::keyRanges(*impl, table, TableVerifier::kRowsPerStep);
  TableVerifier verifier(*impl, 1000);
  long long bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    bytes = 0;
    const long long digestBytesBefore = verifier.backEndBytes();
    for (const std::string& range : ranges) {
      std::vector<KeyValues> differing;
      if (digest) {
        if (verifier.digestsAgree(table, range) != 1) state.SkipWithError("digests differ");
      } else if (!TableVerifier::compare(*impl, table, range.c_str(), &differing, &bytes) ||
                 !differing.empty()) {
        state.SkipWithError("not compared");
      }
    }
    if (digest) bytes = verifier.backEndBytes() - digestBytesBefore;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  passCounters(state, bytes, ranges.size(), seconds);
}

// The back-end's part of a pass alone: the digest query of every range, or
// the read of every range's rows, straight on one connection.
void BM_BackEndPassPostgres(benchmark::State& state) {
  const bool digest = state.range(0) != 0;
  bench::NodeSetup& s = pgSetup();
  if (!s.ok) {
    state.SkipWithError("no PostgreSQL server (QVMDB_PG_CONNINFO)");
    return;
  }
  CMDBImpl* impl = s.node->impl;
  TableInfo* table = impl->configuration()->findTableInfo("vbig");
  std::vector<std::string> queries;
  for (const std::string& range :
       TableVerifier::keyRanges(*impl, table, TableVerifier::kRowsPerStep)) {
    char* select = impl->m_lpTools->getSelectSql(table, range.c_str());
    queries.push_back(digest ? postgresDigestQuery(select, table->pColumns, table->iFieldNum)
                             : std::string(select));
    delete[] select;
  }
  long long bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    bytes = 0;
    IQVDBConnection* connection = s.service->getConnection("main");
    for (const std::string& query : queries) {
      IR4ResultSet* set = connection->executeQuery(query.c_str());
      if (set == nullptr) {
        state.SkipWithError("query failed");
        break;
      }
      const int32 columns = set->getColCount();
      for (; set->isEndOfSet() == 0; set->nextRow()) {
        for (int32 c = 0; c < columns; ++c) bytes += std::strlen(set->getStrByIndex(c));
      }
      set->Release();
    }
    connection->closeConnection();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  passCounters(state, bytes, queries.size(), seconds);
}

}  // namespace

BENCHMARK(BM_VerifyPassPostgres)
    ->ArgName("digest")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_BackEndPassPostgres)
    ->ArgName("digest")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_BareReadSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerifyPassSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
