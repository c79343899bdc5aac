// A caller walks a whole table with its set open and asks a partial table by
// key for each row, as services do (clients, then their accounts). The open
// set keeps the engine's hold shared, so no miss may wait for the exclusive
// hold an insertion needs, nor shut the node's other readers out while it
// tries, nor count the busy hold as a failure of the table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 1000;

const char* kTables =
    "<t name=\"C\" logic_name=\"main\" type=\"1\"><statement><select>id,name</select>"
    "<from>c_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"A\" logic_name=\"main\" type=\"0\"><statement><select>id,client,amount</select>"
    "<from>a_src</from></statement><indexs><index name=\"client\" type=\"1\"/></indexs></t>"
    "<t name=\"D\" logic_name=\"main\" type=\"1\"><statement><select>code,label</select>"
    "<from>d_src</from></statement></t>";

long long milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool isBackEnd(IR4ResultSet* set) { return static_cast<IResultSetEx*>(set)->isBackEndSet() != 0; }

TEST(OnDemandWhileWalking, MissesNeitherWaitNorHoldBackOtherReaders) {
  NodeFixture node;
  const std::string numbers =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
      "WHERE x < " +
      std::to_string(kClients) + ") ";
  node.backend({"CREATE TABLE c_src (id INTEGER, name VARCHAR(20))",
                numbers + "INSERT INTO c_src SELECT x, 'c' || x FROM n",
                "CREATE TABLE a_src (id INTEGER, client INTEGER, amount INTEGER)",
                numbers + "INSERT INTO a_src SELECT x, x, x * 10 FROM n",
                "CREATE TABLE d_src (code INTEGER, label VARCHAR(20))",
                "INSERT INTO d_src VALUES (1, 'one')"});
  ASSERT_EQ(node.start(kTables), 0);
  node.recorder->clear();

  // A reader of a third table, on a thread and a session of its own.
  std::atomic<bool> walking{true};
  std::atomic<int> otherAnswers{0};
  Clock::duration slowest{};
  std::thread other([&] {
    const int32 s = node.impl->getUpdateSession();
    while (walking.load()) {
      const Clock::time_point asked = Clock::now();
      IR4ResultSet* set = node.impl->Query(s, "D", "*", "code=1");
      if (set != nullptr && !isBackEnd(set) && set->isEndOfSet() == 0) ++otherAnswers;
      if (set != nullptr) set->Release();
      slowest = std::max(slowest, Clock::now() - asked);
    }
    node.impl->closeUpdateSession(s);
  });

  const int32 session = node.impl->getUpdateSession();
  ASSERT_GE(session, 0);
  int walked = 0;
  int answered = 0;
  const Clock::time_point started = Clock::now();
  IR4ResultSet* clients = node.impl->Query(session, "C", "*", "");
  ASSERT_NE(clients, nullptr);
  for (; clients->isEndOfSet() == 0; clients->nextRow()) {
    const int32 id = clients->getIntByName("id");
    const std::string key = "client=" + std::to_string(id);
    IR4ResultSet* accounts = node.impl->QueryByKey(session, "A", "*", key.c_str());
    if (accounts != nullptr && accounts->isEndOfSet() == 0 &&
        accounts->getIntByName("amount") == id * 10) {
      ++answered;
    }
    if (accounts != nullptr) accounts->Release();
    ++walked;
  }
  clients->Release();
  const Clock::duration walk = Clock::now() - started;
  walking = false;
  other.join();

  EXPECT_EQ(walked, kClients);
  EXPECT_EQ(answered, kClients) << "every miss answered with its rows";
  // A miss that waited for the open set would wait out the engine's 10 s
  // lock time-out; the bound leaves room for a loaded machine.
  EXPECT_LT(milliseconds(walk), 5000) << "a miss waits for no open set";
  EXPECT_EQ(node.recorder->statements().size(), std::size_t(kClients))
      << "one back-end read per miss";
  EXPECT_GT(otherAnswers.load(), 0);
  EXPECT_LT(milliseconds(slowest), 5000) << "the other table's reader was not held back";
  EXPECT_EQ(node.status("A"), 0) << "the partial table stays local";
  // No key got in while the walk's set was open. The last client's may
  // have: once the set had given its last row it kept no hold, and then
  // only the other reader's own set could be in the way.
  const qvtest::Rows cachedByTheWalk = node.localRows("A");
  EXPECT_TRUE(cachedByTheWalk.empty() || cachedByTheWalk == qvtest::Rows{"1000|1000|10000"})
      << cachedByTheWalk.size() << " rows";

  // With the walk's set released the hold is free: a miss is cached now and
  // answered locally from then on.
  node.recorder->clear();
  for (const char* key : {"client=1", "client=500"}) {
    for (int round = 0; round < 2; ++round) {
      IR4ResultSet* set = node.impl->QueryByKey(session, "A", "*", key);
      ASSERT_NE(set, nullptr);
      EXPECT_FALSE(isBackEnd(set)) << key << " round " << round;
      set->Release();
    }
  }
  EXPECT_EQ(node.recorder->statements().size(), 2u) << "one back-end read per key";
  qvtest::Rows expected = cachedByTheWalk;
  expected.insert(expected.end(), {"1|1|10", "500|500|5000"});
  EXPECT_EQ(qvtest::sorted(node.localRows("A")), qvtest::sorted(expected));
  node.impl->closeUpdateSession(session);
}

}  // namespace
