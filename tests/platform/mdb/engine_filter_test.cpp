// The typed tests that scans and index candidates run for conditions of one
// column against constants, checked against the expression evaluator on the
// values where the two could part: NaN and -0.0, the ends of the integer
// range, NULLs, texts in and out of the record, a GBK lead byte at the end
// of a LIKE prefix, rows removed between live ones. `(C) or (1 = 0)` selects
// what C selects, but an OR is no typed form, so the evaluator answers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/platform/mdb/engine_fixture.h"

namespace {

struct Case {
  const char* where;
  double parameter;  // bound to :p when the condition names it
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const Case kCases[] = {
    {"i = 17", 0},
    {"i <> 0", 0},
    {"-1 > i", 0},
    {"i >= 2147483647", 0},
    {"i > 2147483648", 0},
    {"i > -2147483649", 0},
    {"i = 1.0", 0},
    {"i = 1.5", 0},
    {"i > 0.5", 0},
    {"i <= -0.5", 0},
    {"d = 0", 0},
    {"d = -0.0", 0},
    {"d < 1.5", 0},
    {"d >= 1.5", 0},
    {"d > 1e300", 0},
    {"d <> 0.0", 0},
    {"d = :p", kNaN},
    {"d <> :p", kNaN},
    {"d < :p", kNaN},
    {"d >= :p", kNaN},
    {"d > :p", kInf},
    {"d <= :p", -kInf},
    {"d > :p", 1.0},
    {"i in (1, 17, null)", 0},
    {"i in (1.0, 2.5, -2147483648)", 0},
    {"i not in (1, 17)", 0},
    {"i not in (1, null)", 0},
    {"d in (0, 1.5)", 0},
    {"d in (-0.0, 1e300)", 0},
    {"d not in (1.5)", 0},
    {"t in ('a', 'abc', 'LLLLLLLLLLLLLLL')", 0},
    {"t not in ('')", 0},
    {"t in (null)", 0},
    {"i between -1 and 17", 0},
    {"d between -0.0 and 1.5", 0},
    {"t between 'a' and 'abc'", 0},
    {"i between null and 5", 0},
    {"t like 'a%'", 0},
    {"t like 'ab'", 0},
    {"t not like 'a%'", 0},
    {"t not like 'abc'", 0},
    {"t like '%'", 0},
    {"t like 'L%%'", 0},
    {"t like 'LLLLLLLLLLLLLLLL%'", 0},
    {"t like '\xC3%'", 0},
    {"t like '\xC3\xA9%'", 0},
    {"t like 'a_'", 0},
    {"t = 'abc'", 0},
    {"t < 'ab'", 0},
    {"t >= ''", 0},
    {"t > 'LLLLLLLLLLLLLLL'", 0},
    {"i is null", 0},
    {"d is not null", 0},
    {"t is null", 0},
    {"i = null", 0},
    {"i = 17 and d > 0", 0},
    {"t like 'a%' and i <> 0 and d is not null", 0},
    {"d >= 0 and i in (0, 1, 17) and t <> ''", 0},
    {"i = 1 and d / 0 > 1", 0},
    {"d / 0 > 1 and i = 1", 0},
    {"i = 17 and upper(t) = 'ABC'", 0},
};

const int kInts[] = {INT_MIN, -1, 0, 1, 17, INT_MAX, 2};
const double kReals[] = {kNaN, -kInf, -0.0, 0.0, 1.5, 1e300, kInf, -2.0};
const char* const kTexts[] = {"",
                              "a",
                              "ab",
                              "abc",
                              "\xC3\xA9x",
                              "\xC3",
                              "\xC3\x41",
                              "LLLLLLLLLLLLLLL",
                              "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLx"};

class FilterTest : public mdbtest::EngineTest {
 protected:
  // 300 rows cycling through the values above, NULLs among them, then a
  // ninth of them removed.
  void makeTable(int iFlags, int dFlags, int tFlags) {
    FieldDescriptor f[] = {
        {kMdbInt32, 0, "id", nullptr, nullptr},
        {kMdbInt32, iFlags, "i", nullptr, nullptr},
        {kMdbDouble, dFlags, "d", nullptr, nullptr},
        {kMdbText, tFlags, "t", nullptr, nullptr},
    };
    ASSERT_EQ(cli_create_table(session_, "v", 4, f), kMdbOk);
    for (int k = 0; k < 300; ++k) {
      const int st = cli_statement(session_, "insert into v");
      ASSERT_GE(st, 0);
      int id = k, i = kInts[k % 7];
      double d = kReals[(k / 7) % 8];
      char t[64];
      std::snprintf(t, sizeof t, "%s", kTexts[(k / 3) % 9]);
      int iNull = k % 11 == 3 ? kMdbNullValue : 0;
      int dNull = k % 13 == 5 ? kMdbNullValue : 0;
      int tNull = k % 5 == 4 ? kMdbNullValue : 0;
      cli_column(st, "id", kMdbInt32, nullptr, &id);
      cli_column(st, "i", kMdbInt32, &iNull, &i);
      cli_column(st, "d", kMdbDouble, &dNull, &d);
      cli_column(st, "t", kMdbText, &tNull, t);
      ASSERT_EQ(cli_insert(st, nullptr), kMdbOk);
      cli_free(st);
    }
    ASSERT_EQ(cli_commit(session_), kMdbOk);
    const int st = cli_statement(session_, "select * from v where id % 9 = 2");
    ASSERT_GE(cli_fetch(st, 1), 0);
    ASSERT_EQ(cli_remove(st), kMdbOk);
    cli_free(st);
    ASSERT_EQ(cli_commit(session_), kMdbOk);
  }

