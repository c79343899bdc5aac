// A cache node for benchmarks: a back-end data source, the runtime's
// services and a CMDBImpl started over one XML table list. No test framework.
#ifndef QVMDB_BENCH_BENCH_NODE_H_
#define QVMDB_BENCH_BENCH_NODE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/counting_log.h"
#include "bench/scratch_file.h"
#include "host/component_ids.h"
#include "host/qvdb.h"
#include "platform/runtime/config/config_service.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "plugin/bqs_mdb_impl.h"

namespace bench {

// A node's IIoC, as the host obtains it; NULL when refused.
inline IIoC* wiringOf(CMDBImpl* impl) {
  void* found = nullptr;
  return impl->QueryInterface(qvid::kIoC, &found) == 1 ? static_cast<IIoC*>(found) : nullptr;
}

// The test PostgreSQL server's conninfo, or "" when none was started.
inline std::string pgConninfo() {
  const char* text = std::getenv("QVMDB_PG_CONNINFO");
  return text != nullptr ? text : "";
}

inline IQVDBService* makeService(const std::string& driver, const std::string& target) {
  std::vector<qvrt::DataSourceConfig> sources(1);
  sources[0].name = "main";
  sources[0].driver = driver;
  sources[0].path_or_conninfo = target;
  sources[0].pool = 8;
  return qvrt::createQVDBService(sources, nullptr);
}

inline bool run(IQVDBService* service, const std::string& sql) {
  IQVDBConnection* connection = service->getConnection("main");
  if (connection == nullptr) return false;
  bool ok = connection->executeUpdate(sql.c_str()) == 0;
  connection->closeConnection();
  return ok;
}

class Node {
 public:
  // `appId` names the node's local database: nodes of one process need
  // different ones.
  Node(IQVDBService* qvdb, const std::string& tablesXml, int appId = 1) {
    dir_ = scratchDir("bench");
    old_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
    std::string pluginXml = "<plugin><args><qvmdb>" + tablesXml + "</qvmdb></args></plugin>";
    plugin_ = qvrt::loadConfigString(pluginXml.c_str());
    const std::string pubXml = "<pub><AppInfo AppName=\"bench\" AppID=\"" + std::to_string(appId) +
                               "\" SvrName=\"svr\" SvrID=\"1\"/></pub>";
    pub_ = qvrt::loadConfigString(pubXml.c_str());
    impl = new CMDBImpl();
    IIoC* wiring = wiringOf(impl);
    wiring->SetObject("plugin", plugin_);
    wiring->SetObject("pub", pub_);
    wiring->SetDependService(qvid::kQVDB, qvdb);
    wiring->SetDependService(qvid::kLog, &log);
    // The load prints its warnings to standard output; keep the report clean.
    std::fflush(stdout);
    result = impl->init(nullptr);
  }
  ~Node() {
    impl->Release();
    plugin_->Release();
    pub_->Release();
    std::filesystem::current_path(old_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  CMDBImpl* impl = nullptr;
  CountingLog log;
  int32 result = -1;

 private:
  std::string dir_;
  std::string old_;
  IConfigNode* plugin_ = nullptr;
  IConfigNode* pub_ = nullptr;
};

// A node over one back-end service, made once per benchmark process and
// shared by its benchmarks; `ok` once the node started.
struct NodeSetup {
  IQVDBService* service = nullptr;
  Node* node = nullptr;
  bool ok = false;
};

}  // namespace bench

#endif  // QVMDB_BENCH_BENCH_NODE_H_
