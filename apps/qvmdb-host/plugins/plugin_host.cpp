/*
 * Turns configured plug-in entries into running plug-ins. load() opens the library, checks its
 * information record and dependencies, creates its main object and hands it its nodes and
 * services; only a fully wired plug-in joins m_plugins. start() walks that list forwards, while
 * stop() and release() walk it backwards, so a later plug-in goes before the earlier ones.
 * Services must be offered before the load that needs them.
 */
#include "apps/qvmdb-host/plugins/plugin_host.h"
#include "host/component_ids.h"

#include <cstring>

PluginHost::~PluginHost() { release(); }

void PluginHost::offer(const std::string& id, IKnown* service) { m_services[id] = service; }

// On every early return the unique_ptr destroys the half-built plug-in and closes its library. The
// pointer returned on success stays valid until release(), because a growing m_plugins moves the
// owning pointers and not the plug-ins.
LoadedPlugin* PluginHost::load(const PluginEntry& entry, IConfigNode* pub, std::string& error) {
  auto plugin = std::make_unique<LoadedPlugin>();
  plugin->library = entry.library;
  plugin->code = std::make_unique<PluginLibrary>();
  if (!plugin->code->open(entry.library, entry.stem)) {
    error = "cannot load the plug-in " + entry.library + ": " + plugin->code->error();
    if (!entry.searched.empty()) {
      error += " (looked for ";
      for (const std::string& place : entry.searched) error += place + ", ";
      error += "then in the system's library path)";
    }
    return nullptr;
  }
  PluginInfo info{};
  if (plugin->code->info(0, &info) != 1 || info.szComponentId == nullptr ||
      info.szComponentId[0] == '\0') {
    error = entry.library + ": its information record gives no component identifier";
    return nullptr;
  }
  if (info.lpInit != plugin->code->init || info.lpInstance != plugin->code->instance ||
      info.lpDepend != plugin->code->depend) {
    error = entry.library + ": its information record names other entry points than its exports";
    return nullptr;
  }
  plugin->componentId = info.szComponentId;
  plugin->version = info.iVersion;
  plugin->buildTime = info.szBuildTime != nullptr ? info.szBuildTime : "";
  const char* list = plugin->code->depend(nullptr);
  // The list is a run of strings closed by an empty one: "A\0BC\0\0" gives "A", then "BC". A null
  // list means no dependencies.
  for (const char* id = list; id != nullptr && *id != '\0'; id += std::strlen(id) + 1) {
    plugin->dependencies.emplace_back(id);
  }
  // Checked before the instance exists, so a missing service leaves no object to release.
  for (const std::string& id : plugin->dependencies) {
    auto found = m_services.find(id);
    if (found == m_services.end() || found->second == nullptr) {
      error = "the plug-in " + plugin->componentId + " (" + entry.library +
              ") needs the service \"" + id + "\", which this host does not provide";
      if (id == qvid::kRTransmit) error += " (it needs <pub><AppInfo AppName=... AppID=...>)";
      return nullptr;
    }
  }

  plugin->instance = plugin->code->instance();
  if (plugin->instance == nullptr) {
    error = plugin->componentId + ": its instance factory gave no object";
    return nullptr;
  }
  void* object = nullptr;
  if (plugin->instance->QueryInterface(plugin->componentId.c_str(), &object) != 1 ||
      object == nullptr) {
    object = plugin->instance;
  }
  plugin->component = object;
  // Cleared before each query, so a null pointer afterwards shows that the interface was not
  // given.
  object = nullptr;
  plugin->instance->QueryInterface(qvid::kIoC, &object);
  auto* ioc = static_cast<IIoC*>(object);
  object = nullptr;
  if (plugin->instance->QueryInterface(qvid::kManager, &object) == 1) {
    plugin->manager = static_cast<IManager*>(object);
  }
  if (plugin->componentId == qvid::kMdb) {
    plugin->cache = static_cast<IMdbService*>(plugin->component);
  }
  if (ioc == nullptr) {
    // LoadedPlugin does not release its instance itself, so this must happen before the return
    // closes the library.
    plugin->instance->Release();
    error = plugin->componentId + ": it offers no IoC object to hand its services to";
    return nullptr;
  }
  if (entry.node != nullptr) ioc->SetObject("plugin", entry.node);
  if (pub != nullptr) ioc->SetObject("pub", pub);
  for (const std::string& id : plugin->dependencies) {
    ioc->SetDependService(id.c_str(), m_services[id]);
  }
  m_plugins.push_back(std::move(plugin));
  return m_plugins.back().get();
}

int32 PluginHost::init(LoadedPlugin& plugin, ProgressCallback callback) {
  return plugin.code->init(static_cast<IMdbService*>(plugin.component), callback);
}

void PluginHost::start(ProgressCallback callback) {
  for (auto& plugin : m_plugins) {
    // Skipping started plug-ins lets start() run again after further loads and reach only the new
    // ones.
    if (plugin->manager == nullptr || plugin->started) continue;
    plugin->manager->OnEvent(1, 0, 0, callback);
    plugin->started = true;
  }
}

void PluginHost::stop(ProgressCallback callback) {
  for (auto it = m_plugins.rbegin(); it != m_plugins.rend(); ++it) {
    if (!(*it)->started) continue;
    (*it)->manager->OnEvent(2, 0, 0, callback);
    (*it)->started = false;
  }
}

void PluginHost::release() {
  // The instance goes before pop_back(), whose destructor closes the library holding its code. No
  // stop event is sent here, so stop() belongs before this call.
  while (!m_plugins.empty()) {
    LoadedPlugin& plugin = *m_plugins.back();
    if (plugin.instance != nullptr) plugin.instance->Release();
    plugin.instance = nullptr;
    m_plugins.pop_back();  // unloads the library
  }
}
