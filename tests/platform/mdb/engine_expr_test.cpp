// Conditions over the people table: every operator, precedence, NULL logic,
// errors, and the places where PostgreSQL's rules were chosen over SQLite's.
#include <algorithm>
#include <functional>

#include "tests/platform/mdb/engine_fixture.h"
#include "tests/support/printable_name.h"

namespace mdbtest {
namespace {

// Ids of the rows the cases expect to find in people, in ascending order, because results are
// sorted before they are compared. It has to stay above the case tables: they are initialised at
// run time in the order they are defined, and they copy from it directly or through allBut.
const std::vector<int> kAll = {1, 2, 3, 4, 5, 6, 7, 8};
// For a condition that runs without error but selects nothing. The code stays 0 in such a case, so
// a refusal by the engine does not pass for an empty answer.
const std::vector<int> kNone = {};

// Walks kAll and drops the listed ids, so the result is already sorted: allBut({1, 3}) gives {2,
// 4, 5, 6, 7, 8}. An id that is not in kAll has no effect.
std::vector<int> allBut(std::vector<int> ex) {
  std::vector<int> out;
  for (int id : kAll) {
    if (std::find(ex.begin(), ex.end(), id) == ex.end()) out.push_back(id);
  }
  return out;
}

// One condition and its expected outcome, which is either a set of ids or a negative code. Success
// is the default, so rows that expect ids leave the last field out.
struct ExprCase {
  // The text placed after "where ", without the keyword. The tables use string literals, so copies
  // of a case can share the pointer.
  const char* where;
  std::vector<int> ids;  // sorted; ignored when code < 0
  int code = 0;          // expected failure, or 0
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as ExprCase.
void PrintTo(const ExprCase& c, std::ostream* os) { testsupport::printName(c.where, os); }

// Shared by the seven condition tables below. GoogleTest builds a new fixture object for each
// case, so each one creates and fills the table again.
class Expr : public EngineTest, public ::testing::WithParamInterface<ExprCase> {
 protected:
  void SetUp() override {
    // GoogleTest calls just the most derived SetUp, so the base has to be called by hand, and
    // before the calls that create and fill the table.
    EngineTest::SetUp();
    createPeople();
    fillPeople();
  }
};

TEST_P(Expr, SelectsTheRightRows) {
  const ExprCase& c = GetParam();
  Result r = select(std::string("select * from people where ") + c.where);
  // A negative code means a refusal is expected. The ids are then not looked at, which is why the
  // tables leave them empty.
  if (c.code < 0) {
    EXPECT_EQ(r.code, c.code) << c.where;
    return;
  }
  // ASSERT rather than EXPECT, so an unexpected error is reported as its code and not followed by
  // a confusing mismatch of ids.
  ASSERT_GE(r.code, 0) << c.where;
  // The statement has no ORDER BY, so the order of the rows is not part of what is tested. The
  // expected ids are listed in ascending order.
  std::sort(r.ids.begin(), r.ids.end());
  EXPECT_EQ(r.ids, c.ids) << c.where;
}

// Column names match in any case (ID = 2) while text values do not (name = 'bob' finds nothing).
// Row 3 has a score of exactly 8, which separates > from >=. The doubled quote in 'O''Neil' stands
// for one quote inside the literal.
const ExprCase kComparisons[] = {
    {"id = 3", {3}},
    {"id <> 3", allBut({3})},
    {"id != 3", allBut({3})},
    {"age < 18", {5, 6, 7}},
    {"age <= 18", {5, 6, 7, 8}},
    {"score > 8", {1, 6}},
    {"score >= 8", {1, 3, 6}},
    {"3 = id", {3}},
    {"name = 'Bob'", {2}},
    {"name = 'bob'", kNone},  // bytes, not case-folded
    {"name < 'B'", {5}},
    {"name > 'z'", {8}},  // GBK bytes sort above ASCII
    {"name = ''", {5}},
    {"name = 'O''Neil'", {6}},
    {"id = 3.0", {3}},
    {"id = 2.5", kNone},
    {"score = 8", {3}},
    {"score = .5 + 7.5", {3}},
    {"score = 1e2", {6}},
    {"score > -1.6 and score < -1.4", {4}},
    {"ID = 2", {2}},
    {"people.id = 2", {2}},
    {"\"id\" = 2", {2}},
    {"id = 2 -- a comment", {2}},
    {"id /* here */ = 2", {2}},
};
INSTANTIATE_TEST_SUITE_P(Comparisons, Expr, ::testing::ValuesIn(kComparisons));

// Several conditions pin grouping by the row they pick. For id * 2 % 5 = 1, left to right gives 6
// % 5 = 1 for id 3 and 16 % 5 = 1 for id 8, while id * (2 % 5) could never be 1. Likewise id - 2 -
// 1 = 0 picks 3, where grouping from the right would pick 1. An evaluation error in a row fails
// the whole select instead of dropping that row. A quoted literal becomes a number next to a
// numeric operand, but '1' + '2' has none to follow.
const ExprCase kArithmetic[] = {
    {"id + 1 * 2 = 5", {3}},
    {"(id + 1) * 2 = 8", {3}},
    {"id - 2 - 1 = 0", {3}},
    {"id * 2 % 5 = 1", {3, 8}},
    {"- id = -4", {4}},
    {"-id * -1 = 4", {4}},
    {"7 / 2 = 3", kAll},  // integer division truncates
    {"-7 / 2 = -3", kAll},
    {"-7 % 3 = -1", kAll},
    {"7 / 2.0 = 3.5", kAll},
    {"age / 0 = 1", {}, kMdbEvalError},
    {"score / 0 = 1", {}, kMdbEvalError},
    {"age % 0 = 1", {}, kMdbEvalError},
    {"score / 0.0 > 1", {}, kMdbEvalError},
    {"id = 1 or id / 0 = 1", {}, kMdbEvalError},
    {"2147483647 + id > 0", {}, kMdbEvalError},  // int32 overflow, as PostgreSQL
    {"2147483648 + id > 0", kAll},               // a bigint literal widens
    {"score * 1e308 * 10 > 0", {}, kMdbEvalError},
    {"age % 2.0 = 1", {}, kMdbTypeMismatch},
    {"'1' + '2' = 3", {}, kMdbTypeMismatch},
    {"'2' + id = 5", {3}},
};
INSTANTIATE_TEST_SUITE_P(Arithmetic, Expr, ::testing::ValuesIn(kArithmetic));

// A row is kept when the condition is true; false and NULL both drop it. So id not in (1, 3, null)
// selects nothing: for id 2 the comparison with null is unknown, and so is the whole test. In not
// (id between null and 3), id 4 fails the upper bound, which makes BETWEEN false whatever the
// lower bound is, and NOT turns that into true. For id 2 the upper bound holds, the result stays
// unknown and the row is dropped. The first AND after BETWEEN belongs to it, and a later one joins
// conditions.
const ExprCase kLogic[] = {
    {"id = 1 or id = 2 and age > 100", {1}},  // AND binds tighter than OR
    {"(id = 1 or id = 2) and age > 26", {1}},
    {"not id = 1", allBut({1})},  // NOT binds looser than =
    {"not (id > 2)", {1, 2}},
    {"true", kAll},
    {"false", kNone},
    {"null", kNone},
    {"NULL = 1", kNone},
    {"null is null", kAll},
    {"id is not null", kAll},
    {"id is null", kNone},
    {"(id = null) is null", kAll},
    {"not (id = null)", kNone},
    {"id = 1 or null", {1}},
    {"id = 1 and null", kNone},
    {"not (id = 1 and null)", allBut({1})},
    {"id = 1 = true", {}, kMdbSyntaxError},  // comparisons do not chain
    {"id in (1, 3, null)", {1, 3}},
    {"id not in (1, 3, null)", kNone},
    {"id not in (1, 3)", allBut({1, 3})},
    {"id in (1, 1, 2)", {1, 2}},
    {"id in ('1', 2)", {1, 2}},
    {"id in (1 + 1, age - 32)", {2, 3}},
    {"id between 2 and 4", {2, 3, 4}},
    {"id not between 2 and 4", {1, 5, 6, 7, 8}},
    {"id between 4 and 2", kNone},
    {"score between 0 and 8", {2, 3, 5, 7, 8}},
    {"id between 1 and 3 and age > 26", {1, 3}},
    {"id between null and 3", kNone},
    {"not (id between null and 3)", {4, 5, 6, 7, 8}},
    {"coalesce(null, id) = 2", {2}},
    {"coalesce(null, null) is null", kAll},
    {"null + 1 is null", kAll},
    {"1", {}, kMdbTypeMismatch},  // WHERE needs a boolean (PostgreSQL)
    {"id", {}, kMdbTypeMismatch},
    {"id = 1 and 2", {}, kMdbTypeMismatch},
    // Keywords, functions and column names in any case.
    {"ID In (1, 3) Or NOT Age Between 1 AND 40", {1, 3, 5, 6}},
    {"Name IS NOT NULL AND NAME NOT LIKE 'a%' AND Id NOT IN (5, 6, 8)", {2, 3, 4}},
    {"UPPER(name) = 'BOB' OR COALESCE(NULL, ID) = 4", {2, 4}},
    {"TRUE AND Id IS NULL", kNone},
};
INSTANTIATE_TEST_SUITE_P(Logic, Expr, ::testing::ValuesIn(kLogic));

// A doubled backslash in these C++ strings is one backslash in the SQL. Row 8 holds two
// characters, the bytes D5 C5 and C8 FD, so the pattern C5 C8 occurs in the bytes but straddles
// two characters and must not match. An empty escape string turns escaping off. A C++ \x escape
// swallows any hex digits that follow it, so take care when adding text after one.
const ExprCase kLike[] = {
    {"name like 'a%'", {1, 7}},
    {"name like 'A%'", kNone},  // case-sensitive, as PostgreSQL
    {"name like '%o%'", {2, 3}},
    {"name like '_ob'", {2}},
    {"name like 'a\\%b\\_c'", {7}},  // backslash escapes by default
    {"name like 'a%b%'", {7}},
    {"name like '%'", kAll},
    {"name like ''", {5}},
    {"name not like '%a%'", {2, 5, 6, 8}},
    {"name like 'a!%b%' escape '!'", {7}},
    {"name like 'a%' escape ''", {1, 7}},
    {"name like 'abc\\'", {}, kMdbEvalError},
    {"name like 'a' escape 'xy'", {}, kMdbEvalError},
    {"name like '__'", {8}},  // one GBK character is one '_'
    {"name like '\xD5\xC5%'", {8}},
    {"name like '%\xC5\xC8%'", kNone},  // no match across character boundaries
    {"age like '3%'", {}, kMdbTypeMismatch},
};
INSTANTIATE_TEST_SUITE_P(Like, Expr, ::testing::ValuesIn(kLike));

// Positions start at 1, and a substr window may begin before the text: substr(name, -1, 3) covers
// positions -1, 0 and 1, of which just the last exists, giving one character. Lengths and
// positions count characters, so the two GBK characters of row 8 have length 2. 'a' || 1 + 2 adds
// first and joins 'a' with 3. Joining needs text on at least one side, hence the refusal of id ||
// id.
const ExprCase kFunctions[] = {
    {"upper(name) = 'ALICE'", {1}},
    {"lower(name) = 'bob'", {2}},
    {"upper(name) = name", {5, 8}},
    {"length(name) = 5", {1, 3, 7}},
    {"length(name) = 2", {8}},
    {"substr(name, 2, 3) = 'lic'", {1}},
    {"substr(name, 0, 2) = 'a'", {1, 7}},
    {"substr(name, -1, 3) = 'a'", {1, 7}},  // PostgreSQL counts from before the text
    {"substr(name, 4) = 'ol'", {3}},
    {"substring(name, 2, 1) = '\xC8\xFD'", {8}},
    {"substr(name, 1, -1) = ''", {}, kMdbEvalError},
    {"trim('  x  ') = 'x'", kAll},
    {"ltrim('xxa', 'x') = 'a'", kAll},
    {"rtrim('axx', 'x') = 'a'", kAll},
    {"abs(score) = 1.5", {4}},
    {"abs(age) = 5", {6}},
    {"round(score) = 8", {3}},
    {"round(score) = 10", {1}},  // 9.5 rounds to even
    {"round(2.5) = 2", kAll},
    {"round(3.5) = 4", kAll},
    {"round(score, 1) = 1", {}, kMdbUnsupported},
    {"name || '!' = 'Bob!'", {2}},
    {"'n' || id = 'n3'", {3}},
    {"'a' || 1 + 2 = 'a3'", kAll},  // || binds looser than + (PostgreSQL)
    {"id || id = '33'", {}, kMdbTypeMismatch},
    {"coalesce(name, 'x') = 'Bob'", {2}},
    {"coalesce(id, 'x') = 1", {}, kMdbTypeMismatch},
    {"coalesce(id, 2.5) = 2.5", kNone},
    {"nosuch(id) = 1", {}, kMdbUnsupported},
    {"upper(id) = 'A'", {}, kMdbTypeMismatch},
};
INSTANTIATE_TEST_SUITE_P(Functions, Expr, ::testing::ValuesIn(kFunctions));

// Conversion applies to quoted literals and not to columns, so id = '3' works while name = id is
// refused. The literal has to be a valid value of the column's type: blanks around it are
// accepted, but '3.5' is not cut to 3, and '99999999999' does not fit an int32.
const ExprCase kTypes[] = {
    {"name = 1", {}, kMdbTypeMismatch},  // PostgreSQL has no text = integer
    {"id = '3'", {3}},                   // a quoted literal takes the column's type
    {"id = ' 3 '", {3}},
    {"id = 'abc'", {}, kMdbTypeMismatch},
    {"id = '3.5'", {}, kMdbTypeMismatch},
    {"id = '99999999999'", {}, kMdbTypeMismatch},
    {"score = '7.25'", {2}},
    {"name = id", {}, kMdbTypeMismatch},
    {"id = true", {}, kMdbTypeMismatch},
};
INSTANTIATE_TEST_SUITE_P(Types, Expr, ::testing::ValuesIn(kTypes));

// Malformed text comes first, then names that do not resolve, then a subquery, which is recognised
// but refused. The code matters as much as the refusal: an unknown column and an unknown table
// qualifier are reported differently.
const ExprCase kErrors[] = {
    {"id = ", {}, kMdbSyntaxError},
    {"id == 1", {}, kMdbSyntaxError},
    {"(id = 1", {}, kMdbSyntaxError},
    {"id = 'abc", {}, kMdbSyntaxError},
    {"id in ()", {}, kMdbSyntaxError},
    {"id between 1", {}, kMdbSyntaxError},
    {"name like", {}, kMdbSyntaxError},
    {"12abc = 1", {}, kMdbSyntaxError},
    {"id = 1 extra", {}, kMdbSyntaxError},
    {"id = ?i", {}, kMdbSyntaxError},
    {"id = 1 /* open", {}, kMdbSyntaxError},
    {"and = 1", {}, kMdbSyntaxError},
    {"nosuch = 1", {}, kMdbUnknownColumn},
    {"other.id = 1", {}, kMdbUnknownTable},
    {"id in (select 1)", {}, kMdbUnsupported},
};
INSTANTIATE_TEST_SUITE_P(Errors, Expr, ::testing::ValuesIn(kErrors));

// ORDER BY, LIMIT and OFFSET: the ids in the order given.
struct OrderCase {
  const char* tail;
  // Compared position by position and never sorted, unlike the ids of ExprCase.
  std::vector<int> ids;
  int code = 0;
};

void PrintTo(const OrderCase& c, std::ostream* os) { testsupport::printName(c.tail, os); }

// Uses the same people rows as Expr, but the parameter is the tail of a statement, so a case may
// carry its own WHERE.
class Order : public EngineTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    createPeople();
    fillPeople();
  }
};

TEST_P(Order, ReturnsRowsInOrder) {
  const OrderCase& c = GetParam();
  const Result r = select(std::string("select * from people ") + c.tail);
  if (c.code < 0) {
    EXPECT_EQ(r.code, c.code) << c.tail;
    return;
  }
  EXPECT_EQ(r.ids, c.ids) << c.tail;
}

// A bare integer key is a column position counted from 1: 3 sorts by score, and 9 is past the last
// column. Text sorts by bytes, so uppercase 'Bob' comes before 'alice', while upper(name) puts it
// after. OFFSET is applied before LIMIT, whichever is written first: the last case sorts ids 6, 3,
// 7, 8, 5, 4, skips 6 and returns 3 and 7. LIMIT NULL means no limit, and LIMIT 0 returns no rows.
const OrderCase kOrders[] = {
    {"order by id desc", {8, 7, 6, 5, 4, 3, 2, 1}},
    {"order by score", {4, 5, 8, 7, 2, 3, 1, 6}},
    {"order by score asc", {4, 5, 8, 7, 2, 3, 1, 6}},
    {"order by 3", {4, 5, 8, 7, 2, 3, 1, 6}},
    {"order by 3 desc", {6, 1, 3, 2, 7, 8, 5, 4}},
    {"order by 1 desc", {8, 7, 6, 5, 4, 3, 2, 1}},
    {"order by id % 2, id desc", {8, 6, 4, 2, 7, 5, 3, 1}},
    {"order by upper(name)", {5, 7, 1, 2, 3, 4, 6, 8}},
    {"order by name", {5, 2, 6, 7, 1, 3, 4, 8}},
    {"order by id limit 3", {1, 2, 3}},
    {"order by id limit 3 offset 2", {3, 4, 5}},
    {"order by id offset 6", {7, 8}},
    {"order by id offset 2 limit 1", {3}},
    {"where id > 2 order by score desc limit 2", {6, 3}},
    {"order by id limit 0", {}},
    {"order by id limit null", {1, 2, 3, 4, 5, 6, 7, 8}},
    {"order by coalesce(null, id) desc limit 2", {8, 7}},
    {"order by case_missing", {}, kMdbUnknownColumn},
    {"order by 9", {}, kMdbUnknownColumn},
    {"order by 'x'", {}, kMdbSyntaxError},
    {"order by id limit -1", {}, kMdbBadArgument},
    {"order by id limit 1.5", {}, kMdbTypeMismatch},
    {"order by id limit id", {}, kMdbSyntaxError},
    {"limit 2", {1, 2}},
    {"WHERE ID > 2 ORDER BY Score DESC, Id ASC LIMIT 2 OFFSET 1", {3, 7}},
};
INSTANTIATE_TEST_SUITE_P(Orders, Order, ::testing::ValuesIn(kOrders));

// Keys named like the keywords after ORDER BY: a key's name never changes
// how the next key is read. Over a table whose columns are called offset and
// limit, with ties on both so that the second key shows.
class KeyNames : public EngineTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    FieldDescriptor f[] = {{kMdbInt32, 0, "id", nullptr, nullptr},
                           {kMdbDouble, 0, "offset", nullptr, nullptr},
                           {kMdbInt32, 0, "limit", nullptr, nullptr}};
    // The table is built through calls because the engine refuses CREATE TABLE and INSERT with
    // VALUES as statements. A failed ASSERT leaves SetUp at once, so no insert is tried without a
    // table.
    ASSERT_EQ(cli_create_table(session_, "t", 3, f), kMdbOk);
    const int st = cli_statement(session_, "insert into t");
    // These variables are bound to the insert statement by address. The loop below just refills
    // them before each cli_insert, so they have to stay in scope until the last insert is done.
    int id = 0, limit = 0;
    double offset = 0;
    cli_column(st, "id", kMdbInt32, nullptr, &id);
    cli_column(st, "offset", kMdbDouble, nullptr, &offset);
    cli_column(st, "limit", kMdbInt32, nullptr, &limit);
    // Rows 2 and 5 share offset 2.5, rows 1 and 3 share limit 20, and rows 2 and 4 share limit 10.
    // Changing a value may remove the tie that makes the second sort key visible.
    const struct {
      int id;
      double offset;
      int limit;
    } rows[] = {{1, 3.0, 20}, {2, 2.5, 10}, {3, 9.0, 20}, {4, 1.0, 10}, {5, 2.5, 30}};
    for (const auto& r : rows) {
      id = r.id;
      offset = r.offset;
      limit = r.limit;
      ASSERT_EQ(cli_insert(st, nullptr), kMdbOk);
    }
    cli_free(st);
    ASSERT_EQ(cli_commit(session_), kMdbOk);
  }
};

