// The SQL texts that CMdbTools builds for the back-end and the local engine,
// and the temporary table records of back-end reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "store/mdb_tools.h"
#include "tests/support/printable_name.h"

namespace {

// Checks the statement texts CMdbTools builds and the table record it makes for back-end reads.
// The two parameterised suites work alike: each row carries a name, the inputs and the exact text
// expected, and one test body builds the text on a fresh CMdbTools and compares. The builders
// return character arrays that the caller has to free, so each result goes straight into a Text.
// The last test follows a record from createTableInfo through getSelectSql and then frees its
// parts by hand.
struct TextDeleter {
  // The array form matches how the texts are allocated. unique_ptr does not call its deleter for a
  // null pointer, so a builder that returned NULL needs no extra check here.
  void operator()(char* text) const { delete[] text; }
};
using Text = std::unique_ptr<char[], TextDeleter>;

// A null text turns into a visible marker, because constructing a std::string from a null pointer
// is undefined. Taking the Text by reference leaves the ownership with the caller.
std::string str(const Text& text) { return text ? std::string(text.get()) : "<NULL>"; }

// The builders differ in how many arguments they take, so a row holds a callable that closes over
// nothing and is given the tools by the test. What it returns belongs to the caller.
struct TextCase {
  // Also serves as the suffix of the generated test name, so it has to be unique within the suite
  // and may hold only letters, digits and underscores.
  const char* name;
  std::function<char*(CMdbTools&)> build;
  const char* expected;
};

// GoogleTest finds this overload through the namespace of TextCase. Without it a failing parameter
// would be printed as the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { testsupport::printName(c.name, os); }

class SqlTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SqlTextTest, BuildsExactText) {
  CMdbTools tools(nullptr);
  Text text(GetParam().build(tools));
  // Stops at a null result, so the comparison below is made on a real text.
  ASSERT_TRUE(text);
  EXPECT_EQ(str(text), GetParam().expected);
}

// Update and delete are tried with a filled, an empty and a null condition, since only null drops
// the WHERE there. The local select gets the same three, but has to give the same text for empty
// and null.
INSTANTIATE_TEST_SUITE_P(
    Builders, SqlTextTest,
    ::testing::Values(
        TextCase{"insert", [](CMdbTools& tools) { return tools.getInsertSql("T"); },
                 "insert into T"},
        TextCase{"update_where",
                 [](CMdbTools& tools) { return tools.getUpdateSql("T", "a=1", "b=2"); },
                 "UPDATE T SET a=1 WHERE b=2"},
        // An empty condition is still a condition: the statement ends in the
        // keyword, and the back-end refuses it rather than touching every row.
        TextCase{"update_empty_where",
                 [](CMdbTools& tools) { return tools.getUpdateSql("T", "a=1", ""); },
                 "UPDATE T SET a=1 WHERE "},
        TextCase{"update_no_where",
                 [](CMdbTools& tools) { return tools.getUpdateSql("T", "a=1", nullptr); },
                 "UPDATE T SET a=1"},
        TextCase{"delete_where", [](CMdbTools& tools) { return tools.getDeleteSql("T", "b=2"); },
                 "DELETE FROM T WHERE b=2"},
        TextCase{"delete_empty_where", [](CMdbTools& tools) { return tools.getDeleteSql("T", ""); },
                 "DELETE FROM T WHERE "},
        TextCase{"delete_no_where",
                 [](CMdbTools& tools) { return tools.getDeleteSql("T", nullptr); },
                 "DELETE FROM T"},
        TextCase{"insert_values",
                 [](CMdbTools& tools) { return tools.getInsertValuesSql("T", "a,b", "1,'x'"); },
                 "INSERT INTO T (a,b) VALUES (1,'x')"},
        TextCase{"local_where",
                 [](CMdbTools& tools) { return tools.getLocalSelectSql("T", "a=1"); },
                 "select * from T where a=1"},
        // Locally an empty condition means the whole table.
        TextCase{"local_empty_where",
                 [](CMdbTools& tools) { return tools.getLocalSelectSql("T", ""); },
                 "select * from T"},
        TextCase{"local_no_where",
                 [](CMdbTools& tools) { return tools.getLocalSelectSql("T", nullptr); },
                 "select * from T"}),
    [](const ::testing::TestParamInfo<TextCase>& param) { return std::string(param.param.name); });

struct SelectCase {
  const char* name;
  const char* configuredWhere;  // szWhere of the table, NULL when none
  const char* condition;        // the caller's extra condition
  const char* expected;
};

void PrintTo(const SelectCase& c, std::ostream* os) { testsupport::printName(c.name, os); }

class SelectSqlTest : public ::testing::TestWithParam<SelectCase> {};

// The record only borrows its texts: they are locals of this test, so they have to outlive the
// call to getSelectSql, and nothing here frees them through the record.
TEST_P(SelectSqlTest, CombinesConfiguredAndExtraCondition) {
  const SelectCase& c = GetParam();
  CMdbTools tools(nullptr);
  char select[] = "a,b";
  char from[] = "T";
  std::string where = c.configuredWhere != nullptr ? c.configuredWhere : "";
  TableInfo table{};
  table.szSelect = select;
  table.szFrom = from;
  // Null is passed on as null and not as an empty text, so the rows without a configured condition
  // really test its absence. The local string supplies the writable characters that the field's
  // pointer type asks for.
  table.szWhere = c.configuredWhere != nullptr ? &where[0] : nullptr;
  std::string conditionBefore = c.condition != nullptr ? c.condition : "";

  Text text(tools.getSelectSql(&table, c.condition));

  ASSERT_TRUE(text);
  EXPECT_EQ(str(text), c.expected);
  if (c.condition != nullptr) {
    // Splitting off the order clause must not cut the caller's text in place: "a=1 order by b
    // desc" has to come back whole.
    EXPECT_EQ(std::string(c.condition), conditionBefore);
  }
}

