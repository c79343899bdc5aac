// The node under injected faults: for each scenario, runs it again and again
// with the Nth faultable call failing (a host service's call or one of the
// plug-in's own allocations), N = 1, 2, 3 ... until a run finishes with no
// fault fired. Every run must end in a result its interface allows, within
// a bound, and leave every table whose status says local equal to the
// back-end; ASan's leak check at exit covers what the runs left behind.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "host/component_ids.h"
#include "manage/mdb_mgr.h"
#include "platform/runtime/transport/message_centre.h"
#include "platform/runtime/transport/rtransmit_bus.h"
#include "plugin/mdb_result_set.h"
#include "store/sys_table.h"
#include "sync/mdb_sync_thread.h"
#include "sync/rtrans_thread.h"
#include "sync/sync_notice.h"
#include "tests/support/eventually.h"
#include "tests/support/fault_injection.h"
#include "tests/support/mc_test_client.h"
#include "tests/support/node_fixture.h"

namespace {

using qvtest::Rows;
using qvtest::sorted;

enum class Mode { kReliable, kCentre };

// W is cached whole with an ordered index, P by key (its back-end key is
// id).
const char* kTables =
    "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>w_src</from></statement><indexs><i name=\"s\" type=\"2\"/></indexs></t>"
    "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,s</select>"
    "<from>p_src</from></statement></t>";
// Notices go to a peer of the group, app#2, and to a neighbour entry; neither
// need be there.
const char* kSyncs =
    "<syncs><r as_group_name=\"app\" first=\"1\" last=\"2\"/>"
    "<r ar_ospf_name=\"ospf1\" ar_nbr_name=\"nbr1\"/></syncs>";
const std::vector<std::string> kTableNames{"W", "P"};

// The longest a run may take: a hang fails the run instead of the suite's
// time-out.
constexpr auto kRunBound = std::chrono::seconds(20);

// One node whose host services all fail on the armed call, with the
// transports of its mode.
class FaultedNode {
 public:
  explicit FaultedNode(Mode mode) : m_mode(mode) {
    node.backend({"CREATE TABLE w_src (id INTEGER, s INTEGER)", "INSERT INTO w_src VALUES (1, 1)",
                  "INSERT INTO w_src VALUES (2, 2)",
                  "CREATE TABLE p_src (id INTEGER PRIMARY KEY, s INTEGER)",
                  "INSERT INTO p_src VALUES (1, 1)", "INSERT INTO p_src VALUES (2, 2)"});
    node.wrapService = [this](const char* id, IKnown* service) -> IKnown* {
      IKnown* wrapper = nullptr;
      const std::string name = id;
      if (name == qvid::kQVDB) {
        wrapper = qvfault::wrapQVDB(static_cast<IQVDBService*>(service));
      } else if (name == qvid::kPackSvr) {
        wrapper = qvfault::wrapPackService(static_cast<IPackService*>(service));
      } else {
        wrapper = qvfault::wrapEsbFactory(static_cast<IESBMessageFactory*>(service));
      }
      m_wrappers.push_back(wrapper);
      return wrapper;
    };
    if (mode == Mode::kReliable) {
      node.bus = m_bus;
      node.rtransmitFactory = [this](const std::string& key) {
        return qvfault::wrapRTransmit(qvrt::createRTransmit(m_bus, key));
      };
    } else {
      m_core = qvrt::createCoreService(m_centre);
      node.core = qvfault::wrapCore(m_core);
      m_wrappers.push_back(node.core);
    }
  }
  ~FaultedNode() {
    if (session >= 0) node.impl->closeUpdateSession(session);
    node.stop();
    for (IKnown* wrapper : m_wrappers) qvfault::destroy(wrapper);
    if (m_core != nullptr) m_core->Release();
  }
  FaultedNode(const FaultedNode&) = delete;
  FaultedNode& operator=(const FaultedNode&) = delete;

  int32 start() {
    return node.start(kTables, m_mode == Mode::kCentre ? "mc_sync=\"1\"" : "", kSyncs);
  }
  // Starts the worker; in the centre's mode waits until it has subscribed
  // or given up.
  void startWorker() {
    node.impl->onEvent(1, nullptr);
    if (m_mode == Mode::kCentre && node.centreWorker() != nullptr) {
      qvtest::eventually([&] {
        int32 status = node.centreWorker()->status();
        return status == 4 || status == -1 || status == 5;
      });
    }
  }
  bool workerReady() const {
    if (m_mode == Mode::kReliable) return node.transmitWorker() != nullptr;
    return node.centreWorker() != nullptr && node.centreWorker()->status() == 4;
  }

