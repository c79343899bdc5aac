// The node's two transports (reliable transmit and message centre), chosen by
// the host configuration's <transport kind="..."> element: "inprocess" (the
// default, also without the element) connects the nodes of this process;
// "nats" connects the node to NATS servers, with the element's settings
// (docs/runtime.md, "NATS transports"). Both services of a NATS node share
// one connection.
#ifndef QVMDB_APPS_QVMDB_HOST_TRANSPORT_SELECTION_H_
#define QVMDB_APPS_QVMDB_HOST_TRANSPORT_SELECTION_H_

#include <memory>
#include <string>

#include "host/config_node.h"
#include "host/log_service.h"
#include "host/rtransmit.h"

namespace qvrt {
class InProcessBus;
class MessageCentre;
class NatsLink;
}  // namespace qvrt

struct NodeTransports {
  // The in-process bus and centre, for more nodes of this process.
  std::shared_ptr<qvrt::InProcessBus> bus;
  std::shared_ptr<qvrt::MessageCentre> centre;
  // "rtransmit": NULL when the node has no key. Owned (one reference).
  IRTransmit* rtransmit = nullptr;
  // "com.marovek.tulda.r4core". Owned (one reference).
  IKnown* core = nullptr;
  // The NATS connection both services share; NULL for other kinds.
  std::shared_ptr<qvrt::NatsLink> nats;
};

// Makes the transports of the node whose key is `nodeKey` ("" when the host
// configuration names none). Relative paths are taken from `baseDir`; `log`
// (borrowed) receives the transports' entries. False with the reason in
// `error`, and nothing made, when the kind is unknown or its settings are
// unusable.
bool chooseTransports(IConfigNode* transport, const std::string& baseDir,
                      const std::string& nodeKey, ILogService* log, NodeTransports* made,
                      std::string* error);

#endif  // QVMDB_APPS_QVMDB_HOST_TRANSPORT_SELECTION_H_