TEST_P(KeyNames, ReturnsRowsInOrder) {
  const OrderCase& c = GetParam();
  const Result r = select(std::string("select * from t ") + c.tail);
  if (c.code < 0) {
    EXPECT_EQ(r.code, c.code) << c.tail;
    return;
  }
  EXPECT_EQ(r.ids, c.ids) << c.tail;
}

// The second key decides the order inside each tie. For t.limit, 1 desc the full order is 4, 2, 3,
// 1, 5, so offset 1 limit 3 leaves 2, 3, 1. With t.limit desc, 2 desc, 1 the tie at limit 20 is
// settled by offset, 9.0 before 3.0, so 3 precedes 1. Words that follow the keys without a comma,
// as in limit 1 offset 1, are still clauses.
const OrderCase kKeyNames[] = {
    {"order by t.offset desc, 1 desc", {3, 1, 5, 2, 4}},
    {"order by t.limit desc, 1 desc", {5, 3, 1, 4, 2}},
    {"order by t.offset, 1 desc limit 2", {4, 5}},
    {"order by t.limit, 1 desc offset 1 limit 3", {2, 3, 1}},
    {"order by \"offset\" desc, 1 desc", {3, 1, 5, 2, 4}},
    {"order by t.\"offset\" desc, 1 desc", {3, 1, 5, 2, 4}},
    {"order by \"limit\" desc, 1 desc", {5, 3, 1, 4, 2}},
    {"order by t.limit desc, 2 desc, 1", {5, 3, 1, 2, 4}},
    {"where t.offset > 2 order by t.offset, 1 desc", {5, 2, 1, 3}},
    {"order by t.offset desc limit 1 offset 1", {1}},
};
// The prefix Orders is used twice, which works because the fixture name is part of the full test
// name.
INSTANTIATE_TEST_SUITE_P(Orders, KeyNames, ::testing::ValuesIn(kKeyNames));

