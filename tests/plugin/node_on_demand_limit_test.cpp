// A partial table with a limit keeps to it however many distinct keys are
// asked: the least recently used go, a key asked again is fetched again,
// the engine's memory for the table stays flat and every answer is the
// back-end's.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "tests/support/node_fixture.h"

namespace {

constexpr int kRows = 100000;
constexpr int kKeysPerAsk = 100;

std::string numbers(int count) {
  return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
         std::to_string(count) + ") ";
}

// Rows of some size, so that the table's memory grows past the engine's
// first pages.
const std::string kPadding(300, '0');

std::string rowOf(int id) {
  return std::to_string(id) + "|" + std::to_string(id % 97) + "|" + std::to_string(id * 3) +
         "|note " + std::to_string(id) + kPadding;
}

bool isBackEnd(IR4ResultSet* set) { return static_cast<IResultSetEx*>(set)->isBackEndSet() != 0; }

struct LimitCase {
  const char* name;
  const char* attributes;
  int mostRows;         // 0: not bounded by rows
  long long mostBytes;  // 0: not bounded by bytes
};

class OnDemandLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OnDemandLimit, HoldsToItsLimitOverManyDistinctKeys) {
  const LimitCase& c = GetParam();
  NodeFixture node;
  node.backend(
      {"CREATE TABLE acc (id INTEGER PRIMARY KEY, owner INTEGER, amount INTEGER, "
       "note VARCHAR(400))",
       numbers(kRows) + "INSERT INTO acc SELECT x, x % 97, x * 3, 'note ' || x || "
                        "substr(hex(zeroblob(150)), 1, 300) FROM n"});
  ASSERT_EQ(node.start(std::string("<t name=\"A\" logic_name=\"main\" type=\"0\" ") + c.attributes +
                       "><statement><select>id,owner,amount,note</select>"
                       "<from>acc</from></statement></t>"),
            0);
  const int32 session = node.impl->getUpdateSession();
  ASSERT_GE(session, 0);
  const int kHot = 7;  // asked after every batch: never the least recently used
  long long settled = 0;
  long long most = 0;
  int mostHeld = 0;
  for (int first = 1; first <= kRows; first += kKeysPerAsk) {
    std::string in;
    qvtest::Rows expected;
    for (int id = first; id < first + kKeysPerAsk; ++id) {
      in += (in.empty() ? "" : ",") + std::to_string(id);
      expected.push_back(rowOf(id));
    }
    const std::string where = "id in (" + in + ")";
    ASSERT_EQ(
        qvtest::sorted(NodeFixture::drain(node.impl->QueryByKey(session, "A", "*", where.c_str()))),
        qvtest::sorted(expected))
        << where;
    IR4ResultSet* hot = node.impl->QueryByKey(session, "A", "*", "id = 7");
    ASSERT_NE(hot, nullptr);
    const bool hotLocal = !isBackEnd(hot);
    EXPECT_EQ(NodeFixture::drain(hot), qvtest::Rows{rowOf(kHot)});
    if (first > 10 * kKeysPerAsk) {
      ASSERT_TRUE(hotLocal) << "the hot key was dropped at " << first;
    }

    const long long bytes = cli_table_memory(session, "A");
    const int held = node.table("A")->iRecordCount.load();
    if (c.mostRows > 0) {
      ASSERT_LE(held, c.mostRows) << "after key " << first;
    }
    // The step of growth that passed the limit stays: a text page and a
    // page of rows, say.
    if (c.mostBytes > 0) {
      ASSERT_LE(bytes, c.mostBytes + c.mostBytes / 5) << "after key " << first;
    }
    if (first == 10000 + 1) settled = bytes;
    mostHeld = std::max(mostHeld, held);
    most = std::max(most, bytes);
  }
  std::printf("%s: %d keys asked, at most %d rows held, table memory %lld to %lld bytes\n", c.name,
              kRows, mostHeld, settled, most);
  // Flat: the memory of dropped rows is used again.
  EXPECT_LE(most, settled + settled / 10) << "settled at " << settled;
  const qvtest::Rows held = node.localRows("A");
  if (c.mostRows > 0) {
    EXPECT_LE(held.size(), static_cast<std::size_t>(c.mostRows));
  }
  EXPECT_GE(held.size(), 100u);
  for (const std::string& row : held) {
    const int id = std::stoi(row.substr(0, row.find('|')));
    EXPECT_EQ(row, rowOf(id));
  }

  // A key dropped long ago is fetched again, and then answered locally.
  node.recorder->clear();
  for (int round = 0; round < 2; ++round) {
    IR4ResultSet* set = node.impl->QueryByKey(session, "A", "*", "id = 1");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(isBackEnd(set), false) << "round " << round;
    EXPECT_EQ(NodeFixture::drain(set), qvtest::Rows{rowOf(1)});
  }
  EXPECT_EQ(node.recorder->statements().size(), 1u);
  node.impl->closeUpdateSession(session);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OnDemandLimit,
    ::testing::Values(LimitCase{"Rows", "max_rows=\"1000\"", 1000, 0},
                      LimitCase{"Bytes", "max_bytes=\"900000\"", 0, 900000},
                      LimitCase{"Both", "max_rows=\"1000\" max_bytes=\"900000\"", 1000, 900000}),
    [](const ::testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

}  // namespace
