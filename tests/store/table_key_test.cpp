// The texts of a refresh by key: literals both engines read as the stored
// value, and which conditions fix a definite set of keys.
#include "store/table_key.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A table of columns id, code, n with the given key columns.
struct KeyedTable {
  // The record points into this object's own columns array, so a copied KeyedTable would still
  // refer to the columns of the first. Column types stay zero unless a test sets them.
  explicit KeyedTable(std::initializer_list<int32> key) {
    const char* names[] = {"id", "Code", "n"};
    for (int i = 0; i < 3; ++i) std::strcpy(columns[i].szName, names[i]);
    table.pColumns = columns;
    table.iFieldNum = 3;
    // Keeps the order given, which need not be the column order: {1, 0} makes Code the first key
    // column and id the second. iKeyNum counts up from the zero the record starts with.
    for (int32 k : key) table.aKeyColumns[table.iKeyNum++] = k;
  }
  // Runs before the members are destroyed, so the record goes without a pointer to an array it
  // does not own.
  ~KeyedTable() { table.pColumns = nullptr; }
  ColumnInfo columns[3] = {};
  TableInfo table{};
};

// The line break after the condition in conditionOrKeys matters: without it the "-- note" comment
// would swallow the closing parenthesis and the key part behind it.
TEST(TableKey, LiteralsAndConditions) {
  EXPECT_EQ(textLiteral("O'Brien"), "'O''Brien'");
  EXPECT_EQ(doubleLiteral(0.1), "0.1");
  EXPECT_EQ(doubleLiteral(1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(literalOfText('I', "12"), "12");
  EXPECT_EQ(literalOfText('D', "1.50"), "1.50");
  EXPECT_EQ(literalOfText('D', "1) or (1=1"), "'1) or (1=1'") << "a number or quoted";
  EXPECT_EQ(conditionOrKeys("a=1 -- note", "id in (1)"), "(a=1 -- note\n) or (id in (1))");
  EXPECT_EQ(conditionWithoutOrder("a=1 order by b"), "a=1");

  KeyedTable single({0});
  const std::vector<KeyValues> keys{{"1"}, {"2"}, {"3"}};
  // The two numbers are a start and an end that is not included: 1 and 3 pick the second and third
  // key.
  EXPECT_EQ(keyCondition(single.table, keys, 1, 3), "id in (2, 3)");
  KeyedTable pair({1, 0});
  // Values stand in the order of the key columns, not of the table's columns, so the Code literal
  // comes first.
  const std::vector<KeyValues> pairs{{"'a'", "1"}, {"'b'", "2"}};
  EXPECT_EQ(keyCondition(pair.table, pairs, 0, 2),
            "(Code = 'a' and id = 1) or (Code = 'b' and id = 2)");
}

// "k0, k1, ...": `count` integer keys from `first`, `step` apart.
std::vector<KeyValues> intKeys(int first, int count, int step = 1) {
  std::vector<KeyValues> keys;
  // Each key has a single value. For example, first 0, count 4 and step 2 give 0, 2, 4, 6.
  for (int i = 0; i < count; ++i) keys.push_back({std::to_string(first + i * step)});
  return keys;
}

// The order clause is dropped once keys are joined on, but stays when the condition is returned
// unchanged. The key {"x", "y"} has two values for a one-column key and is left out. An empty
// condition stays empty instead of being narrowed to the keys.
TEST(TableKey, AnnouncedConditionsNameTheKeysInChunks) {
  KeyedTable single({0});
  KeyedTable pair({1, 0});
  KeyedTable none({});
  const struct {
    const char* what;
    // A reference, so the fixtures above have to outlive the table of cases.
    const TableInfo& table;
    const char* condition;
    std::vector<KeyValues> keys;
    std::vector<std::string> texts;
  } cases[] = {
      {"no keys", single.table, "n > 1 order by n", {}, {"n > 1 order by n"}},
      {"no key columns", none.table, "n > 1", {{"1"}}, {"n > 1"}},
      {"no condition", single.table, "", {{"1"}}, {""}},
      {"keys",
       single.table,
       "n > 1 order by n",
       {{"1"}, {"2"}, {"x", "y"}},
       {"(n > 1\n) or (id in (1, 2))"}},
      {"a key of two columns",
       pair.table,
       "n = 2",
       {{"'a'", "1"}},
       {"(n = 2\n) or ((Code = 'a' and id = 1))"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announcedConditions(c.table, c.condition, c.keys), c.texts) << c.what;
  }
  // 500 single keys a text, 100 compound ones: the first with the
  // condition, the others alone.
  const std::vector<std::string> chunks =
      announcedConditions(single.table, "n > 1", intKeys(1, 1001));
  // 1001 keys make 500, 500 and 1. This has to stop the test on a mismatch because the chunks are
  // indexed next.
  ASSERT_EQ(chunks.size(), 3u);
  // rfind with position 0 can only match at the very start, so this is a prefix check.
  EXPECT_EQ(chunks[0].rfind("(n > 1\n) or (id in (1, 2, ", 0), 0u);
  EXPECT_EQ(chunks[1].rfind("id in (501, ", 0), 0u);
  EXPECT_EQ(chunks[2], "id in (1001)");
  std::vector<KeyValues> pairs;
  for (int i = 0; i < 101; ++i) pairs.push_back({"'a'", std::to_string(i)});
  EXPECT_EQ(announcedConditions(pair.table, "n = 2", pairs).size(), 2u);
}

// A range may also cover numbers that are not keys, up to a limit: 0, 2, 4, 6 are 4 keys in a span
// of 7 and pass, and 3 keys in the 6 numbers from -2 to 3 pass too, while 0, 3, 6, 9 span 10 and
// give an empty text. One value that is not an integer rules out the range for the whole set.
TEST(TableKey, KeysThatFillTheirRangeAreReadAsIt) {
  KeyedTable single({0});
  single.columns[0].cType = 'I';
  single.columns[1].cType = 'S';
  KeyedTable text({1});
  text.columns[1].cType = 'S';
  const struct {
    const char* what;
    const TableInfo& table;
    std::vector<KeyValues> keys;
    std::string range;
  } cases[] = {
      {"adjacent", single.table, intKeys(5, 4), "id >= 5 and id <= 8"},
      {"negative, in any order", single.table, {{"3"}, {"-2"}, {"0"}}, "id >= -2 and id <= 3"},
      {"half the range", single.table, intKeys(0, 4, 2), "id >= 0 and id <= 6"},
      {"spread wider", single.table, intKeys(0, 4, 3), ""},
      {"no integer", single.table, {{"1"}, {"'2'"}}, ""},
      {"a text key", text.table, {{"'a'"}}, ""},
      {"none", single.table, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keyRangeCondition(c.table, c.keys), c.range) << c.what;
}

TEST(TableKey, PlainNamesAndKeyQueries) {
  const struct {
    const char* from;
    bool plain;
  } cases[] = {{"client", true}, {"crm.client", true}, {"a.b.c", false}, {"client c", false},
               {"x,y", false},   {"'t'", false},       {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isPlainTableName(c.from), c.plain) << c.from;
  // The part before the dot becomes the schema argument, and ordering by pk lists the columns in
  // key order.
  EXPECT_EQ(sqliteKeyQuery("crm.client"),
            "select name from pragma_table_info('client', 'crm') where pk > 0 order by pk");
  EXPECT_EQ(postgresKeyQuery("client c"), "");
  // Blanks around a name are trimmed and empty entries dropped.
  EXPECT_EQ(splitKeyNames(" a, b ,,c "), (std::vector<std::string>{"a", "b", "c"}));
}

// The result is the number of distinct keys, or -1 when the condition does not pin them down: "id
// in (1, 2, 2, 3)" counts 3. A compound key needs an equality on each of its columns, in either
// order, and a list on one of them is refused. Any further term, even on a column outside the key,
// also gives -1.
TEST(TableKey, KeysFixedByACondition) {
  KeyedTable single({0});
  KeyedTable pair({0, 1});
  KeyedTable none({});
  const struct {
    const TableInfo& table;
    const char* where;
    int32 keys;
  } cases[] = {
      {single.table, "id = 5", 1},
      {single.table, "ID=5", 1},
      {single.table, "\"id\" = -5", 1},
      {single.table, "id in (1, 2, 2, 3)", 3},
      {single.table, "id IN ('a''b', 'c')", 2},
      {single.table, "id = 5 and n = 1", -1},
      {single.table, "n = 5", -1},
      {single.table, "id = 5 or id = 6", -1},
      {single.table, "id > 5", -1},
      {single.table, "id = 5 -- x", -1},
      {single.table, "id = n", -1},
      {single.table, "id = 1 and id = 2", -1},
      {single.table, "", -1},
      {pair.table, "code = 'x' and id = 2", 1},
      {pair.table, "id = 2", -1},
      {pair.table, "id in (1, 2) and code = 'x'", -1},
      {none.table, "id = 5", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(keysFixedBy(c.table, c.where), c.keys) << c.where;
}

}  // namespace
