// Two cache nodes of one process, bench#1 and bench#2, each with its own
// back-end service over a shared back-end and its own transports, in
// process or over NATS, in either sync mode. Their table is W (id, s),
// whose rows a benchmark changes and reads back from a node's local copy.
// No log is wired, as in a quiet production node.
#ifndef QVMDB_BENCH_PEER_PAIR_H_
#define QVMDB_BENCH_PEER_PAIR_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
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
#include "tests/platform/runtime/nats_servers.h"

namespace bench {

enum class Mode { kReliable, kCentre };
enum class Wire { kInProcess, kNats };

// The back-end both nodes read: the data source "main" and the <from> of W.
struct PeerBackend {
  std::string driver;  // "sqlite" or "postgresql"
  std::string target;  // the file or the conninfo
  std::string from;    // the back-end table behind W
};

class PeerNode {
 public:
  PeerNode(int id, Mode mode, IRTransmit* rtransmit, IKnown* core, const PeerBackend& backend)
      : rtransmit_(rtransmit) {
    qvdb_ = makeService(backend.driver, backend.target);
    packs_ = qvrt::createPackService();
    esb_ = qvrt::createEsbMessageFactory();
    std::string args = mode == Mode::kCentre ? "mc_sync=\"1\"" : "";
    std::string pluginXml = "<plugin><args " + args + "><qvmdb>" + tablesXml(backend) +
                            "</qvmdb><syncs><r as_group_name=\"bench\" first=\"1\" "
                            "last=\"2\"/></syncs></args></plugin>";
    plugin_ = qvrt::loadConfigString(pluginXml.c_str());
    std::string pubXml = "<pub><AppInfo AppName=\"bench\" AppID=\"" + std::to_string(id) +
                         "\" SvrName=\"svr\" SvrID=\"1\"/></pub>";
    pub_ = qvrt::loadConfigString(pubXml.c_str());
    impl = new CMDBImpl();
    IIoC* wiring = wiringOf(impl);
    wiring->SetObject("plugin", plugin_);
    wiring->SetObject("pub", pub_);
    wiring->SetDependService("com.marovek.tulda.qvdb", qvdb_);
    wiring->SetDependService("com.marovek.tulda.r4packsvr", packs_);
    wiring->SetDependService("com.marovek.tulda.esbmessagefactory", esb_);
    if (rtransmit_ != nullptr) wiring->SetDependService("rtransmit", rtransmit_);
    wiring->SetDependService("com.marovek.tulda.r4core", core);
    std::fflush(stdout);
    ok = impl->init(nullptr) == 0;
    impl->onEvent(1, nullptr);
    if (ok && mode == Mode::kCentre) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (impl->centreWorker()->status() != 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ok = impl->centreWorker()->status() == 4;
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

  // W's configuration in the plug-in's <qvmdb>.
  static std::string tablesXml(const PeerBackend& backend) {
    return "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select><from>" +
           backend.from + "</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";
  }

  // The value of s in the local copy of row `id`, or -1.
  int localValue(int id) {
    int32 session = impl->getUpdateSession();
    if (session < 0) return -1;
    std::string where = "id=" + std::to_string(id);
    TableInfo* table = impl->configuration()->findTableInfo("W");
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

class Pair {
 public:
  Pair(Mode mode, Wire wire, qvtest::NatsServers* servers, const PeerBackend& backend) {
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
      cores.push_back(core);
      nodes.push_back(std::make_unique<PeerNode>(id, mode, rtransmit, core, backend));
    }
  }
  ~Pair() {
    nodes.clear();
    for (IKnown* core : cores) core->Release();
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  bool ok() const { return nodes[0]->ok && nodes[1]->ok; }

  std::vector<std::unique_ptr<PeerNode>> nodes;
  std::vector<IKnown*> cores;  // each node's core service, in the nodes' order

 private:
  std::shared_ptr<qvrt::InProcessBus> bus_ = std::make_shared<qvrt::InProcessBus>();
  std::shared_ptr<qvrt::MessageCentre> centre_ = std::make_shared<qvrt::MessageCentre>();
};

// Started at first use, stopped (by process id) when the program ends.
inline qvtest::NatsServers* natsServers() {
  static qvtest::NatsServers servers;
  return &servers;
}

// Enters the working folder of the nodes' local databases, made once per
// process under /tmp/qvmdb-<stem>.XXXXXX.
inline void enterWorkDir(const char* stem) {
  static std::string dir;
  if (!dir.empty()) return;
  dir = scratchDir(stem);
  std::filesystem::current_path(dir);
}

// The samples' median and 99th percentile as the counters median_us and
// p99_us.
inline void latencyCounters(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace bench

#endif  // QVMDB_BENCH_PEER_PAIR_H_
