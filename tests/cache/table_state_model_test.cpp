// The table state against a model of its promises: random sequences of
// loads, refreshes (whole and by key, with on-demand insertions failing
// while they read), row drops, insertions and back-end outages, first on the
// state alone as the plug-in's paths drive it, then on a real node through
// its service interface. QVMDB_TABLE_STATE_SEED reproduces a run.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/table_state.h"
#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

unsigned seedOfRun(const char* what) {
  const char* given = std::getenv("QVMDB_TABLE_STATE_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device{}();
  std::printf("%s: seed %u (QVMDB_TABLE_STATE_SEED reproduces)\n", what, seed);
  return seed;
}

// How a refresh's work ends: its rows all in, the back-end unreadable (no
// local row touched), the copy failing half-way, or the copy meeting other
// columns than the local table's.
enum class Outcome { kOk, kBackEndUnreadable, kCopyFailed, kColumnsDiffer };

// One table with its registry, driven through the transitions in the order
// the plug-in's paths make them.
struct Table {
  Table() {
    info.szTableName = name;
    EXPECT_EQ(TableState::registerIn(info, registry), 0);
  }
  void startLoad(bool ok, bool described) {
    if (ok || described) info.pFields = fields;
    TableState::loadedAtStart(info, ok);
  }
  // A refresh (updateLocalTable); `meanwhile` runs between its plan and its
  // swap, as an on-demand caller on another thread may.
  void refresh(Outcome outcome, const std::function<void()>& meanwhile) {
    qv::MutexLock serial(info.refreshMutex);
    const TableState::RefreshPlan plan = TableState::planRefresh(info);
    TableState::fenceInsertions(info);
    if (meanwhile) meanwhile();
    TableState::swapBegins(info);
    const bool ok = outcome == Outcome::kOk;
    if (outcome != Outcome::kBackEndUnreadable) {
      if (plan.load) {
        TableState::loadedAgain(info, ok);
        if (ok) info.pFields = fields;
      } else if (outcome == Outcome::kColumnsDiffer) {
        TableState::columnsDiffer(info);
      }
    }
    if (ok) {
      TableState::refreshed(info, plan, plan.widen);
    } else {
      TableState::refreshFailed(info, plan, outcome != Outcome::kBackEndUnreadable);
    }
  }
  // dropLocalRows.
  void drop(bool ok) {
    qv::MutexLock serial(info.refreshMutex);
    TableState::swapBegins(info);
    TableState::rowsDropped(info, ok);
  }
  // An on-demand insertion of rows read while the generation was `seen`:
  // only into a usable table that has not changed since. True when tried.
  bool insert(unsigned seen, bool ok, bool columnsDiffer) {
    if (TableState::generation(info) != seen || !TableState::usable(info)) return false;
    if (ok) {
      TableState::inserted(info);
    } else {
      TableState::insertionFailed(info, columnsDiffer);
    }
    return true;
  }

  char name[8] = "T";
  FieldDescriptor fields[1] = {};
  CSysTable registry;
  TableInfo info{};
};

// What the model remembers between steps.
struct Memory {
  unsigned generation = 0;
  bool intact = false;  // no local row changed since the table was last usable
  bool staleLogged = false;
};

void checkAlways(const Table& t, const Memory& m, const std::string& step) {
  const TableInfo& info = t.info;
  // The table list and the routing read one status.
  ASSERT_EQ(t.registry.statusOf("T"), TableState::status(info)) << step;
  ASSERT_EQ(t.registry.getTableStatus("T"), statusNumber(TableState::status(info))) << step;
  // Routing trusts a usable table: nothing may be pending on it.
  if (TableState::usable(info)) {
    ASSERT_FALSE(TableState::needsLoad(info)) << step;
    ASSERT_FALSE(TableState::needsFullRefresh(info)) << step;
  }
  // Stale answers come only from rows untouched since they were good (a
  // load met since may have found the back-end's columns changed: the rows
  // are still the old copy).
  if (TableState::lastGoodKept(info)) {
    ASSERT_FALSE(TableState::usable(info)) << step;
    ASSERT_TRUE(m.intact) << step;
  }
  ASSERT_GE(TableState::generation(info), m.generation) << step;
}

// After a failure, the table is set aside until a refresh that replaces
// every row (or loads it again).
void checkFailed(Table& t, bool mustLoad, const std::string& step) {
  qv::MutexLock serial(t.info.refreshMutex);
  ASSERT_FALSE(TableState::usable(t.info)) << step;
  ASSERT_TRUE(TableState::needsRetry(t.info)) << step;
  const TableState::RefreshPlan plan = TableState::planRefresh(t.info);
  ASSERT_TRUE(plan.widen) << step;
  if (mustLoad) {
    ASSERT_TRUE(plan.load) << step;
  }
}

TEST(TableStateModel, RandomSequencesKeepThePromises) {
  std::mt19937 rng(seedOfRun("table state alone"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const Outcome outcomes[] = {Outcome::kOk, Outcome::kOk, Outcome::kBackEndUnreadable,
                              Outcome::kCopyFailed, Outcome::kColumnsDiffer};
  for (int run = 0; run < 300; ++run) {
    Table t;
    Memory m;
    const bool loaded = pick(4) != 0;
    t.startLoad(loaded, pick(2) == 0);
    m.intact = loaded;
    std::string trail = "start " + std::to_string(loaded);
    if (!loaded) checkFailed(t, true, trail);
    for (int step = 0; step < 60 && !::testing::Test::HasFatalFailure(); ++step) {
      const unsigned before = TableState::generation(t.info);
      const bool wasUsable = TableState::usable(t.info);
      switch (pick(5)) {
        case 0:
        case 1: {  // a refresh, whole or by key: the state sees the same path
          const Outcome outcome = outcomes[pick(5)];
          // An insertion that read before the refresh's fence, failing.
          const int interleave = pick(4);
          bool raced = false;
          const bool load = TableState::needsLoad(t.info) || t.info.pFields == nullptr;
          t.refresh(outcome, [&] {
            if (interleave < 2) return;
            raced = t.insert(TableState::generation(t.info), false, interleave == 3);
          });
          trail += " refresh" + std::to_string(static_cast<int>(outcome)) +
                   (raced ? "+insertfail" + std::to_string(interleave) : "");
          ASSERT_GT(TableState::generation(t.info), before) << trail;
          if (outcome != Outcome::kBackEndUnreadable) m.intact = false;
          if (outcome != Outcome::kOk) {
            checkFailed(t, load || outcome == Outcome::kColumnsDiffer, trail);
          } else if (!raced) {
            ASSERT_TRUE(TableState::usable(t.info)) << trail;
          }
          if (TableState::usable(t.info)) m.staleLogged = false;
          break;
        }
        case 2: {  // every local row dropped
          const bool ok = pick(4) != 0;
          const bool neededLoad = TableState::needsLoad(t.info);
          t.drop(ok);
          trail += ok ? " drop" : " dropfail";
          m.intact = false;
          ASSERT_GT(TableState::generation(t.info), before) << trail;
          if (!ok) checkFailed(t, neededLoad, trail);
          if (ok && !neededLoad) {
            ASSERT_TRUE(TableState::usable(t.info)) << trail;
          }
          break;
        }
        case 3: {  // an on-demand insertion, with a generation read now or long ago
          const unsigned seen = pick(4) == 0 ? before - 1 : before;
          const int kind = pick(4);
          const bool ok = kind == 1 || kind == 2;
          const bool tried = t.insert(seen, ok, kind == 3);
          trail += " insert" + std::to_string(kind) + (tried ? "" : "(refused)");
          ASSERT_EQ(tried, wasUsable && seen == before) << trail;
          if (tried && !ok) {
            ASSERT_EQ(TableState::generation(t.info), before)
                << "an undone insertion changes no row";
            ASSERT_FALSE(TableState::usable(t.info)) << trail;
            if (kind == 3) checkFailed(t, true, trail);
          } else if (tried) {
            ASSERT_GT(TableState::generation(t.info), before) << trail;
            m.intact = false;
          }
          break;
        }
        default: {  // a query answered from the last good copy, while it is kept
          if (!TableState::lastGoodKept(t.info)) break;
          trail += " stale";
          ASSERT_EQ(TableState::firstStaleAnswer(t.info), !m.staleLogged) << trail;
          m.staleLogged = true;
          break;
        }
      }
      if (TableState::usable(t.info)) m.intact = true;
      checkAlways(t, m, trail);
      m.generation = TableState::generation(t.info);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A table the registry does not hold (its name was cut when stored) is never
// answered locally, whatever its loads say.
TEST(TableStateModel, UnregisteredTableStaysSetAside) {
  CSysTable registry;
  TableInfo info{};
  std::string longName(70, 'n');
  info.szTableName = &longName[0];
  ASSERT_EQ(TableState::registerIn(info, registry), 0);
  TableState::loadedAtStart(info, true);
  EXPECT_FALSE(TableState::usable(info));
  {
    qv::MutexLock serial(info.refreshMutex);
    TableState::rowsDropped(info, true);
  }
  EXPECT_FALSE(TableState::usable(info));
}

// The same promises on a node: writes, refreshes, notices, on-demand misses
// and back-end outages through its interfaces. After each step the table
// list agrees with where queries go, and a table answered locally holds the
// back-end's rows.
TEST(TableStateModel, NodeRoutesByTheStateItShows) {
  NodeFixture node;
  node.backend({"CREATE TABLE w_src (id INTEGER PRIMARY KEY, s INTEGER)",
                "CREATE TABLE p_src (id INTEGER PRIMARY KEY, s INTEGER)"});
  for (int id = 1; id <= 6; ++id) {
    node.backend({"INSERT INTO w_src VALUES (" + std::to_string(id) + ", 0)",
                  "INSERT INTO p_src VALUES (" + std::to_string(id) + ", 0)"});
  }
  ASSERT_EQ(node.start("<t name=\"W\" logic_name=\"main\" type=\"1\"><statement>"
                       "<select>id,s</select><from>w_src</from></statement></t>"
                       "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement>"
                       "<select>id,s</select><from>p_src</from></statement></t>"),
            0);
  CMDBImpl* impl = node.impl;
  TableInfo* w = node.table("W");
  TableInfo* p = node.table("P");
  const int32 session = impl->getUpdateSession();
  ASSERT_GE(session, 0);
  std::mt19937 rng(seedOfRun("node"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  bool outage = false;
  std::string trail;
  for (int step = 0; step < 120; ++step) {
    const std::string key = "id=" + std::to_string(1 + pick(6));
    TableInfo* table = pick(2) == 0 ? w : p;
    const unsigned before = TableState::generation(*table);
    int32 result = -1;
    bool changesRows = true;
    switch (pick(6)) {
      case 0:
        result = impl->Update(table->szTableName, "s=s+1", key.c_str());
        trail += std::string(" update ") + table->szTableName;
        break;
      case 1:
        result = impl->RefreshLocal(table->szTableName, pick(2) == 0 ? "" : key.c_str());
        trail += std::string(" refresh ") + table->szTableName;
        break;
      case 2: {
        const bool whole = pick(2) == 0;
        result = impl->applyNotice(table, whole ? "" : key.c_str(), whole);
        trail += std::string(" notice ") + table->szTableName;
        break;
      }
      case 3:
        NodeFixture::drain(impl->QueryByKey(session, "P", "*", key.c_str()));
        trail += " miss P";
        changesRows = false;
        break;
      default:
        outage = !outage;
        node.recorder->refuseConnections = outage;
        trail += outage ? " outage" : " back";
        changesRows = false;
        break;
    }
    if (changesRows && result == 0) {
      ASSERT_GT(TableState::generation(*table), before) << trail;
      ASSERT_TRUE(TableState::usable(*table)) << trail;
    }
    for (TableInfo* t : {w, p}) {
      ASSERT_EQ(node.status(t->szTableName), statusNumber(TableState::status(*t))) << trail;
    }
    if (outage) continue;
    const std::uint64_t reads = CMDBImpl::backEndReadsOnThisThread();
    const qvtest::Rows answered =
        qvtest::sorted(NodeFixture::drain(impl->Query(session, "W", "*", nullptr)));
    ASSERT_EQ(CMDBImpl::backEndReadsOnThisThread() == reads, TableState::usable(*w)) << trail;
    ASSERT_EQ(answered, qvtest::sorted(node.backendRows("select id,s from w_src"))) << trail;
  }
  // Whatever the sequence left, the back-end back and one refresh of each
  // table bring both to local answers.
  node.recorder->refuseConnections = false;
  for (const char* name : {"W", "P"}) {
    ASSERT_EQ(impl->RefreshLocal(name, ""), 0) << trail;
    EXPECT_TRUE(TableState::usable(*node.table(name))) << name << trail;
  }
  impl->closeUpdateSession(session);
}

}  // namespace
