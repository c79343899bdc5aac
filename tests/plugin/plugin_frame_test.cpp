// The plug-in library as the host framework sees it: loaded with dlopen and
// reached only through its entry points and interfaces.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/config_node.h"
#include "host/log_service.h"
#include "host/plugin_api.h"
#include "platform/runtime/config/config_service.h"

namespace {

// Loads the plug-in library with dlopen and drives it through four exported functions and the
// interfaces its main object hands out. For each test, PluginFrame opens the library, takes one
// main object and asks it for the wiring and event interfaces. The tests then store services or a
// configuration node, call init, and check return values and the traces left in CountingLog and
// ProbeNode. Wiring has to come before init, which reads what was stored. The main object has to
// be released before the library closes, because its code lives there.
class Library {
 public:
  Library() {
    // RTLD_NOW resolves functions at load time, so an unresolved symbol shows up as a null handle
    // here and not as a crash at the first call. RTLD_LOCAL keeps the library's symbols out of
    // later lookups by others.
    handle = dlopen(QVMDB_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    info = reinterpret_cast<MdbInfoFn>(dlsym(handle, "GetMDBInfo"));
    instance = reinterpret_cast<MdbInstanceFn>(dlsym(handle, "GetMDBInstance"));
    depend = reinterpret_cast<MdbDependFn>(dlsym(handle, "GetMDBDependSvr"));
    init = reinterpret_cast<MdbInitFn>(dlsym(handle, "MDBInit"));
  }
  // Runs after TearDown, when the main object is already gone; the function pointers and any
  // object from the library are unusable from here on.
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
  MdbInfoFn info = nullptr;
  MdbInstanceFn instance = nullptr;
  MdbDependFn depend = nullptr;
  MdbInitFn init = nullptr;
};

// Counts its reports; the frame tests need no more of a log.
class CountingLog final : public ILogService {
 public:
  int32 QueryInterface(const char*, void**) override { return 0; }
  // The count is a constant because the log lives on a test's stack and must not delete itself.
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  void logError(const char*, int32, const char*, const char*, const char*, const char*) override {
    ++reports;
  }
  int reports = 0;
};

// A configuration node with no children that records how it is used.
class ProbeNode final : public IConfigNode {
 public:
  int32 QueryInterface(const char*, void**) override { return 0; }
  // Starting from 0, refs is exactly what the plug-in holds: 1 after it stores the node, 0 once it
  // has given the node back.
  int32 AddRef() override { return ++refs; }
  int32 Release() override { return --refs; }
  IConfigNode* getChildByPath(const char* path) override {
    paths.emplace_back(path != nullptr ? path : "(null)");
    return nullptr;
  }
  void* reservedNode4() override { return nullptr; }
  const char* getAttrValue(const char*) override { return nullptr; }
  const char* getText() override { return nullptr; }
  void* reservedNode7() override { return nullptr; }
  IConfigNode* getFirstChild() override { return nullptr; }
  IConfigNode* getNextSibling() override { return nullptr; }
  int refs = 0;
  std::vector<std::string> paths;
};

class PluginFrame : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, so main may still be
  // null there.
  void SetUp() override {
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_TRUE(lib.info && lib.instance && lib.depend && lib.init);
    main = lib.instance();
    ASSERT_NE(main, nullptr);
    void* out = nullptr;
    ASSERT_EQ(main->QueryInterface("com.marovek.tulda.IoC", &out), 1);
    ioc = static_cast<IIoC*>(out);
    ASSERT_EQ(main->QueryInterface("com.marovek.tulda.Manager", &out), 1);
    manager = static_cast<IManager*>(out);
  }
  void TearDown() override {
    if (main != nullptr) main->Release();
  }
  // The main object leaves the pointer alone when it refuses, so starting from null makes a
  // refusal come back as null.
  IMdbService* cache() {
    void* out = nullptr;
    main->QueryInterface("com.marovek.tulda.mdb", &out);
    return static_cast<IMdbService*>(out);
  }
  Library lib;
  IKnown* main = nullptr;
  IIoC* ioc = nullptr;
  IManager* manager = nullptr;
};

TEST_F(PluginFrame, InformationRecord) {
  PluginInfo untouched{};
  // Filling the record with a pattern makes even a single byte written by the refused call visible
  // to memcmp.
  std::memset(&untouched, 0xAB, sizeof(untouched));
  PluginInfo record = untouched;
  EXPECT_EQ(lib.info(1, &record), 0);
  EXPECT_EQ(std::memcmp(&record, &untouched, sizeof(record)), 0);
  // A null record is accepted for version 0: the answer is 1 although there is nothing to fill.
  EXPECT_EQ(lib.info(0, nullptr), 1);

  ASSERT_EQ(lib.info(0, &record), 1);
  EXPECT_STREQ(record.szComponentId, "com.marovek.tulda.mdb");
  EXPECT_EQ(record.iVersion, 20080830);
  // The record must name the same functions that dlsym found, so that both ways into the library
  // lead to one set of entry points.
  EXPECT_EQ(reinterpret_cast<void*>(record.lpInit), reinterpret_cast<void*>(lib.init));
  EXPECT_EQ(reinterpret_cast<void*>(record.lpInstance), reinterpret_cast<void*>(lib.instance));
  EXPECT_EQ(reinterpret_cast<void*>(record.lpDepend), reinterpret_cast<void*>(lib.depend));
  // This is the shape of __DATE__ and __TIME__ joined by a blank; a one-digit day is padded with a
  // blank, which the class [ 1-3] admits.
  EXPECT_TRUE(
      std::regex_match(record.szBuildTime,
                       std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << record.szBuildTime;
}

TEST_F(PluginFrame, DependencyListHoldsTheSevenServicesInOrder) {
  const char* list = lib.depend(nullptr);
  std::vector<std::string> entries;
  // The list is a run of zero-terminated strings closed by an empty one. After "rtransmit", 9
  // characters long, the next entry starts 10 bytes further on.
  for (const char* entry = list; *entry != '\0'; entry += std::strlen(entry) + 1) {
    entries.emplace_back(entry);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "com.marovek.tulda.log", "com.marovek.tulda.r4packsvr", "rtransmit",
                         "com.marovek.tulda.qvdb", "com.marovek.tulda.esbmessagefactory",
                         "com.marovek.tulda.config", "com.marovek.tulda.r4core"}));
}

TEST_F(PluginFrame, QueryInterfaceRouting) {
  IKnown* mainObject = cache();
  IKnown* objects[] = {mainObject, ioc, manager};
  const char* ids[] = {"com.marovek.tulda.mdb", "com.marovek.tulda.IoC",
                       "com.marovek.tulda.Manager", "com.marovek.tulda.other"};
  // Expected object per (asked, identifier); nullptr means refused.
  IKnown* expected[3][4] = {{mainObject, ioc, manager, nullptr},
                            {mainObject, ioc, nullptr, nullptr},
                            {mainObject, nullptr, manager, nullptr}};
  int dummy = 0;
  for (int asked = 0; asked < 3; ++asked) {
    for (int id = 0; id < 4; ++id) {
      // Pointing at dummy tells three outcomes apart: an object stored, the pointer cleared, or
      // the pointer left alone.
      void* out = &dummy;
      int32 found = objects[asked]->QueryInterface(ids[id], &out);
      SCOPED_TRACE(std::to_string(asked) + " asked for " + ids[id]);
      if (expected[asked][id] != nullptr) {
        EXPECT_EQ(found, 1);
        EXPECT_EQ(out, static_cast<void*>(expected[asked][id]));
      } else {
        EXPECT_EQ(found, 0);
        // The main object leaves the caller's pointer alone; the other two
        // clear it.
        EXPECT_EQ(out, asked == 0 ? static_cast<void*>(&dummy) : nullptr);
      }
    }
  }
}

TEST_F(PluginFrame, ReferenceCountingCountsNothing) {
  EXPECT_EQ(main->AddRef(), 1);
  EXPECT_EQ(main->AddRef(), 1);
  EXPECT_EQ(ioc->AddRef(), 1);
  EXPECT_EQ(ioc->Release(), 1);
  EXPECT_EQ(manager->Release(), 1);
  // One Release destroys the main object despite the two AddRefs; the leak
  // checker of the sanitizer build shows nothing is left behind.
  EXPECT_EQ(main->Release(), 1);
  // Keeps TearDown from releasing the destroyed object a second time.
  main = nullptr;
}

TEST_F(PluginFrame, ServicesAreStoredByKnownIdentifierOnly) {
  CountingLog log;
  const char* known[] = {
      "com.marovek.tulda.log",   "com.marovek.tulda.r4packsvr",         "rtransmit",
      "com.marovek.tulda.qvdb",  "com.marovek.tulda.esbmessagefactory", "com.marovek.tulda.config",
      "com.marovek.tulda.r4core"};
  // The answer tells whether the identifier is known, not whether a service came with it: null is
  // accepted for all seven.
  for (const char* id : known) EXPECT_EQ(ioc->SetDependService(id, nullptr), 1) << id;
  EXPECT_EQ(ioc->SetDependService("com.marovek.tulda.unknown", &log), 0);
  EXPECT_EQ(ioc->SetDependService("com.marovek.tulda.Log", &log), 0);
  // SetObject answers 1 even for a name it has no use for, unlike SetDependService.
  EXPECT_EQ(ioc->SetObject("something", &log), 1);
}

TEST_F(PluginFrame, PluginNodeKeptWhenANullObjectFollows) {
  ProbeNode node;
  EXPECT_EQ(ioc->SetObject("plugin", &node), 1);
  EXPECT_EQ(node.refs, 1);
  EXPECT_EQ(ioc->SetObject("plugin", nullptr), 1);
  // Initialisation reads the node stored first.
  EXPECT_EQ(lib.init(cache(), nullptr), 0);
  EXPECT_FALSE(node.paths.empty());
  EXPECT_EQ(node.paths.front(), "args");
  // Released here and not in TearDown, because the node is a local that is gone by then and the
  // main object still has to call its Release.
  main->Release();
  main = nullptr;
  EXPECT_EQ(node.refs, 0) << "the main object gives back the reference it took";
}

TEST_F(PluginFrame, NullLogServiceSilencesReports) {
  // A configuration without tables is reported, but only to a wired log.
  struct Case {
    bool clearAfterwards;
    bool reported;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    // Each case wires its own instance, so the log of the first cannot leak into the second.
    IKnown* object = lib.instance();
    void* out = nullptr;
    object->QueryInterface("com.marovek.tulda.IoC", &out);
    auto* wiring = static_cast<IIoC*>(out);
    IConfigNode* plugin = qvrt::loadConfigString("<plugin><args><qvmdb/></args></plugin>");
    ASSERT_NE(plugin, nullptr);
    CountingLog log;
    wiring->SetObject("plugin", plugin);
    wiring->SetDependService("com.marovek.tulda.log", &log);
    if (c.clearAfterwards) wiring->SetDependService("com.marovek.tulda.log", nullptr);
    object->QueryInterface("com.marovek.tulda.mdb", &out);
    EXPECT_EQ(lib.init(static_cast<IMdbService*>(out), nullptr), 0);
    EXPECT_EQ(log.reports > 0, c.reported);
    // Two references end here: the one the object took on the node, then the test's own.
    object->Release();
    plugin->Release();
  }
}

TEST_F(PluginFrame, InitWithoutInstanceDoesNothing) { EXPECT_EQ(lib.init(nullptr, nullptr), 0); }

// The callback receives just an int32 and no context pointer, so the count has to be a global that
// each case resets.
int g_progress = 0;
void countProgress(int32) { ++g_progress; }

TEST_F(PluginFrame, EventsCallTheCallbackForKnownEventsOnly) {
  // Nothing has been wired at this point, so this also shows that init answers 0 without a plug-in
  // node.
  ASSERT_EQ(lib.init(cache(), nullptr), 0);
  struct Case {
    int32 event;
    int calls;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {7, 0}, {0, 0}, {-1, 0}};
  for (const Case& c : cases) {
    g_progress = 0;
    // OnEvent answers 1 for unknown events too, so the number of callbacks is what tells them
    // apart.
    EXPECT_EQ(manager->OnEvent(c.event, 0, 0, &countProgress), 1);
    EXPECT_EQ(g_progress, c.calls) << "event " << c.event;
  }
  EXPECT_EQ(manager->reservedMgr4(nullptr), 0);
}

}  // namespace
