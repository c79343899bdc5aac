// Tables whose load or refresh failed come back to local answers by
// themselves once the back-end answers again.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "plugin/refresh_retry.h"
#include "store/sys_table.h"
#include "tests/support/eventually.h"
#include "tests/support/node_fixture.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using qvtest::Rows;

// A whole table, a partial one and a whole one whose back-end table is
// missing at start-up (its load fails).
const char* kTables =
    "<t name=\"A\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>a_src</from></statement></t>"
    "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,s</select>"
    "<from>p_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"B\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>b_src</from></statement></t>";

class RefreshRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend({"CREATE TABLE a_src (id INTEGER, s INTEGER)", "INSERT INTO a_src VALUES (1, 1)",
                  "CREATE TABLE p_src (id INTEGER, s INTEGER)", "INSERT INTO p_src VALUES (1, 1)",
                  "INSERT INTO p_src VALUES (2, 2)"});
    node.start(kTables);
    ASSERT_EQ(status("B"), 1);
    int32 session = node.impl->getUpdateSession();
    NodeFixture::drain(node.impl->QueryByKey(session, "P", "*", "id=1"));
    node.impl->closeUpdateSession(session);
    ASSERT_EQ(node.localRows("P"), (Rows{"1|1"}));
    // Refreshes of A and P while every back-end read fails.
    failReads(1 << 30);
    EXPECT_EQ(node.impl->updateLocalTable(table("A"), ""), -12);
    EXPECT_EQ(node.impl->updateLocalTable(table("P"), "id=1"), -12);
    ASSERT_EQ(status("A"), 1);
    ASSERT_EQ(status("P"), 1);
    RetrySchedule quick;
    quick.firstMs = 5;
    quick.longestMs = 20;
    node.impl->setRetrySchedule(quick);
  }
  void TearDown() override { node.stop(); }

  // The back-end double: its next `count` reads fail, the later ones give
  // the real rows. Set before the retry thread starts.
  void failReads(int count) {
    failuresLeft = count;
    node.recorder->onQuery = [this](const std::string&, IR4ResultSet* set) -> IR4ResultSet* {
      if (failuresLeft.fetch_sub(1) <= 0) return set;
      set->Release();
      return nullptr;
    };
  }
  TableInfo* table(const char* name) { return node.table(name); }
  int32 status(const char* name) { return node.status(name); }
  bool allLocal() {
    for (const char* name : {"A", "P", "B"}) {
      if (status(name) != 0 || RefreshRetry::needsRetry(*table(name))) return false;
    }
    return true;
  }
  int logged(const char* text) {
    int found = 0;
    for (const Entry& e : node.log.at(qvloc::kRetryRun)) {
      if (!e.values.empty() && e.values[0] == text) ++found;
    }
    return found;
  }

  // The retry thread's waits, counted rather than sat out; each still
  // takes a moment, so that the thread does not spin. Declared before the
  // node, so that they outlive its thread.
  struct Waits {
    void note(long ms) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        made.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<long> sofar() {
      std::lock_guard<std::mutex> lock(mutex);
      return made;
    }
    std::mutex mutex;
    std::vector<long> made;
  } waits;
  NodeFixture node;
  std::atomic<int> failuresLeft{0};
};

TEST_F(RefreshRetryTest, EveryFailedTableComesBackWithNoWrite) {
  // Changes the failed refreshes missed, and the missing table made.
  node.backend({"UPDATE a_src SET s=10", "UPDATE p_src SET s=20",
                "CREATE TABLE b_src (id INTEGER, s INTEGER)", "INSERT INTO b_src VALUES (7, 7)"});
  failReads(3);
  node.recorder->clear();
  node.impl->onEvent(1, nullptr);
  ASSERT_TRUE(qvtest::eventually([&] { return allLocal(); }));

  EXPECT_EQ(node.localRows("A"), (Rows{"1|10"}));
  EXPECT_EQ(node.localRows("B"), (Rows{"7|7"}));
  // The partial table dropped its rows rather than copy its whole back-end
  // table; asked again, the key comes with its new value.
  EXPECT_EQ(node.localRows("P"), (Rows{}));
  for (const std::string& sql : node.recorder->statements())
    EXPECT_NE(sql, "select id,s from p_src");
  int32 session = node.impl->getUpdateSession();
  EXPECT_EQ(NodeFixture::drain(node.impl->QueryByKey(session, "P", "*", "id=1")), (Rows{"1|20"}));
  node.impl->closeUpdateSession(session);

  EXPECT_EQ(node.impl->refreshRetry()->recovered(), 3);
  EXPECT_GE(node.impl->refreshRetry()->attempts(), 4) << "three reads failed first";
  // Each table's series logged once at its start and once at its end.
  EXPECT_EQ(logged("表的本地副本不可用, 后台重试刷新"), 3);
  EXPECT_EQ(logged("后台重试刷新成功, 表恢复本地应答"), 3);
}

