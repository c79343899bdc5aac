// Peer synchronisation, in one run, against the bare back-end work:
//   1. write-to-peer-visible: from an Update on one node until a second
//      node's local copy shows the new value, over the in-process transports
//      and over NATS (a private server with TLS and a password, started by
//      scripts/nats.sh), in both sync modes; median and p99 as counters,
//      beside the bare back-end update of the same row;
//   2. notices absorbed: one-row notices a node's message-centre worker takes
//      and refreshes per second, queued directly and published over NATS,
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

#include "bench/bench_node.h"
#include "config/mdb_config.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/transport/message_centre.h"
#include "platform/runtime/transport/nats_link.h"
#include "platform/runtime/transport/nats_message_centre.h"
#include "platform/runtime/transport/nats_rtransmit.h"
#include "platform/runtime/transport/rtransmit_bus.h"
#include "sync/mdb_sync_thread.h"
#include "sync/sync_notice.h"
#include "tests/platform/runtime/nats_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000;
const char* const kBackend = bench::scratchFile("bench-sync");

const char* kTables =
    "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>w_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";
const char* kSyncs = "<syncs><r as_group_name=\"bench\" first=\"1\" last=\"2\"/></syncs>";

enum class Mode { kReliable, kCentre };
enum class Wire { kInProcess, kNats };

// One node: its own back-end service over the shared SQLite file and its
// own transports. No log is wired, as in a quiet production node.
class PeerNode {
 public:
  PeerNode(int id, Mode mode, IRTransmit* rtransmit, IKnown* core) : rtransmit_(rtransmit) {
    qvdb_ = bench::makeService("sqlite", kBackend);
    packs_ = qvrt::createPackService();
    esb_ = qvrt::createEsbMessageFactory();
    std::string args = mode == Mode::kCentre ? "mc_sync=\"1\"" : "";
    std::string pluginXml =
        "<plugin><args " + args + "><qvmdb>" + kTables + "</qvmdb>" + kSyncs + "</args></plugin>";
    plugin_ = qvrt::loadConfigString(pluginXml.c_str());
    std::string pubXml = "<pub><AppInfo AppName=\"bench\" AppID=\"" + std::to_string(id) +
                         "\" SvrName=\"svr\" SvrID=\"1\"/></pub>";
    pub_ = qvrt::loadConfigString(pubXml.c_str());
    impl = new CMDBImpl();
    impl->m_lpIoC->SetObject("plugin", plugin_);
    impl->m_lpIoC->SetObject("pub", pub_);
    impl->m_lpIoC->SetDependService("com.marovek.tulda.qvdb", qvdb_);
    impl->m_lpIoC->SetDependService("com.marovek.tulda.r4packsvr", packs_);
    impl->m_lpIoC->SetDependService("com.marovek.tulda.esbmessagefactory", esb_);
    if (rtransmit_ != nullptr) impl->m_lpIoC->SetDependService("rtransmit", rtransmit_);
    impl->m_lpIoC->SetDependService("com.marovek.tulda.r4core", core);
    std::fflush(stdout);
    ok = impl->init(nullptr) == 0;
    impl->onEvent(1, nullptr);
    if (ok && mode == Mode::kCentre) {
      auto until = Clock::now() + std::chrono::seconds(10);
      while (impl->m_lpSyncThread->m_iStatus != 4 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ok = impl->m_lpSyncThread->m_iStatus == 4;
    }
  }
  ~PeerNode() {
    impl->onEvent(2, nullptr);
    impl->Release();
    if (rtransmit_ != nullptr) rtransmit_->Release();
    plugin_->Release();
    pub_->Release();
    qvdb_->Release();
    packs_->Release();
    esb_->Release();
  }
  PeerNode(const PeerNode&) = delete;
  PeerNode& operator=(const PeerNode&) = delete;

  // The value of s in the local copy of row `id`, or -1.
  int localValue(int id) {
    int32 session = impl->getUpdateSession();
    if (session < 0) return -1;
    std::string where = "id=" + std::to_string(id);
    TableInfo* table = impl->m_lpConfig->findTableInfo("W");
    IR4ResultSet* set = impl->getSetFromMDB(session, table, "*", where.c_str());
    int value = -1;
    if (set != nullptr) {
      if (set->isEndOfSet() == 0) value = set->getIntByName("s");
      set->Release();
    }
    impl->closeUpdateSession(session);
    return value;
  }

  CMDBImpl* impl = nullptr;
  bool ok = false;
  IPackService* packs_ = nullptr;
  IESBMessageFactory* esb_ = nullptr;

 private:
  IRTransmit* rtransmit_;
  IQVDBService* qvdb_ = nullptr;
  IConfigNode* plugin_ = nullptr;
  IConfigNode* pub_ = nullptr;
};

// Two nodes, bench#1 and bench#2, over one transport.
class Pair {
 public:
  Pair(Mode mode, Wire wire, qvtest::NatsServers* servers) {
    for (int id = 1; id <= 2; ++id) {
      IRTransmit* rtransmit = nullptr;
      IKnown* core = nullptr;
      std::string key = "bench#" + std::to_string(id);
      if (wire == Wire::kInProcess) {
        rtransmit = qvrt::createRTransmit(bus_, key);
        core = qvrt::createCoreService(centre_);
      } else {
        qvrt::NatsSettings settings = servers->settings("qvbench");
        settings.stream = "QVBENCH";
        auto link = std::make_shared<qvrt::NatsLink>(settings, nullptr);
        rtransmit = qvrt::createNatsRTransmit(link, key, nullptr);
        core = qvrt::createNatsCoreService(link);
      }
      cores_.push_back(core);
      nodes.push_back(std::make_unique<PeerNode>(id, mode, rtransmit, core));
    }
  }
  ~Pair() {
    nodes.clear();
    for (IKnown* core : cores_) core->Release();
  }
  bool ok() const { return nodes[0]->ok && nodes[1]->ok; }
  std::vector<std::unique_ptr<PeerNode>> nodes;

