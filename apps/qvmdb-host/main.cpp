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

// At namespace scope, so the lambdas below can write through it without capturing anything. Until
// run() starts it, errors go straight to standard error.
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
  // Names the first attribute missing in this order. An attribute that is present but empty
  // passes.
  for (const char* name : {"AppName", "AppID", "SvrName", "SvrID"}) {
    if (appInfo->getAttrValue(name) == nullptr) {
      return std::string("<AppInfo> lacks the attribute ") + name;
    }
  }
  return "see the plug-in's messages above";
}

// Builds the node's display name, such as "App#1 Svr#2". A missing attribute counts as empty, so
// without <AppInfo> the result is "# #".
std::string nodeName(IConfigNode* pub) {
  IConfigNode* appInfo = pub != nullptr ? pub->getChildByPath("AppInfo") : nullptr;
  auto attr = [&](const char* name) {
    const char* value = appInfo != nullptr ? appInfo->getAttrValue(name) : nullptr;
    return std::string(value != nullptr ? value : "");
  };
  return attr("AppName") + "#" + attr("AppID") + " " + attr("SvrName") + "#" + attr("SvrID");
}

// Looks through `others` alone; the log, the back-end and the configuration service are separate
// members and are not found here. The NULL for an unknown id may be passed on to ManagementClient,
// which then answers each call with a problem text.
IKnown* serviceById(NodeServices& services, const std::string& id) {
  for (auto& entry : services.others) {
    if (entry.first == id) return entry.second;
  }
  return nullptr;
}

// Everything one run of the host holds, in the order it is made, so that it
// goes in the reverse order: the plug-ins before the services they borrow.
struct HostRun {
  explicit HostRun(const Options& given) : options(given) {}
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;
  // The HTTP side goes before the log it writes to; our reference on the log
  // last, the services' own with the services.
  ~HostRun() {
    http.reset();
    if (log != nullptr) log->Release();
  }

  const Options& options;
  std::string error;
  HostConfig config;
  std::unique_ptr<TextCodec> codec;
  HostLog* log = nullptr;
  NodeServices services;
  ChangeCapture capture;
  ObservedBackEnd* backend = nullptr;     // owned by the services
  CountedTransport* transport = nullptr;  // owned by the services; NULL without one
  // Where the HTTP side listens and keeps its token; an empty address: none.
  std::string tokenPath;
  std::string address;
  HttpSecurity security;
  std::unique_ptr<HttpApi> http;
  bool tokenCreated = false;
  PluginHost host;
  std::unique_ptr<CountedCache> cache;
  std::unique_ptr<ManagementClient> management;
};

// Says what stops the host before anything starts; false.
bool refuse(const std::string& what) {
  std::fprintf(stderr, "qvmdb-host: %s\n", what.c_str());
  return false;
}

// The configuration file, with every setting that can never work refused
// before anything starts, and the converter of its data encoding.
bool readConfiguration(HostRun& run) {
  HostConfig& config = run.config;
  if (!config.load(run.options.config, run.error) || !config.checkBackEndFiles(run.error)) {
    return refuse(run.error);
  }
  const std::vector<std::string> problems = config.settingProblems();
  for (const std::string& problem : problems) refuse(problem);
  if (!problems.empty()) return false;
  run.codec = std::make_unique<TextCodec>(config.dataEncoding);
  if (!run.codec->valid()) {
    return refuse("the system cannot convert the data encoding " + config.dataEncoding);
  }
  return true;
}

// The log writes to a descriptor that is open already: the configured file,
// or its own copy of standard error, taken before the console bridge
// replaces descriptor 2.
bool openLog(HostRun& run) {
  const std::string& file = run.config.logFile;
  int logFd = -1;
  bool madeFolder = false;
  if (!file.empty() && !ensureFolderOf(file, 0750, madeFolder, run.error)) {
    return refuse("the log folder: " + run.error);
  }
  if (madeFolder) std::fprintf(stderr, "qvmdb-host: created the log folder of %s\n", file.c_str());
  if (!file.empty()) {
    logFd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (logFd < 0) {
      return refuse("cannot open the log file " + file + ": " + std::strerror(errno));
    }
  } else {
    logFd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  }
  run.log = new HostLog(logFd, true, *run.codec, run.options.english);
  return true;
}

