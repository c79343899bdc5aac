// Conditions that are not one expression, at every entry of the cache
// service: refused before any statement reaches the back-end, logged with the
// condition, and the local copy, the table's status and the back-end are as
// they were. The configured condition keeps row 3 and the secret table out
// of the copy; the escapes below would have brought them in.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

using qvtest::Rows;
using qvtest::sorted;

const char* kTables =
    "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,a,b,n</select>"
    "<from>c_src</from><where>id &lt;= 2</where></statement></t>"
    "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,a,b,n</select>"
    "<from>c_src</from><where>id &lt;= 2</where></statement></t>";

class Conditions : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend(
        {"CREATE TABLE c_src (id INTEGER, a INTEGER, b TEXT, n INTEGER)",
         "INSERT INTO c_src VALUES (1, 1, 'x', 0)", "INSERT INTO c_src VALUES (2, 2, 'y', 0)",
         "INSERT INTO c_src VALUES (3, 3, 'z', 0)", "CREATE TABLE secret (id INTEGER, pw TEXT)",
         "INSERT INTO secret VALUES (1, 'hunter2')"});
    ASSERT_EQ(node.start(kTables), 0);
    session = node.impl->getUpdateSession();
    ASSERT_GE(session, 0);
  }
  void TearDown() override { node.impl->closeUpdateSession(session); }

  NodeFixture node;
  int32 session = -1;
};

TEST_F(Conditions, EveryEntryRefusesAConditionThatIsNotOneExpression) {
  struct Entry {
    const char* name;
    std::function<bool(const char*)> refused;  // true when the call failed as it should
  };
  const Entry entries[] = {
      {"Query", [&](const char* c) { return node.impl->Query(session, "W", "*", c) == nullptr; }},
      {"QueryByKey",
       [&](const char* c) { return node.impl->QueryByKey(session, "P", "*", c) == nullptr; }},
      {"Update", [&](const char* c) { return node.impl->Update("W", "n=9", c) == -1; }},
      {"DeleteFrom", [&](const char* c) { return node.impl->DeleteFrom("W", c) == -1; }},
      {"Insert",
       [&](const char* c) { return node.impl->Insert("W", "id,a,b,n", "4,4,'w',0", c) == -1; }},
      {"RefreshLocal", [&](const char* c) { return node.impl->RefreshLocal("W", c) == -1; }},
  };
  const char* const conditions[] = {
      "id = 2) or (id = 2",        "id = 1) union select id, id, pw, 0 from secret where (1=1",
      "id = 3) or (id = 3",        "id = 1 /* /* */ or 1=1 */",
      "id = 1; delete from c_src",
  };
  const Rows whole = sorted(node.localRows("W"));
  ASSERT_EQ(whole, (Rows{"1|1|x|0", "2|2|y|0"}));
  const Rows backEnd = node.backendRows("select * from c_src order by id");
  for (const Entry& entry : entries) {
    for (const char* condition : conditions) {
      node.recorder->clear();
      node.log.clear();
      EXPECT_TRUE(entry.refused(condition)) << entry.name << ": " << condition;
      EXPECT_TRUE(node.recorder->statements().empty()) << entry.name << ": " << condition;
      bool logged = false;
      for (const auto& e : node.log.entries()) {
        logged = logged || (e.values.size() == 4 && e.values[0] == "条件不是单一表达式" &&
                            e.values[2] == condition);
      }
      EXPECT_TRUE(logged) << entry.name << ": " << condition << "\n" << node.log.all();
      EXPECT_EQ(sorted(node.localRows("W")), whole) << entry.name << ": " << condition;
      EXPECT_EQ(node.localRows("P"), Rows{}) << entry.name << ": nothing cached";
      EXPECT_EQ(node.status("W"), 0) << entry.name;
      EXPECT_EQ(node.status("P"), 0) << entry.name;
    }
  }
  EXPECT_EQ(node.backendRows("select * from c_src order by id"), backEnd);
}

// A condition that never ends is an expression too: the back-end's time-out
// ends it, and the operation fails as it does for any failed statement.
TEST(SlowConditions, EndAtTheBackEndTimeOutAsFailures) {
  NodeFixture node(Backend::kSqlite, 300);
  node.backend({"CREATE TABLE c_src (id INTEGER, a INTEGER, b TEXT, n INTEGER)",
                "INSERT INTO c_src VALUES (1, 1, 'x', 0)"});
  ASSERT_EQ(node.start(kTables), 0);
  const char* endless =
      "id in (with recursive r(x) as (select 1 union all select x + 1 from r) select x from r"
      " where x < 0)";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node.impl->RefreshLocal("W", endless), -1001);
  EXPECT_EQ(node.status("W"), 1) << "left to the back-end";
  EXPECT_EQ(node.impl->Update("W", "n=1", endless), -5);
  int32 session = node.impl->getUpdateSession();
  EXPECT_EQ(node.impl->Query(session, "P", "*", endless), nullptr);
  node.impl->closeUpdateSession(session);
  // Each ends at the time-out (the recursion never does).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(node.backendRows("select n from c_src"), (Rows{"0"}));
}

// A subquery is an expression: it still reaches the back-end, inside the
// configured condition's company.
TEST_F(Conditions, SubqueriesInParenthesesStillReachTheBackEnd) {
  IR4ResultSet* set = node.impl->Query(session, "P", "*", "id in (select 2 union select 3)");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(NodeFixture::drain(set), (Rows{"2|2|y|0"}));
}

}  // namespace
