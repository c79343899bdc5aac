// The node's figures in the Prometheus text format: its tables (rows,
// usable or not), the queries answered locally and from the back-end, the
// writes, the refreshes, the notices sent and received and the log entries.
// Each figure is the host's view: the answers that went through it, the
// refreshes the plug-in reported, the notices its transport carried (or, in
// message-centre mode, the worker's own counts).
#ifndef QVMDB_APPS_QVMDB_HOST_NODE_FIGURES_H_
#define QVMDB_APPS_QVMDB_HOST_NODE_FIGURES_H_

#include <string>

#include "apps/qvmdb-host/counted_cache.h"
#include "apps/qvmdb-host/counted_transport.h"
#include "apps/qvmdb-host/host_log.h"
#include "apps/qvmdb-host/management_client.h"
#include "apps/qvmdb-host/observed_backend.h"
#include "apps/qvmdb-host/text_codec.h"

struct NodeFigures {
  ManagementClient* management = nullptr;
  CountedCache* cache = nullptr;
  HostLog* log = nullptr;
  CountedTransport* transport = nullptr;  // NULL without reliable transmit
  ObservedBackEnd* backend = nullptr;
  const TextCodec* codec = nullptr;
};

std::string prometheusText(const NodeFigures& figures);

#endif  // QVMDB_APPS_QVMDB_HOST_NODE_FIGURES_H_
