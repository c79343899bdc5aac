// Which conditions a prepared local read may take with parameters in place
// of their literals, and the values it takes out of them.
#include "store/read_shape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const FieldDescriptor kFields[] = {
    {kMdbInt32, 0, "id", nullptr, nullptr},
    {kMdbText, 0, "Name", nullptr, nullptr},
    {kMdbDouble, 0, "score", nullptr, nullptr},
};

// The values of a read shape as texts: numbers in decimal, texts quoted as
// they are (a doubled quote made one).
std::vector<std::string> valuesOf(const ReadShape& shape) {
  std::vector<std::string> values;
  char text[kMdbMaxText + 1];
  for (int i = 0; i < shape.values(); ++i) {
    if (shape.kind(i) == ReadShape::kInt) {
      values.push_back(std::to_string(shape.number(i)));
    } else {
      shape.copyText(i, text);
      values.push_back("'" + std::string(text) + "'");
    }
  }
  return values;
}

TEST(ReadShape, ConditionsWithParametersForTheirLiterals) {
  const struct {
    const char* where;
    const char* condition;
    std::vector<std::string> values;
  } cases[] = {
      {nullptr, "", {}},
      {"", "", {}},
      {"id=7", "id = :i0", {"7"}},
      {" ID  >=  -2147483648 ", "ID >= :i0", {"-2147483648"}},
      {"id <> 2147483647", "id <> :i0", {"2147483647"}},
      {"id != 1 and name < 'x'", "id != :i0 and name < :s1", {"1", "'x'"}},
      {"name = 'O''Brien' AND id<=3", "name = :s0 and id <= :i1", {"'O'Brien'", "3"}},
      {"id = '12'", "id = :s0", {"'12'"}},
      {"score > 'abc'", "score > :s0", {"'abc'"}},
      {"id in (1, -2,3)", "id in (:i0, :i1, :i2)", {"1", "-2", "3"}},
      {"name IN ('a','')and id=1", "name in (:s0, :s1) and id = :i2", {"'a'", "''", "1"}},
      {"name='\xb2\xe2\xca\xd4'", "name = :s0", {"'\xb2\xe2\xca\xd4'"}},
  };
  for (const auto& c : cases) {
    ReadShape shape;
    const char* where = c.where != nullptr ? c.where : "(null)";
    ASSERT_TRUE(shape.read(c.where, kFields, 3)) << where;
    EXPECT_EQ(shape.condition(), c.condition) << where;
    EXPECT_EQ(valuesOf(shape), c.values) << where;
  }
}

TEST(ReadShape, OtherConditionsAreLeftToTheirText) {
  const std::string longText = "name = '" + std::string(kMdbMaxText + 1, 'a') + "'";
  const char* cases[] = {
      " ",                   // no term
      "id = 5.0",            // a decimal
      "id = 1e3",            // an exponent
      "id = 5x",             // not a number
      "id = 2147483648",     // past 32 bits: int8 arithmetic
      "id = -2147483649",    //
      "score = 1",           // a number on a double column
      "name = 1",            // a number on a text column
      "id = - 5",            // a sign apart from its number
      "id = --5",            // a comment
      "id = +5",             //
      "id = 1 or id = 2",    // OR
      "not id = 1",          //
      "(id = 1)",            //
      "id = 1 and",          //
      "id = 1 andid = 2",    //
      "id is null",          //
      "id = null",           //
      "id = 1 order by id",  //
      "id = 1 limit 1",      //
      "id = 1;",             //
      "id = 1 /* c */",      //
      "\"id\" = 1",          // quoted names
      "w.id = 1",            // qualified names
      "other = 1",           // not a column
      "1 = id",              // literal first
      "id = id",             //
      "name = 'open",        // unterminated
      "id in ()",            //
      "id in (1, 2",         //
      "id not in (1)",       //
      "id between 1 and 2",  //
      "name like 'a%'",      //
      "upper(name) = 'A'",   //
      longText.c_str(),      // longer than a parameter holds
  };
  for (const char* where : cases) {
    ReadShape shape;
    EXPECT_FALSE(shape.read(where, kFields, 3)) << where;
    EXPECT_EQ(shape.condition(), "") << where;
    EXPECT_EQ(shape.values(), 0) << where;
  }
  std::string many = "id in (0";
  for (int i = 1; i <= ReadShape::kMaxValues; ++i) many += ", " + std::to_string(i);
  ReadShape shape;
  EXPECT_FALSE(shape.read((many + ")").c_str(), kFields, 3)) << "more values than it holds";
}

}  // namespace