  // Sends the node a notice for the rows of W that `where` selects, as a
  // peer would, over the node's transport but outside the faulted services.
  void sendNotice(const char* where) {
    IPackService* packs = node.packer;
    if (m_mode == Mode::kReliable) {
      IPacker* packer = qvsync::packNotice(packs, nullptr, "W", where);
      ASSERT_NE(packer, nullptr);
      IESBMessage* message = node.esb->NewMessage();
      message->GetItem(qvsync::kItemDestination)->SetString("app#1", qvsync::kIndexKey);
      message->GetItem(qvsync::kItemDestination)->SetString(qvid::kMdb, qvsync::kIndexComponent);
      void* data = packer->PackedBuffer();
      message->GetItem(qvsync::kItemBody)->SetRawData(data, packer->PackedLength());
      packer->FreePacked(data);
      packer->Release();
      IRTransmit* peer = qvrt::createRTransmit(m_bus, "app#2");
      ASSERT_EQ(peer->AddToSendQueue(message, qvid::kMdb, 120), 0);
      peer->Release();
    } else {
      IPacker* packer = qvsync::packNotice(packs, "peer_svr#2", "W", where);
      ASSERT_NE(packer, nullptr);
      IKnown* core = qvrt::createCoreService(m_centre);
      IMcClientApi* client = qvtest::clientOf(core);
      IPublisher* publisher = client->NewPublish(16, 0);
      ASSERT_EQ(publisher->PublishPacked("qvmdb_sync", packer->PackedView(), 1000, false), 0);
      publisher->Release();
      packer->Release();
      core->Release();
    }
  }
  // Waits until the worker has handled what its transport holds.
  bool settle() {
    if (m_mode == Mode::kCentre) {
      m_centre->drain();
      return node.centreWorker() == nullptr || node.centreWorker()->waitUntilIdle(8000);
    }
    return node.transmitWorker() == nullptr || node.transmitWorker()->waitUntilIdle(8000);
  }

  // A table's status: 0 local, 1 not, -1 when the node has no registry.
  int32 status(const std::string& table) const { return node.status(table); }

  // Every table whose status says local holds the back-end's rows: all of
  // them for W, for P only back-end rows and no key twice.
  void expectLocalCopiesTrue(const std::string& run, bool current) {
    if (node.impl == nullptr || node.impl->configuration() == nullptr) return;
    for (const std::string& table : kTableNames) {
      if (status(table) != 0) continue;
      Rows local = sorted(node.localRows(table));
      Rows back = sorted(
          node.backendRows("SELECT id, s FROM " + std::string(table == "W" ? "w_src" : "p_src")));
      if (table == "W") {
        // Rows changed behind the node's back may still be the old ones
        // while it has not said that it read them again.
        if (!current && !m_untoldBefore.empty() && local == m_untoldBefore) continue;
        EXPECT_EQ(local, back) << run << ": table W is local";
      } else {
        std::set<std::string> keys;
        for (const std::string& row : local) {
          EXPECT_TRUE(std::binary_search(back.begin(), back.end(), row))
              << run << ": P holds " << row;
          EXPECT_TRUE(keys.insert(row.substr(0, row.find('|'))).second)
              << run << ": P holds the key of " << row << " twice";
        }
      }
    }
  }

  // Changes W's back-end rows without telling the node.
  void changeUntold(const std::string& sql) {
    m_untoldBefore = sorted(node.backendRows("SELECT id, s FROM w_src"));
    node.backend({sql});
  }

  NodeFixture node;
  // The session the queries are asked on, opened once the node is started.
  int32 session = -1;