// The runtime's services, seen by the plug-ins through the host's counting
// wrappers, and the change capture's settings.
bool buildServices(HostRun& run) {
  NodeServices& services = run.services;
  services.log = run.log;  // the services' own reference
  run.log->AddRef();
  if (!services.build(run.config.path, run.error)) return refuse(run.error);
  if (!run.capture.configure(services.root, run.config.folder, run.error)) {
    return refuse(run.error);
  }
  run.backend = new ObservedBackEnd(services.qvdb);
  services.qvdb = run.backend;
  services.configService = new FolderConfigService(services.configService, run.config.folder);
  for (auto& entry : services.others) {
    if (entry.first == qvid::kRTransmit && entry.second != nullptr) {
      run.transport = new CountedTransport(static_cast<IRTransmit*>(entry.second));
      entry.second = run.transport;
    }
  }
  return true;
}

// The HTTP side's address, token file and security, the command line's
// before the configuration's. Paths of the command line are the starting
// folder's: before the working folder changes.
void chooseHttp(HostRun& run) {
  const Options& options = run.options;
  const HostConfig& config = run.config;
  run.tokenPath = !options.tokenFile.empty()  ? absolutePath(options.tokenFile)
                  : !config.tokenFile.empty() ? config.tokenFile
                                              : config.resolve("qvmdb-host.token");
  run.address = !options.http.empty() ? options.http : config.httpAddress;
  run.security.certFile =
      !options.httpCert.empty() ? absolutePath(options.httpCert) : config.httpCertFile;
  run.security.keyFile =
      !options.httpKey.empty() ? absolutePath(options.httpKey) : config.httpKeyFile;
  run.security.insecure = options.httpInsecure || config.httpInsecure;
}

// The HTTP side is bound before any table loads: an address in use or a
// token file others may read is told at once, not after the load.
bool bindHttp(HostRun& run) {
  if (run.address.empty()) return true;
  std::string token;
  bool madeTokenFolder = false;
  if (!ensureFolderOf(run.tokenPath, 0700, madeTokenFolder, run.error) ||
      !loadOrCreateToken(run.tokenPath, token, run.tokenCreated, run.error)) {
    return refuse(run.error);
  }
  run.http = std::make_unique<HttpApi>(token, run.options.english, nodeName(run.config.pub));
  if (!run.http->bind(run.address, run.security, run.error)) {
    refuse(run.error);
    run.http.reset();
    return false;
  }
  return true;
}

// The console takes over the standard streams; the log waits for it.
void greet(HostRun& run) {
  g_console.start();
  run.log->beforeEntry([] { g_console.drain(); });
  g_console.say("qvmdb-host: configuration " + run.config.path);
  if (run.services.nats != nullptr) {
    std::string why;
    if (run.services.nats->connection(&why) == nullptr) {
      g_console.warn("qvmdb-host: warning: the NATS servers " + run.services.nats->serverList() +
                     " cannot be reached now (" + why +
                     "); notices wait for the link, which keeps trying");
    }
  }
}

// Initialises one loaded plug-in, showing a cache plug-in's load from the
// back-end's side. Its result (0 for success).
int32 initPlugin(HostRun& run, LoadedPlugin& plugin, LoadProgress& progress) {
  if (plugin.cache != nullptr) {
    std::vector<std::string> froms;
    for (const HostConfig::CachedTable& table : run.config.cachedTables()) {
      froms.push_back(table.from);
    }
    progress.onlyTables(std::move(froms));
    g_console.say("loading the cached tables:");
    run.backend->watch(&progress);
    progress.begin();
  }
  const int32 result = run.host.init(plugin, &onProgress);
  progress.finish();
  run.backend->watch(nullptr);
  return result;
}

