// The runtime services of one node, made from the host's XML configuration,
// and the hand-over of them to a plug-in through its IIoC object.
#ifndef QVMDB_APPS_QVMDB_HOST_NODE_SERVICES_H_
#define QVMDB_APPS_QVMDB_HOST_NODE_SERVICES_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/config_node.h"
#include "host/log_service.h"
#include "host/plugin_api.h"
#include "host/qvdb.h"

namespace qvrt {
class InProcessBus;
class MessageCentre;
class NatsLink;
class QVDBService;
}  // namespace qvrt

struct NodeServices {
  NodeServices() = default;
  NodeServices(const NodeServices&) = delete;
  NodeServices& operator=(const NodeServices&) = delete;
  // Releases every service and the configuration.
  ~NodeServices();

  // Reads `configPath`: <log file=.../>, <datasources>, <pub>, <plugin>.
  // Relative paths are taken from the configuration file's folder. A log
  // set before the call is kept (the services take one reference on it).
  // False with a reason in `error` when the file cannot be read.
  bool build(const std::string& configPath, std::string& error);

  // Hands the "plugin" and "pub" nodes and every service to `ioc`.
  void wire(IIoC* ioc) const;

  IConfigNode* root = nullptr;
  IConfigNode* pluginNode = nullptr;
  IConfigNode* pubNode = nullptr;
  ILogService* log = nullptr;
  IQVDBService* qvdb = nullptr;
  // The runtime's back-end service behind `qvdb` (which a caller may wrap),
  // for the stop path: NULL without a <datasources> element.
  qvrt::QVDBService* backEnd = nullptr;
  IConfigService* configService = nullptr;
  std::shared_ptr<qvrt::InProcessBus> bus;
  std::shared_ptr<qvrt::MessageCentre> centre;
  std::shared_ptr<qvrt::NatsLink> nats;  // NULL unless the transport is NATS
  // Further services by component identifier, for wiring.
  std::vector<std::pair<std::string, IKnown*>> others;
};

#endif  // QVMDB_APPS_QVMDB_HOST_NODE_SERVICES_H_