// Statements that differ only in literals share one parsed shape; each must
// still use its own values.
class Literals : public EngineTest {};

TEST_F(Literals, SharedShapesKeepTheirOwnValues) {
  createPeople();
  fillPeople();
  // The second round asks for each id again after the shape has served the other values. A shape
  // that kept the literal of an earlier statement would return the wrong row.
  for (int round = 0; round < 2; ++round) {
    for (int id = 1; id <= 8; ++id) {
      EXPECT_EQ(select("select * from people where id = " + std::to_string(id)).ids,
                std::vector<int>{id});
    }
  }
  EXPECT_EQ(select("select * from people where name = 'Bob'").ids, std::vector<int>{2});
  EXPECT_EQ(select("select * from people where name = 'carol'").ids, std::vector<int>{3});
  // Two statements of one shape open at once.
  const int a = cli_statement(session_, "select * from people where id = 1");
  // Written in other case and spacing on purpose: this text must count as the same shape as the
  // one above. Fetching b before a, then reading a before b, would show one statement's value
  // leaking into the other.
  const int b = cli_statement(session_, "SELECT * FROM people WHERE id=2");
  int ia = 0, ib = 0;
  cli_column(a, "id", kMdbInt32, nullptr, &ia);
  cli_column(b, "id", kMdbInt32, nullptr, &ib);
  EXPECT_EQ(cli_fetch(b, 0), 1);
  EXPECT_EQ(cli_fetch(a, 0), 1);
  EXPECT_EQ(cli_get_next(a), kMdbOk);
  EXPECT_EQ(cli_get_next(b), kMdbOk);
  EXPECT_EQ(ia, 1);
  EXPECT_EQ(ib, 2);
  cli_free(a);
  cli_free(b);
}

