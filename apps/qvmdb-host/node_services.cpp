/*
 * Builds the services a plug-in depends on from the host's configuration file, hands them to its
 * container and releases them at the end. The configuration tree is loaded first and stays alive
 * throughout, because the plug-in and pub settings are nodes inside it. build() must succeed
 * before wire() is called; when it fails, what was made so far is left to the destructor.
 */
#include "apps/qvmdb-host/node_services.h"

#include <string>

#include "host/component_ids.h"
#include "platform/runtime/config/config_service.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/transport/message_centre.h"
#include "platform/runtime/transport/rtransmit_bus.h"
#include "platform/runtime/log/file_log.h"
#include "platform/runtime/qvdb/qvdb_service.h"

namespace {

// "conf/host.xml" gives "conf" and "host.xml" gives ".". For "/host.xml" the result is empty,
// which still works in resolve(), as that puts a slash after it.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Relative paths are taken from the configuration's folder, not the working directory. Empty and
// absolute paths come back unchanged, and null counts as empty.
std::string resolve(const std::string& base, const char* path) {
  std::string text = path != nullptr ? path : "";
  if (text.empty() || text[0] == '/') return text;
  return base + "/" + text;
}

}  // namespace

NodeServices::~NodeServices() {
  // The services go before the log that was handed to the database service, and the root goes last
  // because other members point into its tree. The null tests let this run after a build that
  // stopped early.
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

  IConfigNode* logNode = root->getChildByPath("log");
  const char* logFile = logNode != nullptr ? logNode->getAttrValue("file") : nullptr;
  if (logFile != nullptr && logFile[0] != '\0') {
    log = qvrt::createFileLog(resolve(base, logFile).c_str());
  }
  // Reached when no log file is configured and also when the configured one could not be opened.
  if (log == nullptr) {
    // Opened now, before the console bridge takes over descriptor 2, so that
    // the log's UTF-8 lines reach the terminal unconverted.
    log = qvrt::createFileLog("/dev/stderr");
  }
  if (log == nullptr) log = qvrt::createStderrLog();

  configService = qvrt::createConfigService();
  qvdb = qvrt::createQVDBService(root->getChildByPath("datasources"), log, base);
  pluginNode = root->getChildByPath("plugin");
  // Both nodes belong to the root and are not released on their own; either may be null, and
  // wire() then leaves it out.
  pubNode = root->getChildByPath("pub");

  others.emplace_back(qvid::kPackSvr, qvrt::createPackService());
  others.emplace_back(qvid::kEsbFactory, qvrt::createEsbMessageFactory());
  // The in-process transports: this node alone on its bus and centre unless
  // more nodes share the process.
  IConfigNode* transport = root->getChildByPath("transport");
  const char* kind = transport != nullptr ? transport->getAttrValue("kind") : nullptr;
  // A missing kind is accepted and means the same as "inprocess".
  if (kind != nullptr && std::string(kind) != "inprocess") {
    error = std::string("unknown transport kind ") + kind;
    return false;
  }
  IConfigNode* appInfo = pubNode != nullptr ? pubNode->getChildByPath("AppInfo") : nullptr;
  const char* appName = appInfo != nullptr ? appInfo->getAttrValue("AppName") : nullptr;
  const char* appId = appInfo != nullptr ? appInfo->getAttrValue("AppID") : nullptr;
  // The bus needs both values to form the node's address: name "cache" and id "1" give "cache#1".
  // If one is missing, no reliable transmit is registered, but the node is still built.
  if (appName != nullptr && appId != nullptr) {
    bus = std::make_shared<qvrt::InProcessBus>();
    IRTransmit* rtransmit = qvrt::createRTransmit(bus, std::string(appName) + "#" + appId);
    if (rtransmit != nullptr) others.emplace_back(qvid::kRTransmit, rtransmit);
  }
  centre = std::make_shared<qvrt::MessageCentre>();
  others.emplace_back(qvid::kCore, qvrt::createCoreService(centre));
  return true;
}

// Registers what build() made, under the ids the plug-in asks for.
void NodeServices::wire(IIoC* ioc) const {
  if (pluginNode != nullptr) ioc->SetObject("plugin", pluginNode);
  if (pubNode != nullptr) ioc->SetObject("pub", pubNode);
  ioc->SetDependService(qvid::kLog, log);
  ioc->SetDependService(qvid::kQVDB, qvdb);
  ioc->SetDependService(qvid::kConfig, configService);
  for (const auto& service : others) ioc->SetDependService(service.first.c_str(), service.second);
}
