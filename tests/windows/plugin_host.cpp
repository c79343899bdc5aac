// A Windows host in miniature: loads qvmdb.dll with LoadLibrary, finds its
// entry points with GetProcAddress and drives it the way the host framework
// does, with the runtime's services: the configuration read from an XML file
// by the configuration service, the file log, and the back-end service over
// an SQLite file. Exits 0 when every check holds; each failed check is
// printed.
//
//   plugin_host.exe HOST.XML   (qvmdb.dll, z_os.dll and mdb.dll beside it)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/config_node.h"
#include "host/plugin_api.h"
#include "host/qvdb.h"
#include "host/rtransmit.h"
#include "platform/runtime/config/config_service.h"
#include "platform/runtime/log/file_log.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "platform/runtime/transport/rtransmit_frame.h"

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++g_failures;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

template <typename T>
void checkEqual(const T& actual, const T& expected, const std::string& what) {
  std::ostringstream text;
  text << what << ": got " << actual << ", expected " << expected;
  check(actual == expected, text.str());
}

void step(const char* what) { std::printf("-- %s\n", what); }

std::vector<int32> g_progress;
void progress(int32 value) { g_progress.push_back(value); }

// The reliable transmit service with nothing to deliver: the worker thread
// asks it for notices while it runs, and the asks are counted. The first ask
// opens a handle of the asking thread, which is signalled once that thread
// has ended.
class IdleTransmit final : public qvrt::RTransmitFrame {
 public:
  ~IdleTransmit() override {
    if (HANDLE thread = worker.load(); thread != nullptr) CloseHandle(thread);
  }
  int32 AddToSendQueue(IESBMessage*, const char*, int32) override { return -1; }
  IESBMessage* Receive(const char*) override {
    if (worker.load() == nullptr) worker = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    ++receives;
    return nullptr;
  }
  std::atomic<int> receives{0};
  std::atomic<HANDLE> worker{nullptr};  // written before the first count
};

// Rows of a set from its current row on, each row its values joined by "|";
// the set is released.
std::vector<std::string> drain(IR4ResultSet* set) {
  std::vector<std::string> rows;
  if (set == nullptr) return rows;
  const int32 columns = set->getColCount();
  while (set->isEndOfSet() == 0) {
    std::string row;
    for (int32 i = 0; i < columns; ++i) {
      if (i > 0) row += '|';
      const char* value = set->getStrByIndex(i);
      row += value != nullptr ? value : "(null)";
    }
    rows.push_back(row);
    set->nextRow();
  }
  set->Release();
  return rows;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "[" + item + "]";
  return text;
}

// An exported function by name, as its own type (GetProcAddress gives one
// generic function type); NULL when the library has no such export.
template <typename Function>
Function entry(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

std::string moduleFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs statements on the back-end through its service, each checked.
void backendRun(IQVDBService* qvdb, const std::vector<std::string>& statements) {
  IQVDBConnection* connection = qvdb->getConnection("backend");
  check(connection != nullptr, "a back-end connection");
  if (connection == nullptr) return;
  for (const std::string& statement : statements) {
    checkEqual(connection->executeUpdate(statement.c_str()), 0, statement);
  }
  connection->closeConnection();
}

std::vector<std::string> backendRows(IQVDBService* qvdb, const char* sql) {
  IQVDBConnection* connection = qvdb->getConnection("backend");
  check(connection != nullptr, "a back-end connection");
  if (connection == nullptr) return {};
  std::vector<std::string> rows = drain(connection->executeQuery(sql));
  connection->closeConnection();
  return rows;
}

// The lines of the log file after the time stamp: "[number] where | values".
std::vector<std::string> logEntries(const std::string& path) {
  std::vector<std::string> entries;
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t number = line.find(" [");
    entries.push_back(number == std::string::npos ? line : line.substr(number + 1));
  }
  return entries;
}