TEST_F(Literals, EachShapeIsParsedOnceUntilTheSchemaChanges) {
  createPeople();
  fillPeople();
  // The counter is read after the table is set up, so the steps count from here whatever the setup
  // added.
  const int before = mdb_debug_parses(session_);
  ASSERT_GE(before, 0);
  struct Step {
    const char* sql;
    int parsed;  // parses since `before`, after this statement
  };
  // The counts are cumulative, so the order of the steps matters. Case, spacing and the literal's
  // value leave the count unchanged; a new column or a further condition adds one. The fifth step
  // goes back to the id shape after the name shape was used, so keeping just the latest shape
  // would fail it.
  const Step steps[] = {
      {"select * from people where id = 1", 1},
      {"select * from people where id = 2", 1},
      {"SELECT * FROM people WHERE id=3", 1},
      {"select * from people where name = 'Bob'", 2},
      {"select * from people where id = 4", 2},  // not the last text, still cached
      {"select * from people where name = 'it''s'", 2},
      {"select * from people where id = 1 and age > 3", 3},
  };
  for (const Step& step : steps) {
    select(step.sql);
    EXPECT_EQ(mdb_debug_parses(session_) - before, step.parsed) << step.sql;
  }
  ASSERT_EQ(cli_alter_index(session_, "people", "age", 2), kMdbOk);
  EXPECT_EQ(select("select * from people where id = 5").ids, std::vector<int>{5});
  // The count was 3 after the last step, so 4 means that the index change caused exactly one more
  // parse for this shape.
  EXPECT_EQ(mdb_debug_parses(session_) - before, 4) << "planned again for the new index";
}

