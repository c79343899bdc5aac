// The node's figures in the Prometheus text format: its tables (rows,
// usable or not, hits and misses, failures, load and refresh durations, the
// last success), the queries answered locally and from the back-end, the
// writes, the refreshes, the notices sent, received and not sent, the NATS
// link, the change capture's reader, the log entries, the build and the
// start time.
// Each figure is the host's view: the answers that went through it, the
// refreshes the plug-in reported, the notices its transport carried (or, in
// message-centre mode, the worker's own counts).
#ifndef QVMDB_APPS_QVMDB_HOST_NODE_FIGURES_H_
#define QVMDB_APPS_QVMDB_HOST_NODE_FIGURES_H_

#include <memory>
#include <string>

#include "apps/qvmdb-host/plugins/plugin_host.h"
#include "apps/qvmdb-host/services/change_capture.h"
#include "apps/qvmdb-host/services/counted_cache.h"
#include "apps/qvmdb-host/services/counted_transport.h"
#include "apps/qvmdb-host/services/host_log.h"
#include "apps/qvmdb-host/services/management_client.h"
#include "apps/qvmdb-host/services/observed_backend.h"
#include "apps/qvmdb-host/text/text_codec.h"

namespace qvrt {
class NatsLink;
}  // namespace qvrt

struct NodeFigures {
  ManagementClient* management = nullptr;
  CountedCache* cache = nullptr;
  HostLog* log = nullptr;
  CountedTransport* transport = nullptr;  // NULL without reliable transmit
  ObservedBackEnd* backend = nullptr;
  const TextCodec* codec = nullptr;
  const PluginHost* plugins = nullptr;     // for the build's labels; may be NULL
  std::shared_ptr<qvrt::NatsLink> nats;    // NULL unless the transport is NATS
  const ChangeCapture* capture = nullptr;  // NULL or empty without change capture
};

std::string prometheusText(const NodeFigures& figures);

// How the node's notices travel: the NATS link, when there is one, and the
// notices sent, received and not sent (refused, or lost by the message
// centre's worker), with those held in the outbox for a server.
struct LinkFigures {
  bool nats = false;  // the rest of the link's fields mean something only then
  bool connected = false;
  std::string servers;
  std::string lastError;  // of the last failed attempt; "" when none
  unsigned long long reconnections = 0;
  unsigned long long sent = 0, received = 0, failed = 0;
  int outbox = 0;  // notices held until a server takes them
};
LinkFigures linkFigures(const NodeFigures& figures);
// The same as lines for a person: "link: ..." and "notices: ...".
std::string linkText(const LinkFigures& link);

#endif  // QVMDB_APPS_QVMDB_HOST_NODE_FIGURES_H_
