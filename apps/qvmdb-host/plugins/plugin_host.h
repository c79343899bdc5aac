// The host framework's side of its plug-ins: each is loaded by its library
// path and entry-point stem, its information record is checked, its main
// object is created, and every service of its dependency list is handed
// over by identifier, together with its "plugin" node and the "pub" node.
// Services are offered by the host before loading, and each loaded plug-in
// offers its own component to the plug-ins after it.
#ifndef QVMDB_APPS_QVMDB_HOST_PLUGIN_HOST_H_
#define QVMDB_APPS_QVMDB_HOST_PLUGIN_HOST_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/qvmdb-host/plugins/plugin_loader.h"
#include "apps/qvmdb-host/services/host_config.h"
#include "host/plugin_api.h"

struct LoadedPlugin {
  std::string library;
  std::string componentId;
  int32 version = 0;
  std::string buildTime;
  std::vector<std::string> dependencies;
  std::unique_ptr<PluginLibrary> code;
  IKnown* instance = nullptr;
  void* component = nullptr;     // the instance as its own component's interface
  IManager* manager = nullptr;   // NULL when it offers none
  IMdbService* cache = nullptr;  // the cache service, NULL for other plug-ins
  bool started = false;
};

class PluginHost {
 public:
  PluginHost() = default;
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;
  // Releases every plug-in still held, the last loaded first.
  ~PluginHost();

  // Offers `service` (borrowed) under `id` to the plug-ins loaded later.
  void offer(const std::string& id, IKnown* service);

  // Loads one plug-in and wires it. NULL with a reason in `error`: missing
  // library or entry point, a wrong information record, no main object or
  // IoC object, a dependency this host does not offer.
  LoadedPlugin* load(const PluginEntry& entry, IConfigNode* pub, std::string& error);
  // Runs the plug-in's initialisation; its result (0 for success).
  int32 init(LoadedPlugin& plugin, ProgressCallback callback);
  // Sends the start event to every plug-in, in load order.
  void start(ProgressCallback callback);
  // Sends the stop event to the started plug-ins, the last loaded first.
  void stop(ProgressCallback callback);
  // Releases every plug-in, the last loaded first.
  void release();

  const std::vector<std::unique_ptr<LoadedPlugin>>& plugins() const { return m_plugins; }

 private:
  std::map<std::string, IKnown*> m_services;
  std::vector<std::unique_ptr<LoadedPlugin>> m_plugins;
};

#endif  // QVMDB_APPS_QVMDB_HOST_PLUGIN_HOST_H_