// Statements of one key made stale by one change share the shape the first
// of them to run plans again.
TEST_F(Literals, StaleStatementsOfOneKeyArePlannedAgainOnce) {
  createPeople();
  fillPeople();
  // Both statements are opened before the counter is read and before the index changes. That makes
  // both stale, and keeps their own parsing out of the count.
  const int a = cli_statement(session_, "select * from people where age = 30");
  const int b = cli_statement(session_, "select * from people where age = 25");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int before = mdb_debug_parses(session_);
  ASSERT_EQ(cli_alter_index(session_, "people", "age", kMdbOrderedIndex), kMdbOk);
  // The stale statement is planned again here, at its first fetch, and not when the index is
  // altered.
  EXPECT_EQ(cli_fetch(a, 0), 1);
  EXPECT_EQ(mdb_debug_parses(session_) - before, 1);
  EXPECT_EQ(cli_fetch(b, 0), 1);
  EXPECT_EQ(mdb_debug_parses(session_) - before, 1) << "the second takes the first's new shape";
  char buf[64];
  // Checks that b took over a plan that uses the new index, since an unchanged parse count alone
  // would also fit a statement still running its old plan.
  ASSERT_EQ(mdb_debug_plan(b, buf, sizeof buf), kMdbOk);
  EXPECT_STREQ(buf, "ordered-eq(age)");
  EXPECT_EQ(plan("select * from people where age = 7"), "ordered-eq(age)");
  EXPECT_EQ(mdb_debug_parses(session_) - before, 1);
  cli_free(a);
  cli_free(b);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
}

