// The background comparison of whole tables with the back-end: rows changed
// behind the cache's back are found, counted and repaired.
#include <string>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "plugin/table_verifier.h"
#include "tests/support/eventually.h"
#include "tests/support/node_fixture.h"

namespace {

using qvtest::Rows;
using qvtest::sorted;

// Both tables are cached with the same columns; they differ in their source, as only v_src
// declares a primary key. That makes N the table that cannot be compared by key.
const char* kTables =
    "<t name=\"V\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>v_src</from></statement></t>"
    "<t name=\"N\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>n_src</from></statement></t>";

// SetUp only fills the back-end. Each test starts the node itself, so that it can choose the
// options, and changes rows after that start to make the loaded copy stale.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    node.backend({"CREATE TABLE v_src (id INTEGER PRIMARY KEY, s TEXT)",
                  "INSERT INTO v_src VALUES (1, 'a')", "INSERT INTO v_src VALUES (2, NULL)",
                  "INSERT INTO v_src VALUES (3, 'c')", "INSERT INTO v_src VALUES (4, 'd')",
                  "CREATE TABLE n_src (id INTEGER, s TEXT)", "INSERT INTO n_src VALUES (1, 'a')"});
  }
  void TearDown() override { node.stop(); }
  TableInfo* table(const char* name) { return node.table(name); }
  // Keeps only the first value of each key, which is enough because V's key is the single column
  // id. Sorting makes the result independent of the order in which differences are found.
  Rows differing(const char* name) {
    std::vector<KeyValues> keys;
    EXPECT_TRUE(TableVerifier::compare(*node.impl, table(name), "", &keys));
    Rows joined;
    for (const KeyValues& key : keys) joined.push_back(key.at(0));
    return sorted(joined);
  }
  Rows backEndRows() { return sorted(node.backendRows("select id, s from v_src", true)); }

  NodeFixture node;
};

TEST_F(Verification, ComparesByKey) {
  ASSERT_EQ(node.start(kTables), 0);
  EXPECT_EQ(differing("V"), (Rows{}));
  // The changes accumulate in one node, so each case relies on the refresh that ended the one
  // before. Without it, the second case would report 1 as well as 2.
  struct Case {
    const char* change;
    const char* key;
  } cases[] = {
      {"UPDATE v_src SET s='x' WHERE id=1", "1"},   // another value
      {"UPDATE v_src SET s='' WHERE id=2", "2"},    // NULL against an empty text
      {"DELETE FROM v_src WHERE id=3", "3"},        // gone from the back-end
      {"INSERT INTO v_src VALUES (7, 'g')", "7"},   // missing locally
      {"UPDATE v_src SET s=NULL WHERE id=4", "4"},  // a value against NULL
  };
  for (const Case& c : cases) {
    node.backend({c.change});
    // Exactly one key is expected, so a row that exists on both sides with different values must
    // be reported once, not once per side.
    EXPECT_EQ(differing("V"), (Rows{c.key})) << c.change;
    // Refreshed, the row no longer differs.
    ASSERT_EQ(node.impl->updateLocalTable(table("V"), "", nullptr), 0);
    EXPECT_EQ(differing("V"), (Rows{})) << c.change;
  }
  // A table without a key is not compared.
  std::vector<KeyValues> keys;
  // False tells a table that was not compared from one without differences, which returns true and
  // leaves the keys empty.
  EXPECT_FALSE(TableVerifier::compare(*node.impl, table("N"), "", &keys));
}

TEST_F(Verification, RowsChangedBehindTheCacheAreRepairedWithinTheIntervalAndCounted) {
  ASSERT_EQ(node.start(kTables, "verify_interval=\"1\""), 0);
  node.backend({"UPDATE v_src SET s='x' WHERE id=1", "DELETE FROM v_src WHERE id=3",
                "INSERT INTO v_src VALUES (9, 'i')"});
  // The three changes are already in the back-end when this event is sent, and the verifier is
  // expected to exist once it returns.
  node.impl->onEvent(1, nullptr);
  ASSERT_NE(node.impl->verifier(), nullptr);
  EXPECT_TRUE(qvtest::eventually(
      [&] { return sorted(node.localRows("V", nullptr, true)) == backEndRows(); }));
  // One each for the updated id 1, the deleted id 3 and the inserted id 9. V's own counter matches
  // the total because N adds nothing.
  EXPECT_EQ(node.impl->verifier()->differences(), 3);
  EXPECT_EQ(table("V")->iVerifyDifferences.load(), 3);
  EXPECT_EQ(node.log.at(qvloc::kVerifierVerify).size(), 3u) << "each difference logged";
  // Later passes find nothing more.
  const int32 compared = node.impl->verifier()->tablesCompared();
  EXPECT_TRUE(
      qvtest::eventually([&] { return node.impl->verifier()->tablesCompared() >= compared + 1; }));
  EXPECT_EQ(node.impl->verifier()->differences(), 3);
}

TEST_F(Verification, OffByDefault) {
  ASSERT_EQ(node.start(kTables), 0);
  // The same event as in the test above, so the missing interval is what leaves the node without a
  // verifier.
  node.impl->onEvent(1, nullptr);
  EXPECT_EQ(node.impl->verifier(), nullptr);
}

}  // namespace
