// A Windows host in miniature: loads qvmdb.dll with LoadLibrary, finds its
// entry points with GetProcAddress and drives it the way the host framework
// does, over a back-end held in memory. Exits 0 when every check holds; each
// failed check is printed.
//
//   plugin_host.exe            (qvmdb.dll, z_os.dll and mdb.dll beside it)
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

#include "host/log_service.h"
#include "host/plugin_api.h"
#include "host/rtransmit.h"
#include "tests/support/recording_log.h"
#include "tests/windows/config_tree.h"
#include "tests/windows/memory_backend.h"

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
// asks it for notices while it runs, and the asks are counted.
class IdleTransmit final : public IRTransmit {
 public:
  int32 QueryInterface(const char*, void** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 reservedRt3() override { return 0; }
  int32 reservedRt4() override { return 0; }
  int32 reservedRt5() override { return 0; }
  int32 reservedRt6() override { return 0; }
  int32 reservedRt7() override { return 0; }
  int32 reservedRt8() override { return 0; }
  int32 reservedRt9() override { return 0; }
  int32 reservedRt10() override { return 0; }
  int32 reservedRt11() override { return 0; }
  int32 AddToSendQueue(IESBMessage*, const char*, int32) override { return -1; }
  IESBMessage* Receive(const char*) override {
    ++receives;
    return nullptr;
  }
  std::atomic<int> receives{0};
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

// "苹果" (apple) in GBK, as a back-end in code page 936 holds it. (The
// program's own texts are compiled to GBK as the plug-in's are.)
const char kAppleGbk[] = "\xC6\xBB\xB9\xFB";

}  // namespace

int main() {
  // A private working folder: the plug-in makes its database file there.
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string work = std::string(temp) + "qvmdb-host-" + std::to_string(GetCurrentProcessId());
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
  checkEqual(known->QueryInterface("com.marovek.tulda.Manager",
                                   reinterpret_cast<void**>(&manager)),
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
  wintest::ConfigElement plugin("plugin");
  wintest::ConfigElement* args = plugin.add("args", {{"size", "4"}, {"extend", "4"}, {"timeout", "777"}});
  wintest::ConfigElement* tables = args->add("qvmdb");
  wintest::ConfigElement* whole = tables->add("table", {{"name", "t_item"}, {"logic_name", "backend"}, {"type", "1"}});
  wintest::ConfigElement* wholeStatement = whole->add("statement");
  wholeStatement->add("select", {}, "*");
  wholeStatement->add("from", {}, "t_item");
  whole->add("indexs")->add("index", {{"name", "id"}, {"type", "1"}});
  wintest::ConfigElement* partial = tables->add("table", {{"name", "t_part"}, {"logic_name", "backend"}, {"type", "0"}});
  wintest::ConfigElement* partialStatement = partial->add("statement");
  partialStatement->add("select", {}, "*");
  partialStatement->add("from", {}, "t_part");
  partial->add("indexs")->add("index", {{"name", "id"}, {"type", "1"}});
  args->add("syncs")->add("range", {{"as_group_name", "wine"}, {"first", "1"}, {"last", "1"}});
  wintest::ConfigElement pub("pub");
  pub.add("AppInfo", {{"AppName", "wine"}, {"AppID", "1"}, {"SvrName", "host"}, {"SvrID", "2"}});

  const std::vector<qvrt::ColumnInfo> columns = {{"id", 'I', 10, 0}, {"name", 'S', 20, 0}};
  wintest::MemoryBackend backend("backend");
  backend.addTable("t_item", columns, {{"1", "one"}, {"2", "two"}, {"3", kAppleGbk}});
  backend.addTable("t_part", columns, {{"5", "five"}, {"6", "six"}});
  qvtest::RecordingLog log;
  IdleTransmit transmit;

  checkEqual(ioc->SetObject("plugin", &plugin), 1, "SetObject plugin");
  checkEqual(ioc->SetObject("pub", &pub), 1, "SetObject pub");
  checkEqual(ioc->SetDependService("com.marovek.tulda.log", &log), 1, "log service");
  checkEqual(ioc->SetDependService("com.marovek.tulda.qvdb", &backend), 1, "database service");
  checkEqual(ioc->SetDependService("rtransmit", &transmit), 1, "reliable transmit");
  checkEqual(ioc->SetDependService("com.marovek.tulda.unknown", &log), 0, "unknown service");

  step("MDBInit");
  checkEqual(init(service, &progress), 0, "MDBInit");
  checkEqual(g_progress.size(), std::size_t(3), "progress calls");
  if (g_progress.size() == 3) {
    checkEqual(g_progress[0], 5000, "progress at start");
    checkEqual(g_progress[1], 777, "progress before a table");
    checkEqual(g_progress[2], 777, "progress before a table");
  }
  // Tables load in the reverse of the configured order.
  checkEqual(joined(backend.statements()),
             joined({"select * from t_part where 1=0", "select * from t_item"}),
             "statements of the start-up");
  const std::string file = readFile(mdbFile);
  check(!file.empty() && file != "stale", "the database file was made afresh");

  step("queries");
  const int32 session = service->getUpdateSession();
  check(session >= 0, "getUpdateSession");
  backend.clearStatements();
  checkEqual(joined(drain(service->Query(session, "t_item", "*", nullptr))),
             joined({"1|one", "2|two", std::string("3|") + kAppleGbk}), "whole table, local");
  checkEqual(joined(drain(service->Query(session, "t_item", "*", "id = 2"))), joined({"2|two"}),
             "keyed query, local");
  checkEqual(joined(backend.statements()), joined({}), "local queries leave the back-end alone");

  checkEqual(joined(drain(service->QueryByKey(session, "t_part", "*", "id = 5"))),
             joined({"5|five"}), "on-demand row");
  checkEqual(joined(drain(service->QueryByKey(session, "t_part", "*", "id = 5"))),
             joined({"5|five"}), "on-demand row again");
  checkEqual(joined(backend.statements()), joined({"select * from t_part where id = 5"}),
             "the on-demand row is fetched once");

  step("update through the cache");
  backend.clearStatements();
  checkEqual(service->Update("t_item", "name = 'zwei'", "id = 2"), 0, "Update");
  checkEqual(joined(backend.statements()),
             joined({"UPDATE t_item SET name = 'zwei' WHERE id = 2",
                     "select * from t_item where id = 2"}),
             "statements of the update");
  checkEqual(joined(backend.rows("t_item")[1]), joined({"2", "zwei"}), "back-end row");
  // The refreshed row is stored anew, so the local order may change.
  std::vector<std::string> local = drain(service->Query(session, "t_item", "*", nullptr));
  std::sort(local.begin(), local.end());
  checkEqual(joined(local), joined({"1|one", "2|zwei", std::string("3|") + kAppleGbk}),
             "local rows after update");
  // The refresh reports its start and its end, in code page 936.
  const std::vector<qvtest::RecordingLog::Entry> refreshReports = {
      {"CMDBImpl::updateLocalTable", 14523, {"缓存表[t_item]满足条件[id = 2]的记录开始同步"}},
      {"CMDBImpl::updateLocalTable", 14523, {"缓存表[t_item]满足条件[id = 2]的记录开始同步更新成功"}}};
  check(log.entries() == refreshReports, "the refresh reports");
  log.clear();

  step("start and stop events");
  checkEqual(manager->OnEvent(1, 0, 0, nullptr), 1, "start event");
  for (int wait = 0; wait < 100 && transmit.receives.load() < 2; ++wait) Sleep(50);
  check(transmit.receives.load() >= 2, "the sync worker runs after the start event");
  checkEqual(manager->OnEvent(2, 0, 0, nullptr), 1, "stop event");
  const int afterStop = transmit.receives.load();
  Sleep(500);
  checkEqual(transmit.receives.load(), afterStop, "the sync worker has stopped");

  checkEqual(service->closeUpdateSession(session), 0, "closeUpdateSession");
  for (const qvtest::RecordingLog::Entry& entry : log.entries()) {
    std::ostringstream text;
    text << "unexpected report " << entry;
    check(false, text.str());
  }

  step("release and unload");
  checkEqual(known->Release(), 1, "Release");
  check(FreeLibrary(library) != 0, "FreeLibrary");

  SetCurrentDirectoryA(temp);
  DeleteFileA((work + "\\" + mdbFile).c_str());
  RemoveDirectoryA(work.c_str());

  if (g_failures != 0) {
    std::printf("%d checks failed\n", g_failures);
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
