// One verification pass of a whole table of 1,000,000 rows with a key (int
// key, a decimal, two texts, one character) over SQLite, against the bare
// back-end read of the same rows: the pass reads the back-end once and the
// local copy once, and matches both by key. The counters give the pass's
// bytes read from the back-end (the texts of every value).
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
#include "plugin/table_verifier.h"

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
  TableInfo* table = impl->m_lpConfig->findTableInfo("big");
  std::vector<KeyValues> differing;
  for (auto _ : state) {
    if (!TableVerifier::compare(*impl, table, "", &differing)) state.SkipWithError("not compared");
  }
  state.counters["differing"] = static_cast<double>(differing.size());
  state.counters["backend_MiB"] = static_cast<double>(readBackEnd(s.service)) / 1048576.0;
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_BareReadSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerifyPassSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