// "苹果" (apple) in GBK, as a back-end in code page 936 holds it. (The
// program's own texts are compiled to GBK as the plug-in's are.)
const char kAppleGbk[] = "\xC6\xBB\xB9\xFB";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: plugin_host HOST.XML\n");
    return 2;
  }
  // The host's configuration, read before the working folder changes.
  IConfigService* configService = qvrt::createConfigService();
  IConfigDocument* document = configService->createDocument();
  IConfigNode* hostConfig = document->loadFile(argv[1], "");
  document->Release();
  if (hostConfig == nullptr) {
    std::printf("cannot read the configuration %s\n", argv[1]);
    return 1;
  }

  // A private working folder: the back-end, the log and the plug-in's
  // database file are made there.
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string work =
      std::string(temp) + "qvmdb-host-" + std::to_string(GetCurrentProcessId());
  if (!CreateDirectoryA(work.c_str(), nullptr) || !SetCurrentDirectoryA(work.c_str())) {
    std::printf("cannot make the working folder %s\n", work.c_str());
    return 1;
  }
  // A database file left by an earlier run, which start-up must replace.
  const std::string mdbFile = "wine#1#host#2_qvmdb.db";
  { std::ofstream(mdbFile, std::ios::binary) << "stale"; }

  step("LoadLibrary and GetProcAddress");
  HMODULE library = LoadLibraryA((moduleFolder() + "qvmdb.dll").c_str());
  if (library == nullptr) {
    std::printf("LoadLibrary(qvmdb.dll) failed: error %lu\n", GetLastError());
    return 1;
  }
  auto info = entry<MdbInfoFn>(library, QV_ENTRY_INFO);
  auto instance = entry<MdbInstanceFn>(library, QV_ENTRY_INSTANCE);
  auto depend = entry<MdbDependFn>(library, QV_ENTRY_DEPEND);
  auto init = entry<MdbInitFn>(library, QV_ENTRY_INIT);
  if (info == nullptr || instance == nullptr || depend == nullptr || init == nullptr) {
    std::printf("an entry point is missing\n");
    return 1;
  }

  step("information record");
  PluginInfo record;
  std::memset(&record, 0xAB, sizeof record);
  const PluginInfo untouched = record;
  checkEqual(info(1, &record), 0, "GetMDBInfo(1)");
  check(std::memcmp(&record, &untouched, sizeof record) == 0, "GetMDBInfo(1) writes nothing");
  checkEqual(info(0, nullptr), 1, "GetMDBInfo(0, NULL)");
  checkEqual(info(0, &record), 1, "GetMDBInfo(0)");
  checkEqual(std::string(record.szComponentId), std::string("com.marovek.tulda.mdb"),
             "component identifier");
  checkEqual(record.iVersion, 20080830, "version");
  check(record.lpInit == init && record.lpInstance == instance && record.lpDepend == depend,
        "the record points at the exported functions");
  check(std::regex_match(std::string(record.szBuildTime),
                         std::regex(R"([A-Z][a-z]{2} [ 123]\d \d{4} \d{2}:\d{2}:\d{2})")),
        std::string("build time as \"Mar 15 2016 10:44:43\": ") + record.szBuildTime);

  step("dependency list");
  std::vector<std::string> services;
  for (const char* entry = depend(nullptr); *entry != '\0'; entry += std::strlen(entry) + 1) {
    services.emplace_back(entry);
  }
  checkEqual(joined(services),
             joined({"com.marovek.tulda.log", "com.marovek.tulda.r4packsvr", "rtransmit",
                     "com.marovek.tulda.qvdb", "com.marovek.tulda.esbmessagefactory",
                     "com.marovek.tulda.config", "com.marovek.tulda.r4core"}),
             "dependency list");

  step("main object and QueryInterface");
  IKnown* known = instance();
  if (known == nullptr) {
    std::printf("GetMDBInstance gave NULL\n");
    return 1;
  }
  void* out = nullptr;
  checkEqual(known->QueryInterface("com.marovek.tulda.mdb", &out), 1, "main object for mdb");
  auto* service = static_cast<IMdbService*>(out);
  check(static_cast<void*>(service) == static_cast<void*>(known), "mdb gives the main object");
  IIoC* ioc = nullptr;
  checkEqual(known->QueryInterface("com.marovek.tulda.IoC", reinterpret_cast<void**>(&ioc)), 1,
             "main object for IoC");
  IManager* manager = nullptr;
  checkEqual(known->QueryInterface("com.marovek.tulda.Manager", reinterpret_cast<void**>(&manager)),
             1, "main object for Manager");
  if (ioc == nullptr || manager == nullptr || service == nullptr) return 1;
  out = nullptr;
  checkEqual(manager->QueryInterface("com.marovek.tulda.mdb", &out), 1, "Manager for mdb");
  check(out == static_cast<void*>(known), "Manager leads back to the main object");
  out = known;
  checkEqual(manager->QueryInterface("com.marovek.tulda.IoC", &out), 0, "Manager for IoC");
  check(out == nullptr, "Manager for IoC sets NULL");
  out = known;
  checkEqual(ioc->QueryInterface("com.marovek.tulda.Manager", &out), 0, "IoC for Manager");
  check(out == nullptr, "IoC for Manager sets NULL");
  out = known;
  checkEqual(ioc->QueryInterface("com.marovek.tulda.mdb", &out), 1, "IoC for mdb");
  check(out == static_cast<void*>(known), "IoC leads back to the main object");
  void* kept = &record;
  checkEqual(known->QueryInterface("com.marovek.tulda.unknown", &kept), 0, "unknown identifier");
  check(kept == &record, "unknown identifier leaves the pointer");

  step("wiring");
  const std::string logFile = work + "\\host.log";
  qvrt::LogService* log = qvrt::createFileLog(logFile.c_str());
  IQVDBService* qvdb =
      qvrt::createQVDBService(hostConfig->getChildByPath("datasources"), log, work);
  IConfigNode* plugin = hostConfig->getChildByPath("plugin");
  IConfigNode* pub = hostConfig->getChildByPath("pub");
  if (log == nullptr || qvdb == nullptr || plugin == nullptr || pub == nullptr) {
    std::printf("the log, the back-end or a configuration node is missing\n");
    return 1;
  }
  check(qvdb->getConnection("pg") == nullptr, "no PostgreSQL source on Windows");
  backendRun(qvdb, {"CREATE TABLE t_item (id INTEGER PRIMARY KEY, name VARCHAR(20))",
                    std::string("INSERT INTO t_item VALUES (1, 'one'), (2, 'two'), (3, '") +
                        kAppleGbk + "')",
                    "CREATE TABLE t_part (id INTEGER PRIMARY KEY, name VARCHAR(20))",
                    "INSERT INTO t_part VALUES (5, 'five'), (6, 'six')"});
  IdleTransmit transmit;

  checkEqual(ioc->SetObject("plugin", plugin), 1, "SetObject plugin");
  checkEqual(ioc->SetObject("pub", pub), 1, "SetObject pub");
  checkEqual(ioc->SetDependService("com.marovek.tulda.log", log), 1, "log service");
  checkEqual(ioc->SetDependService("com.marovek.tulda.config", configService), 1,
             "configuration service");
  checkEqual(ioc->SetDependService("com.marovek.tulda.qvdb", qvdb), 1, "database service");
  checkEqual(ioc->SetDependService("rtransmit", &transmit), 1, "reliable transmit");
  checkEqual(ioc->SetDependService("com.marovek.tulda.unknown", log), 0, "unknown service");

  step("MDBInit");
  checkEqual(init(service, &progress), 0, "MDBInit");
  checkEqual(g_progress.size(), std::size_t(3), "progress calls");
  if (g_progress.size() == 3) {
    checkEqual(g_progress[0], 5000, "progress at start");
    checkEqual(g_progress[1], 777, "progress before a table");
    checkEqual(g_progress[2], 777, "progress before a table");
  }
  const std::string file = readFile(mdbFile);
  check(!file.empty() && file != "stale", "the database file was made afresh");

  step("queries");
  const int32 session = service->getUpdateSession();
  check(session >= 0, "getUpdateSession");
  checkEqual(joined(drain(service->Query(session, "t_item", "*", nullptr))),
             joined({"1|one", "2|two", std::string("3|") + kAppleGbk}), "whole table");
  checkEqual(joined(drain(service->Query(session, "t_item", "*", "id = 2"))), joined({"2|two"}),
             "keyed query");
  // A whole table is answered locally: a change made behind the cache's
  // back is not seen.
  backendRun(qvdb, {"UPDATE t_item SET name = 'behind' WHERE id = 1"});
  checkEqual(joined(drain(service->Query(session, "t_item", "*", "id = 1"))), joined({"1|one"}),
             "whole table, local");

  checkEqual(joined(drain(service->QueryByKey(session, "t_part", "*", "id = 5"))),
             joined({"5|five"}), "on-demand row");
  backendRun(qvdb, {"UPDATE t_part SET name = 'behind' WHERE id = 5"});
  checkEqual(joined(drain(service->QueryByKey(session, "t_part", "*", "id = 5"))),
             joined({"5|five"}), "the on-demand row is kept once fetched");
  checkEqual(joined(drain(service->QueryByKey(session, "t_part", "*", "id = 6"))),
             joined({"6|six"}), "a second on-demand row");

  step("update through the cache");
  checkEqual(service->Update("t_item", "name = 'zwei'", "id = 2"), 0, "Update");
  checkEqual(joined(backendRows(qvdb, "SELECT id, name FROM t_item ORDER BY id")),
             joined({"1|behind", "2|zwei", std::string("3|") + kAppleGbk}), "back-end rows");
  // The refreshed row is stored anew, so the local order may change; the
  // row changed behind the cache's back stays as it was loaded.
  std::vector<std::string> local = drain(service->Query(session, "t_item", "*", nullptr));
  std::sort(local.begin(), local.end());
  checkEqual(joined(local), joined({"1|one", "2|zwei", std::string("3|") + kAppleGbk}),
             "local rows after update");
  // The refresh reports its start and its end; the log writes them in
  // UTF-8. This host offers no packer: the change's notice waits in the
  // outbox, reported if it is still there when the plug-in goes. Nothing
  // else was reported so far but the PostgreSQL source.
  checkEqual(
      joined(logEntries(logFile)),
      joined({"[-1] QVDBService data source | pg | the postgresql driver is not part of "
              "this build | left out",
              "[-1] QVDBService::getConnection | pg | data source not configured",
              u8"[14523] CMDBImpl::updateLocalTable | 缓存表[t_item]满足条件[id = 2]的记录开始同步",
              u8"[14523] CMDBImpl::updateLocalTable | "
              u8"缓存表[t_item]满足条件[id = 2]的记录开始同步更新成功"}),
      "the log");

  step("start and stop events");
  checkEqual(manager->OnEvent(1, 0, 0, nullptr), 1, "start event");
  for (int wait = 0; wait < 100 && transmit.receives.load() < 2; ++wait) Sleep(50);
  check(transmit.receives.load() >= 2, "the sync worker runs after the start event");
  checkEqual(manager->OnEvent(2, 0, 0, nullptr), 1, "stop event");
  check(transmit.worker.load() != nullptr, "the sync worker's thread is known");
  check(WaitForSingleObject(transmit.worker.load(), 5000) == WAIT_OBJECT_0,
        "the sync worker's thread has ended");

  checkEqual(service->closeUpdateSession(session), 0, "closeUpdateSession");
  checkEqual(logEntries(logFile).size(), std::size_t(4), "log entries at the end");

  step("release and unload");
  checkEqual(known->Release(), 1, "Release");
  check(FreeLibrary(library) != 0, "FreeLibrary");
  qvdb->Release();
  hostConfig->Release();
  configService->Release();
  log->Release();

  SetCurrentDirectoryA(temp);
  for (const std::string& name : {mdbFile, std::string("backend.db"), std::string("host.log")}) {
    DeleteFileA((work + "\\" + name).c_str());
  }
  check(RemoveDirectoryA(work.c_str()) != 0, "the working folder holds nothing else");

  if (g_failures != 0) {
    std::printf("%d checks failed\n", g_failures);
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
