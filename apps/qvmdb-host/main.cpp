// qvmdb-host: a host of the service framework. It loads each plug-in named
// in its configuration file, hands over the services of the plug-in's
// dependency list and its configuration nodes, initialises it, sends the
// start event and serves until SIGINT or SIGTERM (or until its console or
// its command list ends); then it sends the stop event, releases the
// plug-ins and exits 0, or 4 when tables are still not loaded. The cache
// plug-in can be operated from the console (--console, --exec) and over
// HTTP (--http); --check tries what a start needs without loading a row.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/qvmdb-host/console/command_console.h"
#include "apps/qvmdb-host/console/console.h"
#include "apps/qvmdb-host/console/console_commands.h"
#include "apps/qvmdb-host/http/http_api.h"
#include "apps/qvmdb-host/http/token_file.h"
#include "apps/qvmdb-host/node_check.h"
#include "apps/qvmdb-host/plugins/plugin_host.h"
#include "apps/qvmdb-host/services/change_capture.h"
#include "apps/qvmdb-host/services/config_paths.h"
#include "apps/qvmdb-host/services/counted_cache.h"
#include "apps/qvmdb-host/services/counted_transport.h"
#include "apps/qvmdb-host/services/host_config.h"
#include "apps/qvmdb-host/services/host_log.h"
#include "apps/qvmdb-host/services/load_progress.h"
#include "apps/qvmdb-host/services/management_client.h"
#include "apps/qvmdb-host/services/node_services.h"
#include "apps/qvmdb-host/services/observed_backend.h"
#include "apps/qvmdb-host/services/stop_signal.h"
#include "host/component_ids.h"
#include "host/packer.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "platform/runtime/transport/nats_link.h"

namespace {

ConsoleBridge g_console;

// The number the plug-in passes is its configured time-out, not a measure
// of progress: the load is shown from the back-end's side instead.
void onProgress(int32 /*value*/) {}

struct Options {
  std::string config;
  std::string workDir;
  bool console = false;
  std::vector<std::string> exec;
  std::string http;
  std::string tokenFile;
  std::string httpCert, httpKey;
  bool httpInsecure = false;
  bool english = false;
  bool check = false;
};

const char kUsage[] =
    "usage: qvmdb-host --config FILE [--workdir DIR] [--console] [--exec COMMANDS]...\n"
    "                  [--http ADDRESS] [--token-file FILE] [--http-cert FILE --http-key FILE]\n"
    "                  [--http-insecure] [--lang en] [--check]\n"
    "  --config FILE      the host configuration: data sources, pub, plug-ins\n"
    "  --workdir DIR      the folder the node works in (its local database file)\n"
    "  --console          read commands on standard input (help lists them)\n"
    "  --exec COMMANDS    run commands (separated by \";\") once loaded; without\n"
    "                     --console or --http the host then stops\n"
    "  --http ADDRESS     serve management over HTTP on PORT or HOST:PORT\n"
    "                     (a bare port listens on 127.0.0.1 only)\n"
    "  --token-file FILE  the HTTP bearer token's file (created, mode 600, when missing)\n"
    "  --http-cert FILE   serve HTTPS with this PEM certificate chain ...\n"
    "  --http-key FILE    ... and this PEM private key; needed beyond loopback\n"
    "  --http-insecure    allow plain HTTP on an address beyond loopback\n"
    "  --lang en          add an English line to each known report text\n"
    "  --check            connect to every data source and message server, describe\n"
    "                     every table, try the HTTP address; load nothing; exit 0 or 1\n";

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) {
        error = option + " needs a value";
        return false;
      }
      target = argv[++i];
      return true;
    };
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (option == "--config") {
      if (!value(options.config)) return false;
    } else if (option == "--workdir") {
      if (!value(options.workDir)) return false;
    } else if (option == "--check" || option == "check") {
      options.check = true;
    } else if (option == "--console") {
      options.console = true;
    } else if (option == "--exec") {
      std::string commands;
      if (!value(commands)) return false;
      options.exec.push_back(commands);
    } else if (option == "--http") {
      if (!value(options.http)) return false;
    } else if (option == "--token-file") {
      if (!value(options.tokenFile)) return false;
    } else if (option == "--http-cert") {
      if (!value(options.httpCert)) return false;
    } else if (option == "--http-key") {
      if (!value(options.httpKey)) return false;
    } else if (option == "--http-insecure") {
      options.httpInsecure = true;
    } else if (option == "--lang") {
      std::string lang;
      if (!value(lang)) return false;
      if (lang != "en" && lang != "zh") {
        error = "--lang takes en or zh";
        return false;
      }
      options.english = lang == "en";
    } else {
      error = "unknown option " + option;
      return false;
    }
  }
  if (options.config.empty()) {
    error = "--config FILE is required";
    return false;
  }
  return true;
}