  // fetch's count or code, and the ids sorted.
  Result run(const std::string& sql, double parameter) {
    Result r;
    const int st = cli_statement(session_, sql.c_str());
    if (st < 0) {
      r.code = st;
      return r;
    }
    int id = 0;
    EXPECT_EQ(cli_column(st, "id", kMdbInt32, nullptr, &id), kMdbOk);
    if (sql.find(":p") != std::string::npos) {
      EXPECT_EQ(cli_parameter(st, ":p", kMdbDouble, nullptr, &parameter), kMdbOk);
    }
    r.code = cli_fetch(st, 0);
    if (r.code >= 0) {
      while (cli_get_next(st) == kMdbOk) r.ids.push_back(id);
    }
    cli_free(st);
    std::sort(r.ids.begin(), r.ids.end());
    return r;
  }

  void expectTheEvaluatorsRows() {
    for (const Case& c : kCases) {
      const Result typed = run(std::string("select * from v where ") + c.where, c.parameter);
      const Result general =
          run(std::string("select * from v where (") + c.where + ") or (1 = 0)", c.parameter);
      EXPECT_EQ(typed.code < 0 ? typed.code : 0, general.code < 0 ? general.code : 0) << c.where;
      EXPECT_EQ(typed.ids, general.ids) << c.where << " (:p " << c.parameter << ")";
    }
  }
};

TEST_F(FilterTest, ScanAnswersAsTheEvaluator) {
  makeTable(0, 0, 0);
  expectTheEvaluatorsRows();
}

// The same conditions where an index finds the candidates first and the
// typed tests check the conjuncts it leaves.
TEST_F(FilterTest, IndexCandidatesAnswerAsTheEvaluator) {
  makeTable(kMdbHashIndex, kMdbOrderedIndex, kMdbOrderedIndex);
  expectTheEvaluatorsRows();
}

// Records of over a KiB: a page holds fewer than 64 of them, so blocks of
// rows straddle pages, and two tables filled in turn take their pages in
// turn, so that a block's pages are not side by side.
TEST_F(FilterTest, BlocksThatStraddlePagesAnswerAsTheEvaluator) {
  constexpr int kTextColumns = 90;
  std::vector<std::string> names;
  std::vector<FieldDescriptor> f = {{kMdbInt32, 0, "id", nullptr, nullptr},
                                    {kMdbInt32, 0, "i", nullptr, nullptr}};
  for (int c = 0; c < kTextColumns; ++c) names.push_back("t" + std::to_string(c));
  for (const std::string& name : names) f.push_back({kMdbText, 0, name.c_str(), nullptr, nullptr});
  for (const char* table : {"wide", "other"}) {
    ASSERT_EQ(cli_create_table(session_, table, static_cast<int>(f.size()), f.data()), kMdbOk);
  }
  for (int k = 0; k < 200; ++k) {
    for (const std::string table : {"wide", "other"}) {
      const int st = cli_statement(session_, ("insert into " + table).c_str());
      int id = k, i = kInts[(k + (table == "other" ? 3 : 0)) % 7];
      char t[16];
      std::snprintf(t, sizeof t, "%s", kTexts[k % 5]);
      cli_column(st, "id", kMdbInt32, nullptr, &id);
      cli_column(st, "i", kMdbInt32, nullptr, &i);
      for (const std::string& name : names) cli_column(st, name.c_str(), kMdbText, nullptr, t);
      ASSERT_EQ(cli_insert(st, nullptr), kMdbOk);
      cli_free(st);
    }
  }
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  for (const char* where : {"i = 17", "i <> 0 and t5 like 'a%'", "i in (1, 2) and t89 >= 'ab'"}) {
    const Result typed = run(std::string("select * from wide where ") + where, 0);
    const Result general =
        run(std::string("select * from wide where (") + where + ") or (1 = 0)", 0);
    EXPECT_FALSE(typed.ids.empty()) << where;
    EXPECT_EQ(typed.ids, general.ids) << where;
  }
}

// A row no conjunct rules out stays selected, and a LIMIT without ORDER BY
// stops the scan at its count.
TEST_F(FilterTest, LimitStopsTheBlockScan) {
  makeTable(0, 0, 0);
  const Result all = run("select * from v where i <> 17", 0);
  const Result some = run("select * from v where i <> 17 limit 5", 0);
  ASSERT_GT(all.ids.size(), 5u);
  EXPECT_EQ(some.ids, std::vector<int>(all.ids.begin(), all.ids.begin() + 5));
}

}  // namespace
