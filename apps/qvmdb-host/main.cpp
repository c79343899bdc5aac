// qvmdb-host: a minimal host. Loads the cache plug-in by its entry points,
// hands it the runtime's services and the "plugin" and "pub" nodes of the
// host configuration, initialises it, sends the start event, queries every
// configured table and runs the configured demonstration write through the
// cache, then stops and releases the plug-in.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "apps/qvmdb-host/console.h"
#include "apps/qvmdb-host/node_services.h"
#include "apps/qvmdb-host/plugin_loader.h"
#include "host/component_ids.h"
#include "platform/runtime/log/file_log.h"

namespace {

ConsoleBridge g_console;

void showProgress(int32 value) { g_console.say("  progress: " + std::to_string(value)); }

void usage() {
  std::fprintf(stderr,
               "usage: qvmdb-host --plugin LIB --config HOST.xml [--workdir DIR]\n"
               "  LIB      the cache plug-in library (libqvmdb.so)\n"
               "  HOST.xml the host configuration (services, pub, plugin nodes)\n"
               "  DIR      folder for the node's local files\n");
}

void printInfo(const PluginLibrary& library) {
  PluginInfo info{};
  if (library.info(0, &info) != 1) {
    g_console.warn("GetMDBInfo(0) gave no record");
    return;
  }
  g_console.say(std::string("component: ") + info.szComponentId);
  g_console.say("version:   " + std::to_string(info.iVersion));
  g_console.say(std::string("built:     ") + info.szBuildTime);
  g_console.say("depends on:");
  for (const char* entry = library.depend(nullptr); *entry != '\0';
       entry += std::strlen(entry) + 1) {
    g_console.say(std::string("  ") + entry);
  }
}

// Queries every configured table through the cache service and tells where
// the answer came from.
void queryTables(IMdbService* cache, IConfigNode* pluginNode) {
  IConfigNode* tables = pluginNode != nullptr ? pluginNode->getChildByPath("args/qvmdb") : nullptr;
  for (IConfigNode* table = tables != nullptr ? tables->getFirstChild() : nullptr;
       table != nullptr; table = table->getNextSibling()) {
    const char* name = table->getAttrValue("name");
    if (name == nullptr) continue;
    int32 session = cache->getUpdateSession();
    if (session < 0) {
      g_console.warn("no local session");
      return;
    }
    IR4ResultSet* set = cache->Query(session, name, "*", nullptr);
    if (set == nullptr) {
      g_console.say(std::string("table ") + name + ": no answer");
    } else {
      long rows = 0;
      for (; set->isEndOfSet() == 0; set->nextRow()) ++rows;
      bool backEnd = static_cast<IResultSetEx*>(set)->isBackEndSet() != 0;
      set->Release();
      g_console.say(std::string("table ") + name + ": " + std::to_string(rows) + " rows from the " +
                    (backEnd ? "back-end" : "local copy"));
    }
    cache->closeUpdateSession(session);
  }
}

// Asks a partially cached table for one key twice: the first answer is
// fetched from the back-end and kept, the second comes from the local copy.
void runDemoKeyQueries(IMdbService* cache, IConfigNode* root) {
  IConfigNode* demo = root->getChildByPath("demo/key");
  if (demo == nullptr) return;
  const char* table = demo->getAttrValue("table");
  const char* where = demo->getAttrValue("where");
  int32 session = cache->getUpdateSession();
  if (session < 0) return;
  for (int round = 1; round <= 2; ++round) {
    IR4ResultSet* set = cache->QueryByKey(session, table, "*", where != nullptr ? where : "");
    long rows = 0;
    bool backEnd = false;
    if (set != nullptr) {
      for (; set->isEndOfSet() == 0; set->nextRow()) ++rows;
      backEnd = static_cast<IResultSetEx*>(set)->isBackEndSet() != 0;
      set->Release();
    }
    g_console.say(std::string("key query ") + (table ? table : "?") + " where " +
                  (where ? where : "") + ": " + std::to_string(rows) + " rows from the " +
                  (set == nullptr ? "nowhere" : backEnd ? "back-end" : "local copy"));
  }
  cache->closeUpdateSession(session);
}

void runDemoWrite(IMdbService* cache, IConfigNode* root) {
  IConfigNode* demo = root->getChildByPath("demo/update");
  if (demo == nullptr) return;
  const char* table = demo->getAttrValue("table");
  const char* set = demo->getAttrValue("set");
  const char* where = demo->getAttrValue("where");
  int32 result = cache->Update(table, set, where);
  g_console.say(std::string("update ") + (table ? table : "?") + " set " + (set ? set : "?") +
                " where " + (where ? where : "") + ": result " + std::to_string(result));
}

}  // namespace

int main(int argc, char** argv) {
  std::string pluginPath, configPath, workDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--plugin") {
      pluginPath = argv[i + 1];
    } else if (option == "--config") {
      configPath = argv[i + 1];
    } else if (option == "--workdir") {
      workDir = argv[i + 1];
    } else {
      usage();
      return 2;
    }
  }
  if (pluginPath.empty() || configPath.empty()) {
    usage();
    return 2;
  }

  NodeServices services;
  std::string error;
  if (!services.build(configPath, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
    std::fprintf(stderr, "cannot enter %s\n", workDir.c_str());
    return 1;
  }

  PluginLibrary library;
  if (!library.open(pluginPath)) {
    std::fprintf(stderr, "%s\n", library.error().c_str());
    return 1;
  }
  g_console.start();
  printInfo(library);

  IKnown* instance = library.instance();
  if (instance == nullptr) {
    g_console.warn("GetMDBInstance gave no object");
    return 1;
  }
  void* object = nullptr;
  instance->QueryInterface(qvid::kIoC, &object);
  auto* ioc = static_cast<IIoC*>(object);
  object = nullptr;
  instance->QueryInterface(qvid::kManager, &object);
  auto* manager = static_cast<IManager*>(object);
  object = nullptr;
  instance->QueryInterface(qvid::kMdb, &object);
  auto* cache = static_cast<IMdbService*>(object);
  if (ioc == nullptr || manager == nullptr || cache == nullptr) {
    g_console.warn("the plug-in lacks one of its interfaces");
    instance->Release();
    return 1;
  }
  services.wire(ioc);

  g_console.say("MDBInit:");
  int32 initResult = library.init(cache, &showProgress);
  g_console.say("MDBInit result: " + std::to_string(initResult));
  manager->OnEvent(1, 0, 0, &showProgress);

  queryTables(cache, services.pluginNode);
  runDemoKeyQueries(cache, services.root);
  runDemoWrite(cache, services.root);
  queryTables(cache, services.pluginNode);

  manager->OnEvent(2, 0, 0, &showProgress);
  instance->Release();
  g_console.stop();
  return initResult == 0 ? 0 : 1;
}
