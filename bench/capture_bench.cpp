// Change capture from PostgreSQL (QVMDB_PG_CONNINFO; skipped without it),
// two nodes over the in-process message centre and over NATS, the host's
// change capture publishing on the first node's centre:
//   1. direct commit visible: from a commit made straight on the server
//      (one row, one transaction, on a connection of its own) until both
//      nodes' local copies show the value; median and p99 as counters;
//   2. capture absorb: the changed rows per second the cluster takes in,
//      against the back-end's own write rate of the same rows. With the
//      reader stopped, one client commits a change to each of kRows rows,
//      one transaction each, as fast as the server takes them; the reader
//      then starts, and the time runs until both nodes show every row.
//      vs_backend > 1: the cluster drains the stream faster than one
//      writer fills it, so it keeps up.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "apps/qvmdb-host/change_capture.h"
#include "bench/peer_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 2000;

const std::string& suffix() {
  static const std::string text = std::to_string(::getpid());
  return text;
}
const std::string& tableName() {
  static const std::string name = "cap_bench_" + suffix();
  return name;
}
const std::string& slotName() {
  static const std::string name = "qvbench_capture_" + suffix();
  return name;
}

std::string xmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The writer's own connection: the direct commits, and the set-up.
class Server {
 public:
  Server() {
    if (bench::pgConninfo().empty()) return;
    pg_ = PQconnectdb(bench::pgConninfo().c_str());
    // The test server commits asynchronously (its WAL writer flushes every
    // 200 ms), and a logical stream sends only flushed WAL: a writer of a
    // production server, which flushes at each commit, is what is timed.
    ok_ = PQstatus(pg_) == CONNECTION_OK && run("set synchronous_commit = on");
  }
  ~Server() {
    if (pg_ != nullptr) PQfinish(pg_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool ok() const { return ok_; }

  bool run(const std::string& sql) {
    PGresult* result = PQexec(pg_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  std::string value(const std::string& sql) {
    PGresult* result = PQexec(pg_, sql.c_str());
    std::string text = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                           ? PQgetvalue(result, 0, 0)
                           : "";
    PQclear(result);
    return text;
  }
  // The server frees a slot a moment after its reader's connection closed;
  // a reader that comes back before would be refused and wait its retry.
  bool slotIdle() {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (value("select count(*) from pg_replication_slots where slot_name = '" + slotName() +
                "' and active") == "0") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  PGconn* pg_ = nullptr;
  bool ok_ = false;
};

// The table, the two nodes and the change capture for one benchmark; the
// slot, the publication and the table go at the end.
class Cluster {
 public:
  explicit Cluster(bench::Wire wire) {
    if (!server.run("set client_min_messages = warning") ||
        !server.run("drop table if exists " + tableName()) ||
        !server.run("create table " + tableName() + " (id int primary key, s int)") ||
        !server.run("insert into " + tableName() + " select g, 0 from generate_series(0, " +
                    std::to_string(kRows - 1) + ") g")) {
      error = "the table could not be made";
      return;
    }
    made_ = true;
    const bench::PeerBackend backend{"postgresql", bench::pgConninfo(), tableName()};
    pair = std::make_unique<bench::Pair>(bench::Mode::kCentre, wire, bench::natsServers(), backend);
    if (!pair->ok()) {
      error = "the nodes did not start";
      return;
    }
    const std::string xml =
        "<host><datasources><datasource name=\"main\" driver=\"postgresql\" conninfo=\"" +
        xmlText(bench::pgConninfo()) + "\" capture=\"on\" capture_slot=\"" + slotName() +
        "\"/></datasources><plugin><args mc_sync=\"1\"><qvmdb>" +
        bench::PeerNode::tablesXml(backend) + "</qvmdb></args></plugin></host>";
    IConfigNode* root = qvrt::loadConfigString(xml.c_str());
    const bool configured = root != nullptr && capture.configure(root, "", error);
    if (root != nullptr) root->Release();
    if (!configured || !start()) return;
    // The new slot's whole-table notices reload W: wait until it is read.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!reading() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reading()) error = "the change capture did not start reading";
  }
  ~Cluster() {
    capture.stop();
    pair.reset();
    if (!made_) return;
    server.slotIdle();
    server.run(
        "select pg_drop_replication_slot(slot_name) from pg_replication_slots where "
        "slot_name = '" +
        slotName() + "'");
    server.run("drop publication if exists " + slotName());
    server.run("drop table if exists " + tableName());
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool start() { return capture.start(pair->cores[0], pair->nodes[0]->packs_, nullptr, error); }
  bool reading() const {
    const auto figures = capture.figures();
    return !figures.empty() && figures[0].second.reading;
  }
  // Both nodes' copies of row `id` hold `value`.
  bool shows(int id, int value) {
    return pair->nodes[0]->localValue(id) == value && pair->nodes[1]->localValue(id) == value;
  }

  Server server;  // first made, last gone: the set-up and the clearing up use it
  std::string error;
  std::unique_ptr<bench::Pair> pair;
  ChangeCapture capture;

 private:
  bool made_ = false;
};

// The cluster of the benchmark's wire (range 0: 1 over NATS, 0 in
// process), reading; null once the benchmark was skipped with the reason.
std::unique_ptr<Cluster> readingCluster(benchmark::State& state) {
  const bench::Wire wire = state.range(0) == 1 ? bench::Wire::kNats : bench::Wire::kInProcess;
  if (bench::pgConninfo().empty()) {
    state.SkipWithError("no PostgreSQL server (QVMDB_PG_CONNINFO)");
    return nullptr;
  }
  if (wire == bench::Wire::kNats && !bench::natsServers()->ok()) {
    state.SkipWithError(bench::natsServers()->error().c_str());
    return nullptr;
  }
  bench::enterWorkDir("bench-capture");
  auto cluster = std::make_unique<Cluster>(wire);
  if (!cluster->error.empty()) {
    state.SkipWithError(cluster->error.c_str());
    return nullptr;
  }
  return cluster;
}

void BM_DirectCommitVisible(benchmark::State& state) {
  std::unique_ptr<Cluster> made = readingCluster(state);
  if (made == nullptr) return;
  Cluster& cluster = *made;
  Server& server = cluster.server;
  std::vector<double> samples;
  // Commits come at random moments, not in step with the reader's poll.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pauseUs(0, 5000);
  int value = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
    ++value;
    const auto start = Clock::now();
    if (!server.run("update " + tableName() + " set s = " + std::to_string(value) +
                    " where id = 2")) {
      state.SkipWithError("the direct write failed");
      break;
    }
    const auto until = start + std::chrono::seconds(5);
    // Polled gently: a spinning reader would compete with the refresh.
    while (!cluster.shows(2, value) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  bench::latencyCounters(state, samples);
}
BENCHMARK(BM_DirectCommitVisible)
    ->ArgName("nats")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

void BM_CaptureAbsorb(benchmark::State& state) {
  std::unique_ptr<Cluster> made = readingCluster(state);
  if (made == nullptr) return;
  Cluster& cluster = *made;
  Server& server = cluster.server;
  double writeSeconds = 0;
  double absorbSeconds = 0;
  int generation = 0;
  for (auto _ : state) {
    cluster.capture.stop();
    if (!server.slotIdle()) {
      state.SkipWithError("the slot stayed active after its reader stopped");
      return;
    }
    ++generation;
    const auto written = Clock::now();
    for (int id = 0; id < kRows; ++id) {
      if (!server.run("update " + tableName() + " set s = " + std::to_string(generation) +
                      " where id = " + std::to_string(id))) {
        state.SkipWithError("the direct write failed");
        return;
      }
    }
    const auto started = Clock::now();
    if (!cluster.start()) {
      state.SkipWithError(cluster.error.c_str());
      return;
    }
    // The stream is in commit order: the last row shown, every row should
    // be; the check of all of them finds a notice lost on the way.
    const auto until = started + std::chrono::seconds(60);
    bool all = false;
    while (!all && Clock::now() < until) {
      if (!cluster.shows(kRows - 1, generation)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      all = true;
      for (int id = 0; id < kRows && all; ++id) all = cluster.shows(id, generation);
    }
    const auto done = Clock::now();
    if (!all) {
      state.SkipWithError("a node's copy missed a captured change");
      return;
    }
    writeSeconds += std::chrono::duration<double>(started - written).count();
    absorbSeconds += std::chrono::duration<double>(done - started).count();
    state.SetIterationTime(std::chrono::duration<double>(done - started).count());
  }
  const double rows = static_cast<double>(kRows) * static_cast<double>(generation);
  if (absorbSeconds <= 0 || writeSeconds <= 0) return;
  state.counters["rows_per_s"] = rows / absorbSeconds;
  state.counters["backend_rows_per_s"] = rows / writeSeconds;
  state.counters["vs_backend"] = writeSeconds / absorbSeconds;
}
BENCHMARK(BM_CaptureAbsorb)
    ->ArgName("nats")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