 private:
  std::shared_ptr<qvrt::InProcessBus> bus_ = std::make_shared<qvrt::InProcessBus>();
  std::shared_ptr<qvrt::MessageCentre> centre_ = std::make_shared<qvrt::MessageCentre>();
  std::vector<IKnown*> cores_;
};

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

// Started at first use, stopped (by process id) when the program ends.
qvtest::NatsServers* natsServers() {
  static qvtest::NatsServers servers;
  return &servers;
}

// The working folder of the local databases, made once.
void enterWorkDir() {
  static std::string dir;
  if (!dir.empty()) return;
  dir = bench::scratchDir("bench-sync");
  std::filesystem::current_path(dir);
}

void latencyCounters(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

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
  Pair pair(mode, wire, natsServers());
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

// One-row notices absorbed by a message-centre worker: `range(0)` 0 queues
// them straight into the worker's queue, 1 publishes them over NATS from
// another node's publisher.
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
  Pair pair(Mode::kCentre, overNats ? Wire::kNats : Wire::kInProcess, natsServers());
  if (!pair.ok()) {
    state.SkipWithError("the nodes did not start");
    return;
  }
  PeerNode& sender = *pair.nodes[0];
  PeerNode& absorber = *pair.nodes[1];
  CMdbSyncThread* worker = absorber.impl->m_lpSyncThread;
  IPublisher* publisher = sender.impl->m_lpSyncThread->m_lpPublisher.load();
  // The notices, packed once: row k of W, from bench#1.
  std::vector<IPacker*> notices;
  for (int k = 0; k < kRows; ++k) {
    std::string where = "id=" + std::to_string(k);
    notices.push_back(qvsync::packNotice(sender.packs_, "bench#1_svr#1", "W", where.c_str()));
  }
  for (auto _ : state) {
    int32 before = worker->m_iProcSyncMsgSucc.load();
    for (int i = 0; i < kBatch; ++i) {
      IPacker* notice = notices[static_cast<size_t>(i % kRows)];
      if (overNats) {
        publisher->PublishPacked("qvmdb_sync", notice->PackedView(), 1000, false);
      } else {
        IESBMessage* message = absorber.esb_->NewMessage();
        IPackedView* view = notice->PackedView();
        message->GetItem(qvsync::kItemBody)->SetRawData(view->data(), view->length());
        if (worker->m_lpMsgQueue->Push(message, 0, 0) != 0) message->Release();
      }
    }
    auto until = Clock::now() + std::chrono::seconds(60);
    while (worker->m_iProcSyncMsgSucc.load() - before < kBatch && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (IPacker* notice : notices) notice->Release();
}
BENCHMARK(BM_NoticesAbsorbed)->ArgName("nats")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
