// The verification by key ranges: PostgreSQL's digest of a range equals the
// cache's digest of its local copy of the same rows (NULLs, decimals, the
// texts of every kind of column, Chinese texts in either client encoding),
// so only the ranges holding a row changed behind the cache are read in
// full, and those rows are repaired and counted.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "plugin/range_digest.h"
#include "plugin/table_verifier.h"
#include "tests/support/node_fixture.h"

namespace {

using qvtest::Rows;
using qvtest::sorted;

TEST(RangeDigest, Md5OfKnownTexts) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Past one block, and a length that ends a block on the padding.
  EXPECT_EQ(
      md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
      "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(md5Hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
}

struct EncodingCase {
  const char* name;
  const char* clientEncoding;  // NULL: the server's (UTF-8)
  const char* chinese;         // "中文" in that encoding
};

class DigestAgainstPostgres : public ::testing::TestWithParam<EncodingCase> {
 protected:
  void SetUp() override {
    const char* was = std::getenv("PGCLIENTENCODING");
    m_had = was != nullptr;
    if (m_had) m_was = was;
    if (GetParam().clientEncoding != nullptr)
      setenv("PGCLIENTENCODING", GetParam().clientEncoding, 1);
  }
  void TearDown() override {
    if (m_had) {
      setenv("PGCLIENTENCODING", m_was.c_str(), 1);
    } else {
      unsetenv("PGCLIENTENCODING");
    }
  }

 private:
  bool m_had = false;
  std::string m_was;
};

TEST_P(DigestAgainstPostgres, OnlyRangesWithChangedRowsAreReadAndRepaired) {
  NodeFixture node(Backend::kPostgres);
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  const std::string chinese = GetParam().chinese;
  // Every kind of value each column type can hold: NULLs (and an empty
  // text beside them), negative and fractional numbers, padded characters.
  node.backend(
      {"CREATE TABLE d_src (id INTEGER PRIMARY KEY, amount NUMERIC(12,2), ratio DOUBLE PRECISION, "
       "big BIGINT, plain NUMERIC, small SMALLINT, label VARCHAR(40), code CHAR(4), flag BOOLEAN, "
       "one CHAR(1), note TEXT)",
       "INSERT INTO d_src SELECT g, CASE WHEN g % 7 = 0 THEN NULL WHEN g % 17 = 0 THEN -g * 1.25 "
       "ELSE g * 1.25 END, CASE WHEN g % 11 = 0 THEN NULL ELSE g / 10.0 END, g::bigint * "
       "1000000007, "
       "g * 0.5, g % 300 - 150, '" +
           chinese +
           "' || g, 'c' || (g % 10), g % 2 = 0, CASE WHEN g % 3 = 0 THEN ' ' ELSE 'x' END, "
           "CASE WHEN g % 5 = 0 THEN NULL WHEN g % 13 = 0 THEN '' ELSE 'n' || g END "
           "FROM generate_series(1, 3000) AS g"});
  ASSERT_EQ(node.start("<t name=\"D\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
                       "<from>d_src</from></statement></t>"),
            0);
  TableInfo* table = node.table("D");
  ASSERT_EQ(table->iRecordCount.load(), 3000);
  TableVerifier verifier(*node.impl, 1000);
  const std::vector<std::string> ranges = TableVerifier::keyRanges(*node.impl, table, 500);
  ASSERT_EQ(ranges.size(), 6u);
  for (const std::string& range : ranges)
    EXPECT_EQ(verifier.digestsAgree(table, range), 1) << range;

  // Behind the cache's back: a decimal by a cent, a text to NULL, a Chinese
  // text by one character, in two ranges (ids 1..500 and 2001..2500).
  node.backend({"UPDATE d_src SET amount = amount + 0.01 WHERE id = 12",
                "UPDATE d_src SET note = NULL WHERE id = 2001",
                "UPDATE d_src SET label = '" + chinese + chinese + "' WHERE id = 2002"});
  int32 repaired = 0;
  for (const std::string& range : ranges) repaired += verifier.verifyRange(table, range);
  EXPECT_EQ(repaired, 3);
  EXPECT_EQ(verifier.differences(), 3);
  EXPECT_EQ(verifier.rangesRead(), 2) << "only the two ranges that differ are read";
  EXPECT_EQ(verifier.rangesAgreed(), 4);
  EXPECT_EQ(table->iVerifyDifferences.load(), 3);
  const Rows local = sorted(node.localRows("D", nullptr, true));
  // The unconstrained numeric at the scale the cache shows it with.
  const Rows backEnd = sorted(node.backendRows(
      "select id, amount, ratio, big, plain::numeric(30,6), small, label, code, flag, one, note "
      "from d_src",
      true));
  EXPECT_EQ(local, backEnd);
  for (const std::string& range : ranges)
    EXPECT_EQ(verifier.digestsAgree(table, range), 1) << range;
}

// SQLite computes no digest: every range is read and compared row by row.
TEST(DigestAgainstSqlite, EveryRangeIsReadAndCompared) {
  NodeFixture node;
  node.backend({"CREATE TABLE s_src (id INTEGER PRIMARY KEY, s TEXT)",
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
                "INSERT INTO s_src SELECT x * 2, 's' || x FROM n"});
  ASSERT_EQ(node.start("<t name=\"S\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
                       "<from>s_src</from></statement></t>"),
            0);
  TableInfo* table = node.table("S");
  TableVerifier verifier(*node.impl, 1000);
  const std::vector<std::string> ranges = TableVerifier::keyRanges(*node.impl, table, 1000);
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"id < 2002", "id >= 2002 and id < 4002", "id >= 4002"}));
  EXPECT_EQ(verifier.digestsAgree(table, ranges[0]), -1);
  // Rows beyond the local extremes are in the open ends.
  node.backend({"UPDATE s_src SET s = 'changed' WHERE id = 3000",
                "INSERT INTO s_src VALUES (0, 'a')", "INSERT INTO s_src VALUES (9000, 'z')"});
  int32 repaired = 0;
  for (const std::string& range : ranges) repaired += verifier.verifyRange(table, range);
  EXPECT_EQ(repaired, 3);
  EXPECT_EQ(verifier.rangesRead(), 3);
  EXPECT_EQ(sorted(node.localRows("S")), sorted(node.backendRows("select * from s_src")));
}

INSTANTIATE_TEST_SUITE_P(Encodings, DigestAgainstPostgres,
                         ::testing::Values(EncodingCase{"Utf8", nullptr,
                                                        "\xE4\xB8\xAD\xE6\x96\x87"},
                                           EncodingCase{"Gbk", "GBK", "\xD6\xD0\xCE\xC4"}),
                         [](const ::testing::TestParamInfo<EncodingCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
