#include "apps/qvmdb-host/services/transport_selection.h"

#include "platform/runtime/transport/message_centre.h"
#include "platform/runtime/transport/nats_link.h"
#include "platform/runtime/transport/nats_message_centre.h"
#include "platform/runtime/transport/nats_rtransmit.h"
#include "platform/runtime/transport/nats_settings.h"
#include "platform/runtime/transport/rtransmit_bus.h"

bool chooseTransports(IConfigNode* transport, const std::string& baseDir,
                      const std::string& nodeKey, ILogService* log, NodeTransports* made,
                      std::string* error) {
  const char* value = transport != nullptr ? transport->getAttrValue("kind") : nullptr;
  std::string kind = value != nullptr ? value : "inprocess";
  if (kind == "inprocess") {
    // This node alone on its bus and centre unless more nodes share the
    // process.
    made->bus = std::make_shared<qvrt::InProcessBus>();
    if (!nodeKey.empty()) made->rtransmit = qvrt::createRTransmit(made->bus, nodeKey);
    made->centre = std::make_shared<qvrt::MessageCentre>();
    made->core = qvrt::createCoreService(made->centre);
    return true;
  }
  if (kind == "nats") {
    qvrt::NatsSettings settings;
    if (!qvrt::readNatsSettings(transport, baseDir, &settings, error)) return false;
    if (settings.name.empty()) settings.name = nodeKey;
    // The first connection is made when a service first needs it, so a
    // server that is down at start does not hold up the host.
    auto link = std::make_shared<qvrt::NatsLink>(std::move(settings), log);
    if (!nodeKey.empty()) made->rtransmit = qvrt::createNatsRTransmit(link, nodeKey, log);
    made->core = qvrt::createNatsCoreService(link);
    made->nats = link;
    return true;
  }
  *error = "unknown transport kind " + kind + " (inprocess or nats)";
  return false;
}