// When both conditions exist each gets its own parentheses, because AND binds tighter than OR and
// an OR in either one would otherwise change the meaning. The order clause has to land outside
// them: "a=1 order by b desc" splits into "a=1", which is wrapped, and " order by b desc", which
// is appended after the closing parenthesis.
INSTANTIATE_TEST_SUITE_P(
    Forms, SelectSqlTest,
    ::testing::Values(SelectCase{"neither", nullptr, nullptr, "select a,b from T"},
                      SelectCase{"neither_empty_condition", nullptr, "", "select a,b from T"},
                      SelectCase{"configured_only", "x>0", nullptr, "select a,b from T where x>0"},
                      SelectCase{"configured_empty_condition", "x>0", "",
                                 "select a,b from T where x>0"},
                      SelectCase{"condition_only", nullptr, "a=1", "select a,b from T where a=1"},
                      // Without a configured condition the caller's order clause rides along.
                      SelectCase{"condition_only_with_order", nullptr, "a=1 order by b",
                                 "select a,b from T where a=1 order by b"},
                      SelectCase{"both", "x>0", "a=1", "select a,b from T where (x>0) and (a=1)"},
                      SelectCase{"both_order_split", "x>0", "a=1 order by b desc",
                                 "select a,b from T where (x>0) and (a=1) order by b desc"},
                      // Only the first " order by" splits; the rest stays in the tail.
                      SelectCase{"both_order_twice", "x>0", "a=1 order by b order by c",
                                 "select a,b from T where (x>0) and (a=1) order by b order by c"},
                      // One inside a subquery or a text belongs to the expression.
                      SelectCase{"both_order_inside", "x>0", "a in (select 1 order by 1)",
                                 "select a,b from T where (x>0) and (a in (select 1 order by 1))"},
                      SelectCase{"both_order_after", "x>0", "a in (select 1 order by 1) order by b",
                                 "select a,b from T where (x>0) and (a in (select 1 order by 1)) "
                                 "order by b"},
                      SelectCase{"both_order_in_text", "x>0", "n=' order by'",
                                 "select a,b from T where (x>0) and (n=' order by')"},
                      SelectCase{"both_order_capitals_not_split", "x>0", "a=1 ORDER BY b",
                                 "select a,b from T where (x>0) and (a=1 ORDER BY b)"},
                      // The blank belongs to the marker: a clause at the very start is not
                      // recognised.
                      SelectCase{"both_order_without_blank", "x>0", "order by b",
                                 "select a,b from T where (x>0) and (order by b)"}),
    [](const ::testing::TestParamInfo<SelectCase>& param) {
      return std::string(param.param.name);
    });

TEST(CreateTableInfoTest, CopiesTheTextsAndLeavesEverythingElseEmpty) {
  CMdbTools tools(nullptr);
  struct Case {
    const char* where;
    const char* expectedWhere;  // NULL: no where kept
  };
  // An empty condition has to be stored as null, just like a missing one, so both of the later
  // rows expect the same record.
  for (const Case& c : {Case{"x>0", "x>0"}, Case{"", nullptr}, Case{nullptr, nullptr}}) {
    SCOPED_TRACE(c.where != nullptr ? c.where : "<NULL>");
    // Held in a string of its own so that it can be changed after the call, which would show
    // through if the record merely kept the pointer.
    std::string select = "a,b";
    // From here the test owns the record and its texts. The checks after the null test are all
    // EXPECT, which do not leave the loop early, so the deletes at the end are reached even when
    // one fails.
    TableInfo* table = tools.createTableInfo(select.c_str(), "T", c.where);
    ASSERT_NE(table, nullptr);
    select[0] = 'z';  // a copy, not the caller's text
    EXPECT_STREQ(table->szSelect, "a,b");
    EXPECT_STREQ(table->szFrom, "T");
    if (c.expectedWhere != nullptr) {
      EXPECT_STREQ(table->szWhere, c.expectedWhere);
    } else {
      EXPECT_EQ(table->szWhere, nullptr);
    }
    EXPECT_EQ(table->szTableName, nullptr);
    EXPECT_EQ(table->szSql, nullptr);
    EXPECT_EQ(table->pFields, nullptr);
    EXPECT_EQ(table->pColumns, nullptr);
    EXPECT_EQ(table->lpIndexs, nullptr);
    EXPECT_EQ(table->iFieldNum, 0);
    EXPECT_EQ(table->iRecordCount.load(), 0);

    // The record feeds getSelectSql the way the back-end reads use it.
    Text text(tools.getSelectSql(table, "a=1"));
    // With no condition kept, "a=1" stands alone and without parentheses; with "x>0" kept, both
    // are wrapped and joined.
    EXPECT_EQ(str(text), c.expectedWhere != nullptr ? "select a,b from T where (x>0) and (a=1)"
                                                    : "select a,b from T where a=1");
    // The texts go before the record, since their pointers are lost with it. szWhere may be null
    // here, for which delete[] does nothing.
    delete[] table->szSelect;
    delete[] table->szFrom;
    delete[] table->szWhere;
    delete table;
  }
}

}  // namespace