// Why an initialisation failed, as far as the host can tell.
std::string initFailureReason(IConfigNode* pub) {
  IConfigNode* appInfo = pub != nullptr ? pub->getChildByPath("AppInfo") : nullptr;
  if (appInfo == nullptr) return "the configuration has no <pub><AppInfo .../></pub>";
  for (const char* name : {"AppName", "AppID", "SvrName", "SvrID"}) {
    if (appInfo->getAttrValue(name) == nullptr) {
      return std::string("<AppInfo> lacks the attribute ") + name;
    }
  }
  return "see the plug-in's messages above";
}

std::string nodeName(IConfigNode* pub) {
  IConfigNode* appInfo = pub != nullptr ? pub->getChildByPath("AppInfo") : nullptr;
  auto attr = [&](const char* name) {
    const char* value = appInfo != nullptr ? appInfo->getAttrValue(name) : nullptr;
    return std::string(value != nullptr ? value : "");
  };
  return attr("AppName") + "#" + attr("AppID") + " " + attr("SvrName") + "#" + attr("SvrID");
}

IKnown* serviceById(NodeServices& services, const std::string& id) {
  for (auto& entry : services.others) {
    if (entry.first == id) return entry.second;
  }
  return nullptr;
}

int run(const Options& options) {
  HostConfig config;
  std::string error;
  if (!config.load(options.config, error) || !config.checkBackEndFiles(error)) {
    std::fprintf(stderr, "qvmdb-host: %s\n", error.c_str());
    return 1;
  }
  // Settings that can never work stop the host before anything starts.
  const std::vector<std::string> problems = config.settingProblems();
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "qvmdb-host: %s\n", problem.c_str());
  }
  if (!problems.empty()) return 1;
  auto codec = std::make_unique<TextCodec>(config.dataEncoding);
  if (!codec->valid()) {
    std::fprintf(stderr, "qvmdb-host: the system cannot convert the data encoding %s\n",
                 config.dataEncoding.c_str());
    return 1;
  }

  // The log writes to a descriptor that is open already: its own copy of
  // standard error, taken before the console bridge replaces descriptor 2.
  int logFd = -1;
  bool madeFolder = false;
  if (!config.logFile.empty() && !ensureFolderOf(config.logFile, 0750, madeFolder, error)) {
    std::fprintf(stderr, "qvmdb-host: the log folder: %s\n", error.c_str());
    return 1;
  }
  if (madeFolder)
    std::fprintf(stderr, "qvmdb-host: created the log folder of %s\n", config.logFile.c_str());
  if (!config.logFile.empty()) {
    logFd = ::open(config.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (logFd < 0) {
      std::fprintf(stderr, "qvmdb-host: cannot open the log file %s: %s\n", config.logFile.c_str(),
                   std::strerror(errno));
      return 1;
    }
  } else {
    logFd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  }
  HostLog* log = new HostLog(logFd, true, *codec, options.english);

  NodeServices services;
  services.log = log;  // the services' reference; ours is given back at the end
  log->AddRef();
  if (!services.build(config.path, error)) {
    std::fprintf(stderr, "qvmdb-host: %s\n", error.c_str());
    log->Release();
    return 1;
  }
  ChangeCapture capture;
  if (!capture.configure(services.root, config.folder, error)) {
    std::fprintf(stderr, "qvmdb-host: %s\n", error.c_str());
    log->Release();
    return 1;
  }
  auto* backend = new ObservedBackEnd(services.qvdb);
  services.qvdb = backend;
  services.configService = new FolderConfigService(services.configService, config.folder);
  CountedTransport* transport = nullptr;
  for (auto& entry : services.others) {
    if (entry.first == qvid::kRTransmit && entry.second != nullptr) {
      transport = new CountedTransport(static_cast<IRTransmit*>(entry.second));
      entry.second = transport;
    }
  }
  // Paths of the command line are the starting folder's; the working folder
  // changes next.
  const std::string tokenPath = !options.tokenFile.empty()  ? absolutePath(options.tokenFile)
                                : !config.tokenFile.empty() ? config.tokenFile
                                                            : config.resolve("qvmdb-host.token");
  const std::string address = !options.http.empty() ? options.http : config.httpAddress;
  HttpSecurity security;
  security.certFile =
      !options.httpCert.empty() ? absolutePath(options.httpCert) : config.httpCertFile;
  security.keyFile = !options.httpKey.empty() ? absolutePath(options.httpKey) : config.httpKeyFile;
  security.insecure = options.httpInsecure || config.httpInsecure;
  if (options.check) {
    const bool passed =
        checkNode(config, services, *log, CheckTargets{address, tokenPath, security},
                  [](const std::string& line) { std::printf("%s\n", line.c_str()); });
    log->Release();
    return passed ? 0 : 1;
  }
  if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) {
    std::fprintf(stderr, "qvmdb-host: cannot enter the working folder %s: %s\n",
                 options.workDir.c_str(), std::strerror(errno));
    log->Release();
    return 1;
  }

  // The HTTP side is bound before any table loads: an address in use or a
  // token file others may read is told at once, not after the load.
  std::unique_ptr<HttpApi> http;
  bool tokenCreated = false;
  if (!address.empty()) {
    std::string token;
    bool madeTokenFolder = false;
    if (!ensureFolderOf(tokenPath, 0700, madeTokenFolder, error) ||
        !loadOrCreateToken(tokenPath, token, tokenCreated, error)) {
      std::fprintf(stderr, "qvmdb-host: %s\n", error.c_str());
      log->Release();
      return 1;
    }
    http = std::make_unique<HttpApi>(token, options.english, nodeName(config.pub));
    if (!http->bind(address, security, error)) {
      std::fprintf(stderr, "qvmdb-host: %s\n", error.c_str());
      http.reset();
      log->Release();
      return 1;
    }
  }

  const bool terminal = ::isatty(1) != 0;
  g_console.start();
  log->beforeEntry([] { g_console.drain(); });
  auto say = [](const std::string& line) { g_console.say(line); };
  g_console.say("qvmdb-host: configuration " + config.path);
  if (services.nats != nullptr) {
    std::string why;
    if (services.nats->connection(&why) == nullptr) {
      g_console.warn("qvmdb-host: warning: the NATS servers " + services.nats->serverList() +
                     " cannot be reached now (" + why +
                     "); notices wait for the link, which keeps trying");
    }
  }

  // A stop ends every back-end statement at once: a load, a command or a
  // refresh held up by a slow back-end would otherwise keep the main thread
  // (or the worker that the stop event waits for) until its time-out.
  std::thread stopWatch([&services] {
    stop_signal::wait(-1);
    if (services.backEnd != nullptr) services.backEnd->interruptStatements();
  });

  PluginHost host;
  host.offer(qvid::kLog, log);
  host.offer(qvid::kQVDB, services.qvdb);
  host.offer(qvid::kConfig, services.configService);
  for (auto& entry : services.others) host.offer(entry.first, entry.second);

  std::unique_ptr<CountedCache> cache;
  std::unique_ptr<ManagementClient> management;
  int status = 0;
  for (const PluginEntry& entry : config.plugins) {
    LoadedPlugin* plugin = host.load(entry, config.pub, error);
    if (plugin == nullptr) {
      g_console.warn("qvmdb-host: " + error);
      status = 1;
      break;
    }
    g_console.say("plug-in " + plugin->componentId + " version " + std::to_string(plugin->version) +
                  ", built " + plugin->buildTime + " (" + plugin->library + ")");
    std::string needs;
    for (const std::string& id : plugin->dependencies) needs += (needs.empty() ? "" : ", ") + id;
    g_console.say("  services handed over: " + (needs.empty() ? std::string("none") : needs));

    LoadProgress progress(
        say, [](const std::string& text) { g_console.write(text); }, terminal);
    if (plugin->cache != nullptr) {
      std::vector<std::string> froms;
      for (const HostConfig::CachedTable& table : config.cachedTables()) {
        froms.push_back(table.from);
      }
      progress.onlyTables(std::move(froms));
      g_console.say("loading the cached tables:");
      backend->watch(&progress);
      progress.begin();
    }
    const int32 result = host.init(*plugin, &onProgress);
    progress.finish();
    backend->watch(nullptr);
    if (result != 0) {
      g_console.warn("qvmdb-host: the initialisation of " + plugin->componentId + " failed (" +
                     std::to_string(result) + "): " + initFailureReason(config.pub));
      status = 1;
      break;
    }
    if (plugin->cache != nullptr && cache == nullptr) {
      cache = std::make_unique<CountedCache>(plugin->cache, &log->tables());
      management = std::make_unique<ManagementClient>(
          plugin->manager, static_cast<IPackService*>(serviceById(services, qvid::kPackSvr)));
      const ManagementReply tableList = management->call(1);
      g_console.write(loadSummary(tableList, progress, *codec, options.english));
      log->tables().startUpLoad(tableList, progress);
      host.offer(plugin->componentId, cache.get());
    } else {
      host.offer(plugin->componentId, static_cast<IKnown*>(plugin->component));
    }
  }

  bool commandsFailed = false;
  if (status == 0 && stop_signal::received() == 0) {
    host.start(&onProgress);
    // After the start: the plug-ins subscribe before the first notice.
    if (!capture.start(serviceById(services, qvid::kCore),
                       static_cast<IPackService*>(serviceById(services, qvid::kPackSvr)), log,
                       error)) {
      g_console.warn("qvmdb-host: " + error);
    } else if (!capture.empty()) {
      g_console.say(
          "change capture: reading the PostgreSQL sources' changes when this node holds the right");
    }
    CommandContext context;
    context.management = management.get();
    context.cache = cache.get();
    context.backend = backend;
    context.codec = codec.get();
    context.log = log;
    context.english = options.english;
    const NodeFigures figures{management.get(), cache.get(), log,           transport, backend,
                              codec.get(),      &host,       services.nats, &capture};
    if (management != nullptr) context.figures = &figures;

    if (http != nullptr && management != nullptr) {
      http->serve(figures);
      g_console.say("http: serving on " + http->url() + " (bearer token in " + tokenPath +
                    (tokenCreated ? ", created now" : "") + ")");
      if (!http->warning().empty()) g_console.warn(http->warning());
    } else if (http != nullptr) {
      g_console.warn("qvmdb-host: no cache plug-in to serve over HTTP");
      http.reset();
    }

    if (status == 0 && management != nullptr) {
      for (const std::string& text : options.exec) {
        for (const std::string& command : splitCommands(text)) {
          if (stop_signal::received() != 0) break;
          if (command[0] == '#') {
            g_console.write(command + "\n");
            continue;
          }
          g_console.write("qvmdb> " + command + "\n");
          CommandOutcome outcome = runCommand(context, command);
          g_console.write(outcome.text);
          if (!outcome.ok) commandsFailed = true;
          if (outcome.quit) stop_signal::request();
        }
      }
    }
    if (status == 0 && stop_signal::received() == 0) {
      if (options.console && management != nullptr) {
        g_console.say("console: type help for the commands, quit or Ctrl-D to stop");
        runConsole(context, g_console.outFd(),
                   [](const std::string& text) { g_console.write(text); });
      } else if (options.exec.empty() || http != nullptr) {
        g_console.say("serving; SIGINT or SIGTERM stops the node");
        while (stop_signal::received() == 0) stop_signal::wait(-1);
      }
    }
  }

  // Tables that are still not usable at the end make the exit tell so.
  std::size_t failedTables = 0;
  if (status == 0 && management != nullptr) failedTables = unusableTables(management->call(1));

  const int signal = stop_signal::received();
  // Also when the commands simply ended: the watch stops the back-end first.
  stop_signal::request();
  stopWatch.join();
  if (signal > 0)
    g_console.say(std::string("stopping on ") + (signal == 15  ? "SIGTERM"
                                                 : signal == 2 ? "SIGINT"
                                                               : "a signal"));
  if (http != nullptr) http->stop();
  capture.stop();
  host.stop(&onProgress);
  if (management != nullptr) {
    // The worker's own status tells that the stop event reached it.
    ManagementReply worker = management->call(7);
    if (!worker.columns.empty() && worker.columns[0] == "status" && worker.rows.size() == 1) {
      DecodedText text = codec->decode(worker.rows[0][0].c_str());
      g_console.say("sync worker after the stop event: " + text.text +
                    (text.english.empty() ? "" : " (" + text.english + ")"));
    }
  }
  host.release();
  g_console.say(status != 0 ? "stopped after an error"
                : failedTables > 0
                    ? "stopped; " + std::to_string(failedTables) +
                          (failedTables == 1 ? " table was" : " tables were") + " not loaded"
                    : "stopped");
  g_console.stop();
  http.reset();
  log->Release();
  if (status != 0) return status;
  if (commandsFailed) return 3;
  return failedTables > 0 ? 4 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "qvmdb-host: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  stop_signal::install();
  return run(options);
}