 private:
  Mode m_mode;
  std::shared_ptr<qvrt::InProcessBus> m_bus = std::make_shared<qvrt::InProcessBus>();
  std::shared_ptr<qvrt::MessageCentre> m_centre = std::make_shared<qvrt::MessageCentre>();
  IKnown* m_core = nullptr;
  std::vector<IKnown*> m_wrappers;
  Rows m_untoldBefore;  // W's back-end rows before changeUntold
};

struct Scenario {
  std::string name;
  Mode mode = Mode::kReliable;
  // Unfaulted: what comes before the faulted step (the node is not started
  // yet when it runs).
  std::function<void(FaultedNode&)> prepare;
  // The faulted step with its checks of the result. True when the node
  // has said that its copies are current (rows changed untold included).
  std::function<bool(FaultedNode&, const std::string& run)> act;
};

// Runs the scenario for N = 1, 2, ... until a run reaches no armed call;
// the number of faults tried.
long runWithFaults(const Scenario& scenario) {
  std::map<std::string, int> kinds;  // the calls failed, by name
  long nth = 1;
  for (;; ++nth) {
    const std::string run = scenario.name + " with call " + std::to_string(nth) + " failing";
    FaultedNode faulted(scenario.mode);
    if (scenario.prepare) scenario.prepare(faulted);
    if (::testing::Test::HasFatalFailure()) return nth;
    qvfault::arm(nth);
    auto done = std::async(std::launch::async, [&] { return scenario.act(faulted, run); });
    if (done.wait_for(kRunBound) != std::future_status::ready) {
      std::fprintf(stderr, "%s: no end within the bound (failing %s)\n", run.c_str(),
                   qvfault::firedAt().c_str());
      std::abort();
    }
    const bool current = done.get();
    qvfault::disarm();
    const std::string at = qvfault::firedAt();
    faulted.expectLocalCopiesTrue(run + " (" + at + ")", current);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << run << ": the failing call was " << at;
      return nth;
    }
    if (at.empty()) break;
    ++kinds[at];
  }
  std::string tried;
  for (const auto& [kind, count] : kinds) {
    tried += (tried.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  std::printf("[ faults ] %s: %ld faults tried (%s)\n", scenario.name.c_str(), nth - 1,
              tried.c_str());
  return nth - 1;
}

// A started node with its worker running.
void started(FaultedNode& f) {
  ASSERT_EQ(f.start(), 0);
  f.startWorker();
  ASSERT_TRUE(f.workerReady());
  f.session = f.node.impl->getUpdateSession();
  ASSERT_GE(f.session, 0);
}

// A set handed out must hold the back-end's rows for its condition.
void expectSetTrue(FaultedNode& f, IR4ResultSet* set, const std::string& sql,
                   const std::string& run) {
  if (set == nullptr) return;
  EXPECT_EQ(sorted(NodeFixture::drain(set)), sorted(f.node.backendRows(sql))) << run;
}

// A write's result as its interface gives them, against what the back-end
// holds afterwards: refused ones left it as it was, accepted ones changed it,
// and success means the table's copy is local again.
void expectWriteResult(FaultedNode& f, int32 result, const Rows& before, const std::string& run,
                       const std::string& table = "W") {
  Rows after = sorted(
      f.node.backendRows(table == "W" ? "SELECT id, s FROM w_src" : "SELECT id, s FROM p_src"));
  if (result == -4 || result == -5) {
    EXPECT_EQ(after, before) << run << ": refused, yet the back-end changed";
  } else {
    EXPECT_TRUE(result == 0 || result == -1001) << run << ": result " << result;
    EXPECT_NE(after, before) << run << ": the write is not in the back-end";
    if (result == 0) {
      EXPECT_EQ(f.status(table), 0) << run << ": success with " << table << " not local";
    }
  }
}

Rows wRows(FaultedNode& f) { return sorted(f.node.backendRows("SELECT id, s FROM w_src")); }

// One management call, its request and reply packed outside the faulted
// services; the reply packer is handed to the plug-in wrapped. The reply's
// status number (error_no), or `kNoStatus` when the reply holds none.
constexpr int32 kNoStatus = 1 << 30;

int32 manage(FaultedNode& f, int32 id, const std::vector<std::string>& values,
             const std::string& run) {
  static const char* const kFields[] = {"table_name", "where"};
  IPackService* packs = f.node.packer;
  IPacker* request = packs->GetPacker(1);
  request->StartPacking();
  request->AddColumn("function_id", 'I', 10, 0);
  for (std::size_t i = 0; i < values.size(); ++i) request->AddColumn(kFields[i], 'S', 255, 4);
  request->PutInteger(id);
  for (const std::string& value : values) request->PutString(value.c_str());
  request->FinishPacking();
  IR4ResultSet* requestSet =
      packs->OpenUnpacker(request->PackedView()->data(), request->PackedView()->length());
  request->Release();
  IPacker* inner = packs->GetPacker(1);
  IPacker* response = qvfault::wrapPacker(inner);
  inner->StartPacking();
  int32 result = f.node.manager()->Execute(requestSet, response);
  EXPECT_TRUE(result == 0 || result == -1) << run << ": " << result;
  requestSet->Release();
  // The host finishes the reply; a reply the plug-in could not fill is
  // not one the host can read.
  int32 status = kNoStatus;
  if (inner->FinishPacking() == 0) {
    IR4ResultSet* reply =
        packs->OpenUnpacker(inner->PackedView()->data(), inner->PackedView()->length());
    if (reply != nullptr && reply->isEmptySet() == 0 && reply->findColIndex("error_no") >= 0) {
      status = reply->getIntByName("error_no");
    }
    if (reply != nullptr) reply->Release();
  }
  response->Release();
  return status;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> list;
  for (Mode mode : {Mode::kReliable, Mode::kCentre}) {
    const std::string suffix = mode == Mode::kReliable ? " (reliable transmit)" : " (centre)";
    list.push_back({"start-up" + suffix, mode, nullptr, [](FaultedNode& f, const std::string& run) {
                      int32 result = f.start();
                      EXPECT_TRUE(result == 0 || result == -1) << run << ": " << result;
                      if (result == 0) f.startWorker();
                      return true;
                    }});
    // A peer's notice is how the node hears of the change: it must come
    // out local and current, or not local.
    list.push_back({"received notice" + suffix, mode,
                    [](FaultedNode& f) {
                      started(f);
                      f.changeUntold("UPDATE w_src SET s = 9 WHERE id = 1");
                    },
                    [](FaultedNode& f, const std::string& run) {
                      f.sendNotice("id=1");
                      EXPECT_TRUE(f.settle()) << run;
                      return true;
                    }});
  }
  list.push_back({"Query", Mode::kReliable, started, [](FaultedNode& f, const std::string& run) {
                    expectSetTrue(f, f.node.impl->Query(f.session, "W", "*", "id=1"),
                                  "SELECT id, s FROM w_src WHERE id=1", run);
                    return true;
                  }});
  // P asked by another column than its key is answered by the back-end.
  list.push_back({"Query answered by the back-end", Mode::kReliable, started,
                  [](FaultedNode& f, const std::string& run) {
                    expectSetTrue(f, f.node.impl->Query(f.session, "P", "s,id", "s=2"),
                                  "SELECT s, id FROM p_src WHERE s=2", run);
                    return true;
                  }});
  list.push_back({"QueryByKey, a hit", Mode::kReliable,
                  [](FaultedNode& f) {
                    started(f);
                    NodeFixture::drain(f.node.impl->QueryByKey(f.session, "P", "*", "id=1"));
                  },
                  [](FaultedNode& f, const std::string& run) {
                    expectSetTrue(f, f.node.impl->QueryByKey(f.session, "P", "*", "id=1"),
                                  "SELECT id, s FROM p_src WHERE id=1", run);
                    return true;
                  }});
  list.push_back(
      {"QueryByKey, a miss", Mode::kReliable, started, [](FaultedNode& f, const std::string& run) {
         expectSetTrue(f, f.node.impl->QueryByKey(f.session, "P", "*", "id=2"),
                       "SELECT id, s FROM p_src WHERE id=2", run);
         return true;
       }});
  list.push_back({"Update", Mode::kReliable, started, [](FaultedNode& f, const std::string& run) {
                    Rows before = wRows(f);
                    expectWriteResult(f, f.node.impl->Update("W", "s=5", "id=1"), before, run);
                    return true;
                  }});
  // P is refreshed by its key, its held rows and the keys the write chose.
  list.push_back({"Update of a table with a key", Mode::kReliable,
                  [](FaultedNode& f) {
                    started(f);
                    NodeFixture::drain(f.node.impl->QueryByKey(f.session, "P", "*", "id=1"));
                  },
                  [](FaultedNode& f, const std::string& run) {
                    Rows before = sorted(f.node.backendRows("SELECT id, s FROM p_src"));
                    expectWriteResult(f, f.node.impl->Update("P", "s=5", "id<=2"), before, run,
                                      "P");
                    return true;
                  }});
  list.push_back(
      {"DeleteFrom", Mode::kReliable, started, [](FaultedNode& f, const std::string& run) {
         Rows before = wRows(f);
         expectWriteResult(f, f.node.impl->DeleteFrom("W", "id=2"), before, run);
         return true;
       }});
  list.push_back({"Insert", Mode::kReliable, started, [](FaultedNode& f, const std::string& run) {
                    Rows before = wRows(f);
                    expectWriteResult(f, f.node.impl->Insert("W", "id,s", "3,3", "id=3"), before,
                                      run);
                    return true;
                  }});
  list.push_back({"RefreshLocal", Mode::kReliable,
                  [](FaultedNode& f) {
                    started(f);
                    f.changeUntold("UPDATE w_src SET s = 7 WHERE id = 2");
                  },
                  [](FaultedNode& f, const std::string& run) {
                    int32 result = f.node.impl->RefreshLocal("W", "id=2");
                    EXPECT_TRUE(result == 0 || result == -1001) << run << ": " << result;
                    if (result == 0) {
                      EXPECT_EQ(f.status("W"), 0) << run;
                    }
                    return result == 0;
                  }});
  // Every management function; the reloads after a change the node was not
  // told of, which they must bring in when their reply says they succeeded.
  struct Call {
    int32 id;
    std::vector<std::string> values;
    bool reloads;
  };
  const Call calls[] = {{0, {}, false},       {1, {}, false}, {2, {"W", "id=1"}, false},
                        {3, {"W", ""}, true}, {4, {}, true},  {5, {"W", "id=1"}, true},
                        {6, {}, true},        {7, {}, false}};
  for (const Call& call : calls) {
    list.push_back({"management function " + std::to_string(call.id), Mode::kReliable,
                    [call](FaultedNode& f) {
                      started(f);
                      if (call.reloads) f.changeUntold("UPDATE w_src SET s = 8 WHERE id = 1");
                    },
                    [call](FaultedNode& f, const std::string& run) {
                      return manage(f, call.id, call.values, run) == 0 || !call.reloads;
                    }});
  }
  return list;
}

const std::vector<Scenario>& allScenarios() {
  static const std::vector<Scenario> list = scenarios();
  return list;
}

class FaultInjection : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultInjection, EveryRunEndsInItsContractAndLeavesLocalTablesTrue) {
  EXPECT_GT(runWithFaults(allScenarios()[GetParam()]), 0) << "no faultable call was reached";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection,
                         ::testing::Range(std::size_t{0}, allScenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name;
                           for (char c : allScenarios()[param.param].name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// Faults the runs above once found, each failing the first call of its kind.
TEST(FaultsFound, EachEndsAsItsInterfaceSays) {
  struct Case {
    std::string name;
    Mode mode;
    const char* call;
    // Runs with the call armed; disarms when its step is done.
    std::function<void(FaultedNode&)> act;
  };
  auto write = [](FaultedNode& f) {
    Rows before = wRows(f);
    int32 result = f.node.impl->Update("W", "s=5", "id=1");
    qvfault::disarm();
    EXPECT_EQ(result, -5) << "nothing was written";
    EXPECT_EQ(wRows(f), before);
  };
  auto refresh = [](FaultedNode& f) {
    f.changeUntold("UPDATE w_src SET s = 7 WHERE id = 2");
    qvfault::armAt("allocation");
    int32 result = f.node.impl->RefreshLocal("W", "id=2");
    qvfault::disarm();
    EXPECT_EQ(result, -1001);
    EXPECT_EQ(f.status("W"), 1) << "rows not read again are not served";
  };
  auto notice = [](FaultedNode& f) {
    f.sendNotice("id=1");
    EXPECT_TRUE(f.settle());
    qvfault::disarm();
    EXPECT_EQ(f.status("W"), 0);
    EXPECT_EQ(sorted(f.node.localRows("W")), wRows(f)) << "the change reached the copy";
  };
  const Case cases[] = {
      {"a write whose statement cannot be made", Mode::kReliable, "allocation", write},
      {"a refresh whose local select cannot be made", Mode::kReliable, nullptr, refresh},
      {"an unreadable notice", Mode::kReliable, "pack.OpenUnpacker", notice},
      {"an unreadable notice", Mode::kCentre, "pack.OpenUnpacker", notice},
      {"a delivery that cannot be loaded", Mode::kCentre, "esb.SetBuffer", notice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.mode == Mode::kCentre ? " (centre)" : " (reliable transmit)"));
    FaultedNode f(c.mode);
    started(f);
    if (c.call != nullptr) {
      f.changeUntold("UPDATE w_src SET s = 9 WHERE id = 1");
      qvfault::armAt(c.call);
    }
    c.act(f);
    qvfault::disarm();
    EXPECT_TRUE(qvfault::fired());
  }
}

// The plug-in's first objects, as the host makes them, when memory runs
// out: no main object, or one without its container, which it does not
// offer as found.
extern "C" int32 GetMDBInfo(int32 index, PluginInfo* info);

TEST(FaultsFound, AMainObjectThatCannotBeMadeWholeSaysSo) {
  PluginInfo info{};
  ASSERT_EQ(GetMDBInfo(0, &info), 1);
  qvfault::armAt("allocation");
  EXPECT_EQ(info.lpInstance(), nullptr);
  EXPECT_EQ(qvfault::firedAt(), "allocation");

  // Which allocation is the container's depends on the members made
  // before it: the first that leaves it unmade is the one.
  IKnown* instance = nullptr;
  CMDBImpl* impl = nullptr;
  for (long nth = 2; impl == nullptr; ++nth) {
    ASSERT_LT(nth, 20) << "no allocation left the container unmade";
    qvfault::armAt("allocation", nth);
    IKnown* made = info.lpInstance();
    qvfault::disarm();
    ASSERT_TRUE(qvfault::fired());
    if (made == nullptr) continue;
    // As a host finds out: the wiring interface is refused.
    void* wiring = nullptr;
    if (made->QueryInterface(qvid::kIoC, &wiring) == 0) {
      instance = made;
      impl = static_cast<CMDBImpl*>(static_cast<IMdbService*>(made));
    } else {
      made->Release();
    }
  }
  void* found = &info;
  EXPECT_EQ(instance->QueryInterface(qvid::kIoC, &found), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(instance->QueryInterface(qvid::kManager, &found), 1);
  EXPECT_NE(found, nullptr);
  instance->Release();
}

// A local set of more columns than its inner text buffers, when memory
// runs out while it is made: it answers, or is not made; it never hands out
// a wrong value.
TEST(FaultsFound, AWideLocalSetStillAnswersWhenAnAllocationFails) {
  const int columns = CMdbResultSet::kTextColumns + 2;
  std::string create = "CREATE TABLE wide_src (c0 INTEGER";
  std::string values = "0";
  for (int i = 1; i < columns; ++i) {
    create += ", c" + std::to_string(i) + " INTEGER";
    values += ", " + std::to_string(i);
  }
  NodeFixture node;
  node.backend({create + ")", "INSERT INTO wide_src VALUES (" + values + ")"});
  ASSERT_EQ(node.start("<t name=\"WIDE\" logic_name=\"main\" type=\"1\"><statement>"
                       "<select>*</select><from>wide_src</from></statement></t>"),
            0);
  TableInfo* table = node.table("WIDE");
  ASSERT_NE(table, nullptr);
  int32 session = node.impl->getUpdateSession();
  // Every allocation of a local query fails in turn. Each ends in no set,
  // or in a set whose columns read right, except that a set left without
  // its further buffers reads them as no text (where no other way of
  // reading, made afresh, answers in its place).
  for (long nth = 1;; ++nth) {
    ASSERT_LT(nth, 30) << "allocations went on failing";
    qvfault::armAt("allocation", nth);
    IR4ResultSet* set = node.impl->getSetFromMDB(session, table, "*", nullptr);
    qvfault::disarm();
    const bool fired = qvfault::fired();
    if (set == nullptr) {
      ASSERT_TRUE(fired) << "no set, and no allocation failed";
      continue;
    }
    ASSERT_EQ(set->isEndOfSet(), 0);
    EXPECT_STREQ(set->getStrByIndex(1), "1");
    EXPECT_STREQ(set->getStrByIndex(CMdbResultSet::kTextColumns - 1),
                 std::to_string(CMdbResultSet::kTextColumns - 1).c_str());
    EXPECT_EQ(set->getIntByIndex(columns - 1), columns - 1);
    if (set->getStrByIndex(columns - 1) == nullptr) {
      EXPECT_TRUE(fired);
    } else {
      EXPECT_STREQ(set->getStrByIndex(columns - 1), std::to_string(columns - 1).c_str());
    }
    set->Release();
    if (!fired) break;
  }
  node.impl->closeUpdateSession(session);
}

}  // namespace