// Loads, wires and initialises one plug-in, and offers it to the plug-ins
// after it: the first cache plug-in through the host's counting wrapper,
// whose table list is shown. False when it cannot be loaded or initialised.
bool loadPlugin(HostRun& run, const PluginEntry& entry, bool terminal) {
  LoadedPlugin* plugin = run.host.load(entry, run.config.pub, run.error);
  if (plugin == nullptr) {
    g_console.warn("qvmdb-host: " + run.error);
    return false;
  }
  g_console.say("plug-in " + plugin->componentId + " version " + std::to_string(plugin->version) +
                ", built " + plugin->buildTime + " (" + plugin->library + ")");
  std::string needs;
  for (const std::string& id : plugin->dependencies) needs += (needs.empty() ? "" : ", ") + id;
  g_console.say("  services handed over: " + (needs.empty() ? std::string("none") : needs));

  LoadProgress progress([](const std::string& line) { g_console.say(line); },
                        [](const std::string& text) { g_console.write(text); }, terminal);
  const int32 result = initPlugin(run, *plugin, progress);
  if (result != 0) {
    g_console.warn("qvmdb-host: the initialisation of " + plugin->componentId + " failed (" +
                   std::to_string(result) + "): " + initFailureReason(run.config.pub));
    return false;
  }
  if (plugin->cache != nullptr && run.cache == nullptr) {
    run.cache = std::make_unique<CountedCache>(plugin->cache, &run.log->tables());
    run.management = std::make_unique<ManagementClient>(
        plugin->manager, static_cast<IPackService*>(serviceById(run.services, qvid::kPackSvr)));
    const ManagementReply tableList = run.management->call(1);
    g_console.write(loadSummary(tableList, progress, *run.codec, run.options.english));
    run.log->tables().startUpLoad(tableList, progress);
    run.host.offer(plugin->componentId, run.cache.get());
  } else {
    run.host.offer(plugin->componentId, static_cast<IKnown*>(plugin->component));
  }
  return true;
}

// Every plug-in of the configuration, in its order: 0, or 1 at the first
// that fails.
int loadPlugins(HostRun& run, bool terminal) {
  run.host.offer(qvid::kLog, run.log);
  run.host.offer(qvid::kQVDB, run.services.qvdb);
  run.host.offer(qvid::kConfig, run.services.configService);
  for (auto& entry : run.services.others) run.host.offer(entry.first, entry.second);
  for (const PluginEntry& entry : run.config.plugins) {
    if (!loadPlugin(run, entry, terminal)) return 1;
  }
  return 0;
}

// The commands of --exec, in order, until one quits or a stop arrives.
// False when one failed.
bool runExecCommands(HostRun& run, CommandContext& context) {
  bool allSucceeded = true;
  for (const std::string& text : run.options.exec) {
    for (const std::string& command : splitCommands(text)) {
      if (stop_signal::received() != 0) break;
      if (command[0] == '#') {
        g_console.write(command + "\n");
        continue;
      }
      g_console.write("qvmdb> " + command + "\n");
      CommandOutcome outcome = runCommand(context, command);
      g_console.write(outcome.text);
      if (!outcome.ok) allSucceeded = false;
      if (outcome.quit) stop_signal::request();
    }
  }
  return allSucceeded;
}

// After the start event: the change capture, the HTTP side, the commands of
// --exec, then the console or a wait for the stop. False when a command
// failed.
bool serve(HostRun& run) {
  run.host.start(&onProgress);
  // After the start: the plug-ins subscribe before the first notice.
  IPackService* packer = static_cast<IPackService*>(serviceById(run.services, qvid::kPackSvr));
  if (!run.capture.start(serviceById(run.services, qvid::kCore), packer, run.log, run.error)) {
    g_console.warn("qvmdb-host: " + run.error);
  } else if (!run.capture.empty()) {
    g_console.say(
        "change capture: reading the PostgreSQL sources' changes when this node holds the right");
  }
  CommandContext context;
  context.management = run.management.get();
  context.cache = run.cache.get();
  context.backend = run.backend;
  context.codec = run.codec.get();
  context.log = run.log;
  context.english = run.options.english;
  const NodeFigures figures{run.management.get(), run.cache.get(), run.log,   run.transport,
                            run.backend,          run.codec.get(), &run.host, run.services.nats,
                            &run.capture};
  if (run.management != nullptr) context.figures = &figures;

  if (run.http != nullptr && run.management != nullptr) {
    run.http->serve(figures);
    g_console.say("http: serving on " + run.http->url() + " (bearer token in " + run.tokenPath +
                  (run.tokenCreated ? ", created now" : "") + ")");
    if (!run.http->warning().empty()) g_console.warn(run.http->warning());
  } else if (run.http != nullptr) {
    g_console.warn("qvmdb-host: no cache plug-in to serve over HTTP");
    run.http.reset();
  }
  const bool commandsSucceeded = run.management == nullptr || runExecCommands(run, context);
  if (stop_signal::received() == 0) {
    if (run.options.console && run.management != nullptr) {
      g_console.say("console: type help for the commands, quit or Ctrl-D to stop");
      runConsole(context, g_console.outFd(),
                 [](const std::string& text) { g_console.write(text); });
    } else if (run.options.exec.empty() || run.http != nullptr) {
      g_console.say("serving; SIGINT or SIGTERM stops the node");
      while (stop_signal::received() == 0) stop_signal::wait(-1);
    }
  }
  return commandsSucceeded;
}