TEST_F(RefreshRetryTest, ABackEndThatStaysDownIsAskedLessAndLessUntilTheStop) {
  RetrySchedule counted;
  counted.firstMs = 5;
  counted.longestMs = 40;
  counted.pause = [this](long ms) { waits.note(ms); };
  node.impl->setRetrySchedule(counted);
  auto waitsSoFar = [this] { return waits.sofar(); };
  node.impl->onEvent(1, nullptr);
  const RefreshRetry& retry = *node.impl->refreshRetry();
  ASSERT_TRUE(qvtest::eventually([&] { return waitsSoFar().size() >= 8; }));
  // The wait doubles at each pass that still fails, up to the longest.
  std::vector<long> first = waitsSoFar();
  first.resize(8);
  EXPECT_EQ(first, (std::vector<long>{5, 10, 20, 40, 40, 40, 40, 40}));
  // The partial table needs no back-end to drop its rows: it alone is back.
  EXPECT_EQ(retry.recovered(), 1);
  EXPECT_EQ(status("P"), 0);
  EXPECT_EQ(logged("表的本地副本不可用, 后台重试刷新"), 3) << "one entry per series, not per try";

  node.impl->onEvent(2, nullptr);
  EXPECT_FALSE(retry.IsRunning());
  // One try of each failed table per pass, none between: after the first
  // pass (the partial table too) two whole tables a pass.
  const int32 attempts = retry.attempts();
  const int32 passes = static_cast<int32>(waitsSoFar().size());
  EXPECT_GE(attempts, 1 + 2 * (passes - 1));
  EXPECT_LE(attempts, 1 + 2 * passes);
  failuresLeft = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(retry.attempts(), attempts);
  EXPECT_EQ(status("A"), 1) << "no retry after the stop event";

  // Started again, it brings the tables back.
  node.backend({"CREATE TABLE b_src (id INTEGER, s INTEGER)"});
  node.impl->onEvent(1, nullptr);
  ASSERT_TRUE(qvtest::eventually([&] { return allLocal(); }));
}

// Whole tables asked while the back-end is down, after refreshes that
// could not read it: A is configured to answer from its old copy, N is not,
// and L has never had a copy (its load failed).
class StaleAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend({"CREATE TABLE a_src (id INTEGER, s INTEGER)", "INSERT INTO a_src VALUES (1, 1)",
                  "CREATE TABLE n_src (id INTEGER, s INTEGER)", "INSERT INTO n_src VALUES (1, 1)"});
    node.start(
        "<t name=\"A\" logic_name=\"main\" type=\"1\" stale_answers=\"1\"><statement>"
        "<select>id,s</select><from>a_src</from></statement></t>"
        "<t name=\"N\" logic_name=\"main\" type=\"1\"><statement>"
        "<select>id,s</select><from>n_src</from></statement></t>"
        "<t name=\"L\" logic_name=\"main\" type=\"1\" stale_answers=\"1\"><statement>"
        "<select>id,s</select><from>l_src</from></statement></t>");
    session = node.impl->getUpdateSession();
    backEndDown(true);
    for (const char* name : {"A", "N", "L"}) {
      EXPECT_NE(node.impl->updateLocalTable(table(name), ""), 0) << name;
      ASSERT_EQ(node.status(name), 1) << name;
    }
  }
  void TearDown() override {
    node.recorder->onQuery = nullptr;
    node.impl->closeUpdateSession(session);
    node.stop();
  }
  void backEndDown(bool down) {
    if (!down) {
      node.recorder->onQuery = nullptr;
      return;
    }
    node.recorder->onQuery = [](const std::string&, IR4ResultSet* set) -> IR4ResultSet* {
      set->Release();
      return nullptr;
    };
  }
  TableInfo* table(const char* name) { return node.table(name); }
  size_t staleEntries() { return node.log.at(qvloc::kImplStaleAnswer).size(); }

  NodeFixture node;
  int32 session = -1;
};

TEST_F(StaleAnswers, OnlyAConfiguredTableWithAGoodCopyAnswersFromIt) {
  struct Case {
    const char* table;
    bool answered;
  } cases[] = {{"A", true}, {"N", false}, {"L", false}};
  for (const Case& c : cases) {
    for (int byKey = 0; byKey < 2; ++byKey) {
      IR4ResultSet* set = byKey ? node.impl->QueryByKey(session, c.table, "*", "id=1")
                                : node.impl->Query(session, c.table, "*", "id=1");
      EXPECT_EQ(set != nullptr, c.answered) << c.table << " byKey " << byKey;
      if (set != nullptr) {
        EXPECT_EQ(NodeFixture::drain(set), (Rows{"1|1"})) << c.table;
      }
    }
  }
  EXPECT_EQ(table("A")->iStaleAnswers.load(), 2);
  EXPECT_EQ(staleEntries(), 1u) << "logged once per outage";

  // The back-end answers again: it answers the queries, and a second outage
  // after a good refresh is logged again.
  backEndDown(false);
  node.backend({"UPDATE a_src SET s=5"});
  EXPECT_EQ(NodeFixture::drain(node.impl->Query(session, "A", "*", "id=1")), (Rows{"1|5"}));
  EXPECT_EQ(node.impl->updateLocalTable(table("A"), ""), 0);
  backEndDown(true);
  node.backend({"UPDATE a_src SET s=6"});
  EXPECT_NE(node.impl->updateLocalTable(table("A"), ""), 0);
  EXPECT_EQ(NodeFixture::drain(node.impl->Query(session, "A", "*", "id=1")), (Rows{"1|5"}));
  EXPECT_EQ(staleEntries(), 2u);
  EXPECT_EQ(table("A")->iStaleAnswers.load(), 3);
}

}  // namespace