TEST_F(Literals, OrderByPositionsAreNotParameters) {
  createPeople();
  fillPeople();
  EXPECT_EQ(select("select * from people order by 1 limit 1").ids, std::vector<int>{1});
  // The two texts differ in a number alone. If the position were treated as a replaceable literal,
  // this statement would share the shape of the one above and sort by id, returning 1 instead of
  // 4, the row with the lowest score.
  EXPECT_EQ(select("select * from people order by 3 limit 1").ids, std::vector<int>{4});
}

// No rows are inserted, because the text has to be refused before any row matters. A crash from
// using up the stack would end the whole test program, not just fail this case.
TEST_F(Literals, DeepNestingIsRefusedNotOverflowed) {
  createPeople();
  for (const std::string& prefix : {std::string(100000, '('), std::string(100000, '-'), [] {
                                      std::string s;
                                      for (int i = 0; i < 50000; ++i) s += "not ";
                                      return s;
                                    }()}) {
    EXPECT_EQ(select("select * from people where " + prefix + "1").code, kMdbSyntaxError);
  }
  // A chain has no brackets, yet its length is limited too. This one has 5001 terms, far beyond
  // the limit that the next test pins exactly.
  std::string chain = "id = 0";
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  EXPECT_EQ(select("select * from people where " + chain).code, kMdbSyntaxError);
}