// The stop: the back-end's statements, the HTTP side, the capture, the stop
// event and the plug-ins, in that order. The exit status: the load's or the
// commands' failure, else 4 when tables are still not usable.
int stopNode(HostRun& run, std::thread& stopWatch, int status, bool commandsFailed) {
  std::size_t failedTables = 0;
  if (status == 0 && run.management != nullptr) {
    failedTables = unusableTables(run.management->call(1));
  }
  const int signal = stop_signal::received();
  // Also when the commands simply ended: the watch stops the back-end first.
  stop_signal::request();
  stopWatch.join();
  if (signal > 0)
    g_console.say(std::string("stopping on ") + (signal == 15  ? "SIGTERM"
                                                 : signal == 2 ? "SIGINT"
                                                               : "a signal"));
  if (run.http != nullptr) run.http->stop();
  run.capture.stop();
  run.host.stop(&onProgress);
  if (run.management != nullptr) {
    // The worker's own status tells that the stop event reached it.
    ManagementReply worker = run.management->call(7);
    if (!worker.columns.empty() && worker.columns[0] == "status" && worker.rows.size() == 1) {
      DecodedText text = run.codec->decode(worker.rows[0][0].c_str());
      g_console.say("sync worker after the stop event: " + text.text +
                    (text.english.empty() ? "" : " (" + text.english + ")"));
    }
  }
  run.host.release();
  g_console.say(status != 0 ? "stopped after an error"
                : failedTables > 0
                    ? "stopped; " + std::to_string(failedTables) +
                          (failedTables == 1 ? " table was" : " tables were") + " not loaded"
                    : "stopped");
  g_console.stop();
  if (status != 0) return status;
  if (commandsFailed) return 3;
  return failedTables > 0 ? 4 : 0;
}

int run(const Options& options) {
  HostRun run(options);
  if (!readConfiguration(run) || !openLog(run) || !buildServices(run)) return 1;
  chooseHttp(run);
  if (options.check) {
    const bool passed = checkNode(
        run.config, run.services, *run.log, CheckTargets{run.address, run.tokenPath, run.security},
        [](const std::string& line) { std::printf("%s\n", line.c_str()); });
    return passed ? 0 : 1;
  }
  if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) {
    refuse("cannot enter the working folder " + options.workDir + ": " + std::strerror(errno));
    return 1;
  }
  if (!bindHttp(run)) return 1;
  // Asked before the console bridge takes the standard streams over.
  const bool terminal = ::isatty(1) != 0;
  greet(run);

  // A stop ends every back-end statement at once: a load, a command or a
  // refresh held up by a slow back-end would otherwise keep the main thread
  // (or the worker that the stop event waits for) until its time-out.
  NodeServices& services = run.services;
  std::thread stopWatch([&services] {
    stop_signal::wait(-1);
    if (services.backEnd != nullptr) services.backEnd->interruptStatements();
  });
  const int status = loadPlugins(run, terminal);
  bool commandsFailed = false;
  if (status == 0 && stop_signal::received() == 0) commandsFailed = !serve(run);
  return stopNode(run, stopWatch, status, commandsFailed);
}

}  // namespace

// Exit code 2 stands for a bad command line; the others come from run(). The signal handling is
// installed first, so a signal during the load is noted and run() can shut down in order.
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
