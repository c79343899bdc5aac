// How Query reads scale with the reading threads: Query of one row by an
// indexed key from a whole-table copy of 1,000,000 rows, every column read,
// on 1, 2, 4, 8 and 14 threads at once (each with its own session), without
// and with one writer that refreshes one row every millisecond. Only counts
// that leave each thread a processor of its own are run: the processors are
// those of the process's CPU affinity, and when they are fewer than 14 (15
// with the writer) the most that fit is run in place of 14.
//
// BM_QueryScalingInCache reads a table of 20,000 rows the same way, without
// the writer: its rows and index fit in the processors' caches, so it shows
// what the read path itself scales to, apart from the memory's latency that
// random reads over 1,000,000 rows wait for (a read path writing a line that
// other readers write too would show here first).
//
// Each case runs for a fixed wall time. Reported: reads per second over the
// whole time, the ratio to one reader of the same run (vs_1_reader), and in
// the cases with the writer the refreshes it did per second, the time one
// took (refresh_us), the reads the back-end answered because they came while
// the table was marked as being refreshed (backend_reads), and the ratio to
// the same readers without the writer (vs_no_writer).
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_node.h"
#include "bench/cpus.h"
#include "bench/item_rows.h"
#include "bench/scratch_file.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kSmallRows = 20000;
constexpr auto kRunTime = std::chrono::seconds(2);
const char* const kSqliteFile = bench::scratchFile("bench-scaling");

const char* kTable =
    "<t name=\"whole\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>qs</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"small\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>qs_small</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";

bench::NodeSetup& setup() {
  static bench::NodeSetup s;
  if (s.service != nullptr) return s;
  std::remove(kSqliteFile);
  sqlite3* db = nullptr;
  sqlite3_open(kSqliteFile, &db);
  const std::string fill = std::string("CREATE TABLE qs ") + bench::kItemColumns +
                           ";"
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n "
                           "WHERE i<999999) "
                           "INSERT INTO qs SELECT i, i*0.25, 'name-'||i, 'note '||i, 'Y' FROM n;"
                           "CREATE TABLE qs_small AS SELECT * FROM qs WHERE id < " +
                           std::to_string(kSmallRows) + ";";
  sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  s.service = bench::makeService("sqlite", kSqliteFile);
  s.node = new bench::Node(s.service, kTable);
  s.ok = s.node->result == 0;
  return s;
}

// -1 for no set; else the sum of the keys read, with `backEnd` told whether
// the back-end answered (the table was being refreshed).
long readAll(IR4ResultSet* set, bool& backEnd) {
  if (set == nullptr) return -1;
  backEnd = static_cast<IResultSetEx*>(set)->isBackEndSet() != 0;
  return bench::readItems(set);
}

// reads per second by (table, writer, readers), for the ratios.
std::map<std::tuple<std::string, int, int>, double>& figures() {
  static std::map<std::tuple<std::string, int, int>, double> seen;
  return seen;
}

// state.range(0): reader threads; state.range(1): 1 with the writer.
void scaling(benchmark::State& state, const char* table, int rows) {
  bench::NodeSetup& s = setup();
  if (!s.ok) return state.SkipWithError("node did not start");
  CMDBImpl* cache = s.node->impl;
  const int readers = static_cast<int>(state.range(0));
  const bool writer = state.range(1) != 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> failed{0};
    std::atomic<long> fromBackEnd{0};
    std::atomic<long> refreshes{0};
    std::atomic<long> refreshNanos{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
      threads.emplace_back([&, t] {
        const int32 session = cache->getUpdateSession();
        bench::KeyStream keys(static_cast<unsigned>(t) * 7919u + 1u);
        char where[32];
        ++ready;
        while (!go.load()) std::this_thread::yield();
        long mine = 0;
        long bad = 0;
        long passedOn = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          std::snprintf(where, sizeof where, "id=%d", keys.next(rows));
          bool backEnd = false;
          // A failed read is counted apart, never as a read.
          if (readAll(cache->Query(session, table, "*", where), backEnd) < 0) {
            ++bad;
            continue;
          }
          passedOn += backEnd ? 1 : 0;
          ++mine;
        }
        reads += mine;
        failed += bad;
        fromBackEnd += passedOn;
        cache->closeUpdateSession(session);
      });
    }
    std::thread refresher;
    if (writer) {
      refresher = std::thread([&] {
        bench::KeyStream keys(4242u);
        char where[32];
        while (!go.load()) std::this_thread::yield();
        auto next = std::chrono::steady_clock::now();
        long mine = 0;
        std::chrono::nanoseconds busy{0};
        while (!stop.load()) {
          std::snprintf(where, sizeof where, "id=%d", keys.next(rows));
          const auto begin = std::chrono::steady_clock::now();
          cache->RefreshLocal(table, where);
          busy += std::chrono::steady_clock::now() - begin;
          ++mine;
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
        refreshes = mine;
        refreshNanos = static_cast<long>(busy.count());
      });
    }
    while (ready.load() < readers) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(kRunTime);
    stop = true;
    for (auto& thread : threads) thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (refresher.joinable()) refresher.join();
    state.SetIterationTime(seconds);

    const double perSecond = static_cast<double>(reads.load()) / seconds;
    figures()[{table, writer ? 1 : 0, readers}] = perSecond;
    state.counters["reads_per_s"] = perSecond;
    if (failed.load() != 0) state.counters["failed_reads"] = static_cast<double>(failed.load());
    const auto one = figures().find({table, writer ? 1 : 0, 1});
    if (one != figures().end()) state.counters["vs_1_reader"] = perSecond / one->second;
    if (writer) {
      state.counters["refreshes_per_s"] = static_cast<double>(refreshes.load()) / seconds;
      if (refreshes.load() > 0) {
        const double nanos = static_cast<double>(refreshNanos.load());
        state.counters["refresh_us"] = nanos / 1000.0 / static_cast<double>(refreshes.load());
      }
      state.counters["backend_reads"] = static_cast<double>(fromBackEnd.load());
      const auto without = figures().find({table, 0, readers});
      if (without != figures().end()) state.counters["vs_no_writer"] = perSecond / without->second;
    }
  }
}

// The reader counts to run for a process with `cpus` processors, `extra`
// of them kept for other threads: those of 1, 2, 4, 8, 14 that fit, and the
// most that fit when 14 does not.
std::vector<int> readerCounts(int cpus, int extra) {
  std::vector<int> counts;
  const int most = cpus - extra > 1 ? cpus - extra : 1;
  for (int count : {1, 2, 4, 8, 14}) {
    if (count <= most) counts.push_back(count);
  }
  if (counts.back() < 14 && counts.back() < most) counts.push_back(most);
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int cpus = bench::usableCpus();
  std::printf("cpus: %d (affinity), cores: %u\n", cpus, std::thread::hardware_concurrency());
  for (int writer = 0; writer <= 1; ++writer) {
    for (int readers : readerCounts(cpus, writer)) {
      benchmark::RegisterBenchmark("BM_QueryScaling",
                                   [](benchmark::State& state) { scaling(state, "whole", kRows); })
          ->ArgNames({"readers", "writer"})
          ->Args({readers, writer})
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int readers : readerCounts(cpus, 0)) {
    benchmark::RegisterBenchmark(
        "BM_QueryScalingInCache",
        [](benchmark::State& state) { scaling(state, "small", kSmallRows); })
        ->ArgNames({"readers", "writer"})
        ->Args({readers, 0})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
