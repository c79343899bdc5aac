// Peer synchronisation, in one run, against the bare back-end work:
//   1. write-to-peer-visible: from an Update on one node until a second
//      node's local copy shows the new value, over the in-process transports
//      and over NATS (a private server with TLS and a password, started by
//      scripts/nats.sh), in both sync modes; median and p99 as counters,
//      beside the bare back-end update of the same row;
//   2. notices absorbed: one-row notices a node's message-centre worker takes
//      and refreshes per second, published on the in-process centre and over NATS,
//      beside the bare back-end read of the same one row.
// The reliable-transmit worker pauses up to 200 ms whenever it finds
// nothing: in process it waits on the transport, which a notice wakes as it
// arrives; over NATS, whose transport cannot wait, it sleeps, and those
// figures show the pause more than the transport.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer_pair.h"
#include "sync/sync_notice.h"
#include "tests/support/mc_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000;
const char* const kBackend = bench::scratchFile("bench-sync");

using bench::latencyCounters;
using bench::Mode;
using bench::natsServers;
using bench::Pair;
using bench::PeerNode;
using bench::Wire;

const bench::PeerBackend& backend() {
  static const bench::PeerBackend sqlite{"sqlite", kBackend, "w_src"};
  return sqlite;
}

bool prepareBackend() {
  static bool done = false;
  static bool ok = false;
  if (done) return ok;
  done = true;
  std::remove(kBackend);
  IQVDBService* service = bench::makeService("sqlite", kBackend);
  ok = bench::run(service, "CREATE TABLE w_src (id INTEGER PRIMARY KEY, s INTEGER)") &&
       bench::run(service,
                  "INSERT INTO w_src WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n "
                  "WHERE i<" +
                      std::to_string(kRows - 1) + ") SELECT i, 0 FROM n");
  service->Release();
  return ok;
}

void enterWorkDir() { bench::enterWorkDir("bench-sync"); }

// The bare back-end update of one row, the least any write costs.
void BM_BackendUpdate(benchmark::State& state) {
  if (!prepareBackend()) {
    state.SkipWithError("no back-end");
    return;
  }
  IQVDBService* service = bench::makeService("sqlite", kBackend);
  std::vector<double> samples;
  int value = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    IQVDBConnection* connection = service->getConnection("main");
    std::string sql = "UPDATE w_src SET s=" + std::to_string(++value) + " WHERE id=1";
    connection->executeUpdate(sql.c_str());
    connection->closeConnection();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  latencyCounters(state, samples);
  service->Release();
}
BENCHMARK(BM_BackendUpdate)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

// From the Update on bench#1 until bench#2's local copy shows the value.
void BM_WriteToPeerVisible(benchmark::State& state) {
  Mode mode = state.range(0) == 0 ? Mode::kReliable : Mode::kCentre;
  Wire wire = state.range(1) == 0 ? Wire::kInProcess : Wire::kNats;
  if (!prepareBackend()) {
    state.SkipWithError("no back-end");
    return;
  }
  if (wire == Wire::kNats && !natsServers()->ok()) {
    state.SkipWithError(natsServers()->error().c_str());
    return;
  }
  enterWorkDir();
  Pair pair(mode, wire, natsServers(), backend());
  if (!pair.ok()) {
    state.SkipWithError("the nodes did not start");
    return;
  }
  PeerNode& writer = *pair.nodes[0];
  PeerNode& peer = *pair.nodes[1];
  std::vector<double> samples;
  int value = 1000 * static_cast<int>(state.range(0) * 2 + state.range(1));
  // Writes come at random moments, not right after the peer's last refresh:
  // the reliable-transmit worker's pause then costs what it costs on
  // average.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pauseUs(0, mode == Mode::kReliable ? 250000 : 5000);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
    std::string set = "s=" + std::to_string(++value);
    auto start = Clock::now();
    if (writer.impl->Update("W", set.c_str(), "id=2") != 0) {
      state.SkipWithError("the write failed");
      break;
    }
    auto until = start + std::chrono::seconds(5);
    // Polled gently: a spinning reader would compete with the peer's refresh
    // for the processor and for the cache's lock.
    while (peer.localValue(2) != value && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  latencyCounters(state, samples);
}
BENCHMARK(BM_WriteToPeerVisible)
    ->ArgNames({"centre", "nats"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteToPeerVisible)
    ->ArgNames({"centre", "nats"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// The bare back-end read of one row, the least a refresh must do.
void BM_BackendReadOneRow(benchmark::State& state) {
  if (!prepareBackend()) {
    state.SkipWithError("no back-end");
    return;
  }
  IQVDBService* service = bench::makeService("sqlite", kBackend);
  int id = 0;
  for (auto _ : state) {
    IQVDBConnection* connection = service->getConnection("main");
    std::string sql = "select id,s from w_src where id=" + std::to_string(id++ % kRows);
    IR4ResultSet* set = connection->executeQuery(sql.c_str());
    benchmark::DoNotOptimize(set->getIntByIndex(1));
    set->Release();
    connection->closeConnection();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BackendReadOneRow)->Iterations(20000);

// One-row notices absorbed by a message-centre worker, published on the
// other node's client: `range(0)` 0 through the in-process centre, 1 over
// NATS.
void BM_NoticesAbsorbed(benchmark::State& state) {
  const bool overNats = state.range(0) == 1;
  const int kBatch = 2000;
  if (!prepareBackend()) {
    state.SkipWithError("no back-end");
    return;
  }
  if (overNats && !natsServers()->ok()) {
    state.SkipWithError(natsServers()->error().c_str());
    return;
  }
  enterWorkDir();
  Pair pair(Mode::kCentre, overNats ? Wire::kNats : Wire::kInProcess, natsServers(), backend());
  if (!pair.ok()) {
    state.SkipWithError("the nodes did not start");
    return;
  }
  PeerNode& sender = *pair.nodes[0];
  PeerNode& absorber = *pair.nodes[1];
  CMdbSyncThread* worker = absorber.impl->centreWorker();
  // Published on the sender's own client, as its worker publishes.
  IPublisher* publisher = qvtest::clientOf(pair.cores[0])->NewPublish(100, 0);
  if (publisher == nullptr) {
    state.SkipWithError("no publisher");
    return;
  }
  // The notices, packed once: row k of W, from bench#1.
  std::vector<IPacker*> notices;
  for (int k = 0; k < kRows; ++k) {
    std::string where = "id=" + std::to_string(k);
    notices.push_back(qvsync::packNotice(sender.packs_, "bench#1_svr#1", "W", where.c_str()));
  }
  for (auto _ : state) {
    int32 before = worker->noticesApplied();
    for (int i = 0; i < kBatch; ++i) {
      IPacker* notice = notices[static_cast<size_t>(i % kRows)];
      publisher->PublishPacked("qvmdb_sync", notice->PackedView(), 1000, false);
    }
    auto until = Clock::now() + std::chrono::seconds(60);
    while (worker->noticesApplied() - before < kBatch && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (IPacker* notice : notices) notice->Release();
  publisher->Release();
}
BENCHMARK(BM_NoticesAbsorbed)->ArgName("nats")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