// Every kind of nesting is accepted 200 levels deep and refused at 201; an
// operator chain is accepted up to 999 terms under its comparison. The
// deepest accepted forms still select the right rows.
TEST_F(Literals, NestingLimitsAreWhereTheDocsSayTheyAre) {
  createPeople();
  fillPeople();
  // Builds n openings, the core, then n closings: repeat(2, "abs(", "id", ")") gives abs(abs(id)).
  // Prefix operators pass an empty closing.
  auto repeat = [](int n, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string text;
    for (int i = 0; i < n; ++i) text += open;
    text += inner;
    for (int i = 0; i < n; ++i) text += close;
    return text;
  };
  // The loop starts at 1 because the 1 in "id = 1" is already a term: sum(3) gives id = 1 + 0 + 0.
  // Adding zeros keeps the condition true for row 1 at any length.
  auto sum = [](int terms) {
    std::string text = "id = 1";
    for (int i = 1; i < terms; ++i) text += " + 0";
    return text;
  };
  // Each builder has to select just row 1 at its deepest accepted level. NOT therefore switches
  // its core with the parity of n, and 200 minus signs cancel out to give 1. The blank after each
  // sign matters, since two adjacent dashes would start a comment.
  struct Case {
    const char* what;
    std::function<std::string(int)> where;
    int deepest;  // accepted at this depth, refused one beyond
  } cases[] = {
      {"parentheses", [&](int n) { return repeat(n, "(", "id = 1", ")"); }, 200},
      {"function calls", [&](int n) { return repeat(n, "abs(", "id", ")") + " = 1"; }, 200},
      {"NOT", [&](int n) { return repeat(n, "not ", n % 2 ? "id <> 1" : "id = 1", ""); }, 200},
      {"signs", [&](int n) { return "id = " + repeat(n, "- ", "1", ""); }, 200},
      {"IN lists", [&](int n) { return "id in " + repeat(n, "(", "1", ")"); }, 200},
      {"an operator chain", sum, 999},
  };
  for (const Case& c : cases) {
    const Result deepest = select("select * from people where " + c.where(c.deepest));
    EXPECT_EQ(deepest.code, 1) << c.what;
    EXPECT_EQ(deepest.ids, std::vector<int>{1}) << c.what;
    // One level more must be refused. Testing both sides of the limit catches a change in either
    // direction.
    EXPECT_EQ(select("select * from people where " + c.where(c.deepest + 1)).code, kMdbSyntaxError)
        << c.what;
  }
}

// What the engine does not offer is refused as unsupported, not as text it
// cannot read; text it cannot read stays a syntax error.
TEST_F(Literals, StatementsNotOfferedAreUnsupported) {
  createPeople();
  // Checked through cli_statement instead of select, so the refusal has to come when the statement
  // is opened, before anything is fetched.
  const struct {
    const char* sql;
    int code;
  } cases[] = {
      {"update people set age = 1", kMdbUnsupported},
      {"delete from people where id = 1", kMdbUnsupported},
      {"with p as (select * from people) select * from p", kMdbUnsupported},
      {"create table x (a int)", kMdbUnsupported},
      {"drop table people", kMdbUnsupported},
      {"select id, name from people", kMdbUnsupported},
      {"select * from people, people", kMdbUnsupported},
      {"select * from people join people on 1 = 1", kMdbUnsupported},
      {"select * from people left join people on 1 = 1", kMdbUnsupported},
      {"select * from people union select * from people", kMdbUnsupported},
      {"select * from people where id = 1 except select * from people", kMdbUnsupported},
      {"insert into people select * from people", kMdbUnsupported},
      {"insert into people values (1, 'a', 1, 1)", kMdbUnsupported},
      {"insert into people (id) values (1)", kMdbUnsupported},
      {"select * from people where id = (select 1)", kMdbUnsupported},
      {"select * from people where id in (select 1)", kMdbUnsupported},
      {"select * from people where exists (select 1)", kMdbUnsupported},
      {"select * from people p", kMdbSyntaxError},
      {"selec * from people", kMdbSyntaxError},
      {"select * from people where", kMdbSyntaxError},
      {"insert into people extra", kMdbSyntaxError},
  };
  for (const auto& c : cases) {
    const int st = cli_statement(session_, c.sql);
    EXPECT_EQ(st, c.code) << c.sql;
    // The result is a handle when it is not negative. Should a statement be accepted by mistake,
    // the handle is still released after the failure is recorded.
    if (st >= 0) cli_free(st);
  }
}

