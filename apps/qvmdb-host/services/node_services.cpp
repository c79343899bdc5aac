/*
 * Loads the configuration, then makes the services in order of need: the log first, because the
 * database service and the transports are given it, then the database, packer and message
 * services, and the transports last. build runs once before wire, which only passes on the
 * pointers that build stored. The destructor gives back whatever was made, also after a build that
 * stopped halfway.
 */
#include "apps/qvmdb-host/services/node_services.h"

#include <string>

#include "apps/qvmdb-host/services/transport_selection.h"
#include "host/component_ids.h"
#include "platform/runtime/config/config_service.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/log/file_log.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/qvdb/qvdb_service.h"

namespace {

// "/etc/q/host.xml" gives "/etc/q" and "host.xml" gives ".". A file in the root folder gives an
// empty text, which resolve still turns into a right path, as it adds the slash itself.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Empty and absolute paths come back unchanged; with the base "/etc/q", "logs/a.log" becomes
// "/etc/q/logs/a.log".
std::string resolve(const std::string& base, const char* path) {
  std::string text = path != nullptr ? path : "";
  if (text.empty() || text[0] == '/') return text;
  return base + "/" + text;
}

}  // namespace

// The log goes after the services that were given it, and the configuration goes last. pluginNode
// and pubNode are found inside `root` and have no release of their own here.
NodeServices::~NodeServices() {
  for (auto& service : others) {
    if (service.second != nullptr) service.second->Release();
  }
  if (qvdb != nullptr) qvdb->Release();
  if (configService != nullptr) configService->Release();
  if (log != nullptr) log->Release();
  if (root != nullptr) root->Release();
}

bool NodeServices::build(const std::string& configPath, std::string& error) {
  root = qvrt::loadConfigFile(configPath.c_str());
  if (root == nullptr) {
    error = "cannot read the host configuration " + configPath;
    return false;
  }
  std::string base = folderOf(configPath);

  // A log set by the caller is used as it is.
  IConfigNode* logNode = root->getChildByPath("log");
  const char* logFile = logNode != nullptr ? logNode->getAttrValue("file") : nullptr;
  if (log == nullptr && logFile != nullptr && logFile[0] != '\0') {
    log = qvrt::createFileLog(resolve(base, logFile).c_str());
  }
  // Standard error as it is already open: opening its path again would
  // write from a file position of its own over what else goes there.
  if (log == nullptr) log = qvrt::createStderrLog();

  configService = qvrt::createConfigService();
  qvdb = qvrt::createQVDBService(root->getChildByPath("datasources"), log, base);
  // Taken while `qvdb` is still the object made one line above; after a caller wraps `qvdb`, this
  // downcast would no longer be valid.
  backEnd = static_cast<qvrt::QVDBService*>(qvdb);
  pluginNode = root->getChildByPath("plugin");
  pubNode = root->getChildByPath("pub");

  others.emplace_back(qvid::kPackSvr, qvrt::createPackService());
  others.emplace_back(qvid::kEsbFactory, qvrt::createEsbMessageFactory());
  IConfigNode* appInfo = pubNode != nullptr ? pubNode->getChildByPath("AppInfo") : nullptr;
  const char* appName = appInfo != nullptr ? appInfo->getAttrValue("AppName") : nullptr;
  const char* appId = appInfo != nullptr ? appInfo->getAttrValue("AppID") : nullptr;
  // The key needs both attributes: "node" and "1" give "node#1", while a missing one leaves it
  // empty.
  std::string nodeKey =
      appName != nullptr && appId != nullptr ? std::string(appName) + "#" + appId : "";
  NodeTransports transports;
  if (!chooseTransports(root->getChildByPath("transport"), base, nodeKey, log, &transports,
                        &error)) {
    // The services made so far stay in their members for the destructor to release.
    return false;
  }
  bus = transports.bus;
  centre = transports.centre;
  nats = transports.nats;
  if (transports.rtransmit != nullptr) others.emplace_back(qvid::kRTransmit, transports.rtransmit);
  others.emplace_back(qvid::kCore, transports.core);
  return true;
}

void NodeServices::wire(IIoC* ioc) const {
  if (pluginNode != nullptr) ioc->SetObject("plugin", pluginNode);
  if (pubNode != nullptr) ioc->SetObject("pub", pubNode);
  ioc->SetDependService(qvid::kLog, log);
  ioc->SetDependService(qvid::kQVDB, qvdb);
  ioc->SetDependService(qvid::kConfig, configService);
  for (const auto& service : others) ioc->SetDependService(service.first.c_str(), service.second);
}
