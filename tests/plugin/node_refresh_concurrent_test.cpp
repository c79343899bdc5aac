// A refresh reads the back-end before it takes the cache's write lock: a
// refresh stuck on its back-end read holds up no local reader, and of two
// refreshes of one table the later one's read is the one that stays.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/node_fixture.h"

namespace {

using qvtest::eventually;
using qvtest::Rows;

const char* kTables =
    "<t name=\"client\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>client</from></statement></t>"
    "<t name=\"dict\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
    "<from>dict</from></statement></t>";

// Holds the first back-end query whose text holds `text` until opened (or
// for 20 s, so that a fault fails the test rather than hanging it). Its rows
// are read before it waits: a back-end file is not kept locked meanwhile.
class QueryGate {
 public:
  explicit QueryGate(std::string text) : m_text(std::move(text)) {}
  IR4ResultSet* pass(const std::string& sql, IR4ResultSet* set) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_armed && sql.find(m_text) != std::string::npos) {
      m_armed = false;
      set = snapshotOf(set);
      m_reached = true;
      m_changed.notify_all();
      m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_open; });
    }
    return set;
  }
  bool reached() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reached;
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  const std::string m_text;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_armed = true;
  bool m_reached = false;
  bool m_open = false;
};

class StalledRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend({"CREATE TABLE client (id INTEGER PRIMARY KEY, n INTEGER)",
                  "INSERT INTO client VALUES (1, 1)", "INSERT INTO client VALUES (2, 2)",
                  "CREATE TABLE dict (code INTEGER, label VARCHAR(8))",
                  "INSERT INTO dict VALUES (7, 'seven')"});
    ASSERT_EQ(node.start(kTables), 0);
    node.recorder->onQuery = [this](const std::string& sql, IR4ResultSet* set) {
      return gate.pass(sql, set);
    };
  }
  void TearDown() override { gate.open(); }
  // A local query of `table` on a session of its own: its rows, and whether
  // they came from the local copy.
  Rows localQuery(const char* table, const char* where, bool* local) {
    const int32 session = node.impl->getUpdateSession();
    IR4ResultSet* set = node.impl->Query(session, table, "*", where);
    *local = set != nullptr && static_cast<IResultSetEx*>(set)->isBackEndSet() == 0;
    Rows rows = set != nullptr ? NodeFixture::drain(set) : Rows{};
    node.impl->closeUpdateSession(session);
    return rows;
  }
  NodeFixture node;
  QueryGate gate{"from client where"};
};

TEST_F(StalledRefresh, LocalReadsAnswerWhileItsBackEndReadWaits) {
  std::thread refresh([this] { EXPECT_EQ(node.impl->RefreshLocal("client", "id=1"), 0); });
  ASSERT_TRUE(eventually([this] { return gate.reached(); }));

  std::atomic<bool> answered{false};
  bool dictLocal = false;
  bool clientLocal = false;
  Rows dict;
  Rows client;
  std::thread reader([&] {
    dict = localQuery("dict", nullptr, &dictLocal);
    client = localQuery("client", "id=2", &clientLocal);
    answered = true;
  });
  // Answered while the refresh still waits for its back-end.
  EXPECT_TRUE(eventually([&] { return answered.load(); }));
  gate.open();
  reader.join();
  refresh.join();
  EXPECT_EQ(dict, (Rows{"7|seven"}));
  EXPECT_TRUE(dictLocal);
  EXPECT_EQ(client, (Rows{"2|2"}));
  EXPECT_TRUE(clientLocal);
}

TEST_F(StalledRefresh, TheLaterOfTwoRefreshesOfOneTableWins) {
  std::thread first([this] { EXPECT_EQ(node.impl->RefreshLocal("client", "id=1"), 0); });
  ASSERT_TRUE(eventually([this] { return gate.reached(); }));
  node.backend({"UPDATE client SET n = 42 WHERE id = 1"});
  std::thread second([this] { EXPECT_EQ(node.impl->RefreshLocal("client", "id=1"), 0); });
  // The second refresh has begun (its first report comes before it waits
  // for the first one) before the first one's read goes on.
  ASSERT_TRUE(eventually([this] { return node.log.withNumber(14523).size() >= 2; }));
  gate.open();
  first.join();
  second.join();
  EXPECT_EQ(node.localRows("client", "id=1"), (Rows{"1|42"}));
}

}  // namespace