TEST_F(Literals, TextLiteralCoercionFollowsTheShape) {
  createPeople();
  fillPeople();
  // One shape ("= ?s") is coerced to int for id; a bad literal of the same
  // shape is refused without disturbing the next one.
  EXPECT_EQ(select("select * from people where id = '4'").ids, std::vector<int>{4});
  // 'x' has the same shape as '4', so whether a literal converts to int has to be decided for each
  // statement and cannot be remembered with the shape.
  EXPECT_EQ(select("select * from people where id = 'x'").code, kMdbTypeMismatch);
  EXPECT_EQ(select("select * from people where id = '5'").ids, std::vector<int>{5});
}

}  // namespace
}  // namespace mdbtest

namespace mdbtest {
namespace {

// A session reuses its last statement's key when the next text differs only
// in literals. Each pair runs in that order on one session; the second must
// answer as it does on a session that has seen nothing before.
struct FollowUp {
  // Run just to leave its text behind in the session; its own result is not checked.
  const char* first;
  const char* second;
};

// The pairs vary what a reused key could get wrong: the literal's length, its type, the structure
// around it, and text that no longer parses. 4294967297 is 2^32 + 1, so cutting it to 32 bits
// would give 1 and wrongly match row 1. id / 2 = 1 holds for ids 2 and 3, but id / 2.0 = 1 for id
// 2 alone, so the kind of number has to be part of what is compared. The 'it''s or id = 1' pair
// checks that words inside a quoted literal are not read as SQL.
const FollowUp kFollowUps[] = {
    {"select * from people where id = 1", "select * from people where id = 12345"},
    {"select * from people where id = 12345", "select * from people where id = 3"},
    {"select * from people where id = 1", "select * from people where id = 1.5"},
    {"select * from people where id = 1", "select * from people where id = 4294967297"},
    {"select * from people where score > 1", "select * from people where score > .5"},
    {"select * from people where score > .5", "select * from people where score > 7"},
    {"select * from people where id = 1", "select * from people where id = 1 or id = 2"},
    {"select * from people where id = 1 or id = 2", "select * from people where id = 1"},
    {"select * from people where id = 1", "select * from people where id = "},
    {"select * from people where id = 1", "select * from people where id = 'x"},
    {"select * from people where id = 1", "select * from people where id = -4"},
    {"select * from people where name = 'Bob'", "select * from people where name = 'O''Neil'"},
    {"select * from people where name = 'O''Neil'", "select * from people where name = ''"},
    {"select * from people where name = 'Bob'", "select * from people where name = 3"},
    {"select * from people where name = 'x' or id = 1",
     "select * from people where name = 'it''s or id = 1' or id = 2"},
    {"select * from people order by 1 limit 1", "select * from people order by 3 limit 1"},
    {"select * from people where id in (1, 2) limit 2",
     "select * from people where id in (7, 8) limit 1"},
    {"select * from people where age between 1 and 30",
     "select * from people where age between 25 and 35"},
    {"select * from people where id / 2 = 1", "select * from people where id / 2.0 = 1"},
    {"select * from people where id / 2.0 = 1", "select * from people where id / 2 = 1"},
    {"select * from people where age * 2 > 1", "select * from people where age * 4294967296 > 1"},
    {"select * from people where id = 1 limit 1", "select * from people where id = 1 limit 1.5"},
};

class AfterAnotherText : public EngineTest, public ::testing::WithParamInterface<FollowUp> {};

TEST_P(AfterAnotherText, AnswersAsAFreshSession) {
  createPeople();
  fillPeople();
  // A second session on the same database, opened after the rows are in place. It runs nothing but
  // the second text, so its answer cannot depend on an earlier statement.
  const int fresh = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  ASSERT_GE(fresh, 0);
  // The expected result comes from the engine itself, so this test compares two ways to an answer
  // and does not say which answer is right. The tables above pin the values.
  const Result expected = select(GetParam().second, fresh);
  select(GetParam().first);
  const Result got = select(GetParam().second);
  EXPECT_EQ(got.code, expected.code) << GetParam().second;
  EXPECT_EQ(got.ids, expected.ids) << GetParam().second;
  // Once more, now that the second text is the remembered one.
  const Result again = select(GetParam().second);
  EXPECT_EQ(again.ids, expected.ids);
  EXPECT_EQ(cli_close(fresh), kMdbOk);
}

INSTANTIATE_TEST_SUITE_P(Texts, AfterAnotherText, ::testing::ValuesIn(kFollowUps));

}  // namespace
}  // namespace mdbtest
