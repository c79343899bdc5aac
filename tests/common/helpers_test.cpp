// The shared helpers every unit of the plug-in relies on: bounded copies
// never overrun or lose their terminator, heap copies own their bytes, and a
// report with no log wired is silent instead of a crash.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "common/name_index.h"
#include "common/report.h"
#include "tests/platform/runtime/runtime_test_support.h"

namespace {

TEST(BoundedTextTest, CopyIsCutToCapacityAndAlwaysTerminated) {
  struct Case {
    const char* source;
    std::size_t capacity;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, 8, ""},           {"", 8, ""},
      {"abc", 8, "abc"},          {"abcdefg", 8, "abcdefg"},  // exactly fills the buffer
      {"abcdefgh", 8, "abcdefg"}, {"abc", 1, ""},
  };
  for (const Case& c : cases) {
    char buffer[9];
    std::memset(buffer, 'x', sizeof buffer);
    copyBounded(buffer, c.capacity, c.source);
    EXPECT_STREQ(buffer, c.expected) << (c.source != nullptr ? c.source : "(null)");
    EXPECT_EQ(buffer[c.capacity], 'x') << "wrote past the capacity";
  }
}

TEST(BoundedTextTest, JoinSkipsAbsentPartsAndCutsTheWhole) {
  char buffer[8];
  EXPECT_STREQ(joinBounded(buffer, sizeof buffer, "AS1", "#", "42"), "AS1#42");
  EXPECT_STREQ(joinBounded(buffer, sizeof buffer, nullptr, "ab", nullptr), "ab");
  EXPECT_STREQ(joinBounded(buffer, sizeof buffer, "abcde", "fghij", "k"), "abcdefg");
}

TEST(BoundedTextTest, HeapCopyOwnsItsBytesAndNullStaysNull) {
  EXPECT_EQ(dupText(nullptr), nullptr);
  char source[] = "表名";
  char* copy = dupText(source);
  ASSERT_NE(copy, nullptr);
  source[0] = 'x';
  EXPECT_STREQ(copy, "表名");
  delete[] copy;
}

// The heap join is not bounded: every byte of every part, in order.
TEST(BoundedTextTest, HeapJoinKeepsEveryPartWhole) {
  const std::string long_part(5000, 'x');
  const struct {
    std::initializer_list<const char*> parts;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"", "", ""}, ""},
      {{"select * from ", "T", " where ", "a=1"}, "select * from T where a=1"},
      {{"sel", long_part.c_str(), "表"}, "sel" + long_part + "表"},
  };
  for (const auto& c : cases) {
    char* text = joinTexts(c.parts);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.want);
    delete[] text;
  }
}

TEST(BoundedTextTest, NumbersAsDecimalText) {
  EXPECT_STREQ(NumberText(0).text, "0");
  EXPECT_STREQ(NumberText(-1).text, "-1");
  EXPECT_STREQ(NumberText(INT_MAX).text, "2147483647");
  EXPECT_STREQ(NumberText(INT_MIN).text, "-2147483648");
  EXPECT_STREQ(NumberText(LLONG_MIN).text, "-9223372036854775808");
}

TEST(ReportTest, PassesEveryValueOnAndIsSilentWithoutALog) {
  report(nullptr, "Unit::step()", 14500, "v1");  // no log wired: nothing happens

  qvtest::RecordingLog log;
  report(&log, "Unit::step()", 14502, "table", "7");
  report(&log, "Unit::other()", 14523, "a", "b", "c", "d");
  EXPECT_EQ(log.all(), "Unit::step()|14502|table|7\nUnit::other()|14523|a|b|c|d\n");
}

// Enough names to make the index grow several times; names that are
// prefixes of each other, or differ only in letter case, stay apart.
TEST(NameIndexTest, EachNameFindsItsOwnRecordAsTheIndexGrows) {
  constexpr int kNames = 1000;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back((i % 2 == 0 ? "t" : "T") + std::to_string(i));
  std::vector<int> records(kNames);
  NameIndex<int> index;
  EXPECT_EQ(index.find("t0"), nullptr);  // empty
  for (int i = 0; i < kNames; ++i) index.put(names[i].c_str(), &records[i]);
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(index.find(names[i].c_str()), &records[i]) << i;

  for (const char* absent :
       std::initializer_list<const char*>{"", "t", "t1", "T0", "t00", "t0 ", nullptr}) {
    EXPECT_EQ(index.find(absent), nullptr) << (absent != nullptr ? absent : "NULL");
  }
  // Of an equal name, the record put last answers, under its own text.
  const std::string again = names[10];
  int newer = 0;
  index.put(again.c_str(), &newer);
  EXPECT_EQ(index.find(names[10].c_str()), &newer);
  EXPECT_EQ(index.find(names[11].c_str()), &records[11]);
}

}  // namespace
