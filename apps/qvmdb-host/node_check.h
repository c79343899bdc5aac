// `qvmdb-host --check`: everything a start would need, tried without loading
// a row. The configuration has been read and its settings found usable by
// the caller; this connects to every data source and to the message servers,
// describes every cached table from its back-end statement (the columns a
// load would make), tries the HTTP address, the token file and each
// plug-in's library, and reports each as one line.
#ifndef QVMDB_APPS_QVMDB_HOST_NODE_CHECK_H_
#define QVMDB_APPS_QVMDB_HOST_NODE_CHECK_H_

#include <functional>
#include <string>

#include "apps/qvmdb-host/http/http_api.h"
#include "apps/qvmdb-host/services/host_config.h"
#include "apps/qvmdb-host/services/host_log.h"
#include "apps/qvmdb-host/services/node_services.h"

struct CheckTargets {
  std::string httpAddress;  // "" when the node would not serve HTTP
  std::string tokenPath;
  HttpSecurity httpSecurity;
};

// Writes one line per item through `say`; true when every item can work.
bool checkNode(const HostConfig& config, NodeServices& services, const HostLog& log,
               const CheckTargets& targets, const std::function<void(const std::string&)>& say);

#endif  // QVMDB_APPS_QVMDB_HOST_NODE_CHECK_H_
