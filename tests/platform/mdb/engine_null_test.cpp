// NULL as a stored value: binding and reading it through indicators, SQL's
// three-valued logic over stored NULLs, the same rows on every access path
// (indexes hold no NULL), NULLs placed last ascending and first descending,
// and NULL rows through removal, roll-back and slot reuse.
#include <algorithm>
#include <cstring>

#include "tests/platform/mdb/engine_fixture.h"

namespace mdbtest {
namespace {

// One row of `items`; a null member is a NULL.
struct Item {
  // Never NULL, so the tests can name a row by it.
  int id;
  const int* n;
  const double* x;
  const char* s;
};

// The zeros matter: a NULL reads back as zero, so a stored 0 and a NULL are told apart only if the
// engine keeps track of which is which. Row 5 holds real zeros and row 4 a real empty string for
// that reason.
const int kOne = 1, kThree = 3, kZero = 0;
const double kOneHalf = 1.5, kTwoHalf = 2.5, kZeroD = 0.0, kMinusOne = -1.0;

const Item kItems[] = {
    {1, &kOne, &kOneHalf, "a"}, {2, nullptr, &kTwoHalf, "b"},  {3, &kThree, nullptr, nullptr},
    {4, nullptr, nullptr, ""},  {5, &kZero, &kZeroD, nullptr}, {6, &kThree, &kMinusOne, "abc"},
};

class Nulls : public EngineTest {
 protected:
  // `items` has an index on every column, `plain` none: the two must
  // select the same rows.
  void SetUp() override {
    // Must come first, since it opens the session that the tables are created in.
    EngineTest::SetUp();
    createItems("items", kMdbHashIndex, kMdbHashIndex, kMdbOrderedIndex,
                kMdbHashIndex | kMdbOrderedIndex);
    createItems("plain", 0, 0, 0, 0);
    for (const char* table : {"items", "plain"}) {
      for (const Item& item : kItems) insert(table, item);
    }
    // Committed here so that a roll-back in a test undoes only that test's own changes.
    ASSERT_EQ(cli_commit(session_), kMdbOk);
  }
  void createItems(const char* name, int idFlags, int nFlags, int xFlags, int sFlags) {
    FieldDescriptor f[] = {{kMdbInt32, idFlags, "id", nullptr, nullptr},
                           {kMdbInt32, nFlags, "n", nullptr, nullptr},
                           {kMdbDouble, xFlags, "x", nullptr, nullptr},
                           {kMdbText, sFlags, "s", nullptr, nullptr}};
    ASSERT_EQ(cli_create_table(session_, name, 4, f), kMdbOk);
  }
  void insert(const char* table, const Item& item) {
    const int st = cli_statement(session_, (std::string("insert into ") + table).c_str());
    ASSERT_GE(st, 0);
    // 77 and 7.7 occur in no row, so a value wrongly taken from a NULL's variable would show up in
    // the results.
    int id = item.id, n = item.n ? *item.n : 77;
    double x = item.x ? *item.x : 7.7;
    // A NULL's variable holds garbage: the engine must not read it.
    char s[kMdbMaxText + 1];
    // Fills the whole buffer and leaves no terminator; only a real value gets one, from snprintf
    // below.
    std::memset(s, 'g', sizeof s);
    if (item.s != nullptr) std::snprintf(s, sizeof s, "%s", item.s);
    // An indicator of 0 marks a value and kMdbNullValue a NULL. id is bound without one.
    int nInd = item.n ? 0 : kMdbNullValue, xInd = item.x ? 0 : kMdbNullValue;
    int sInd = item.s ? 0 : kMdbNullValue;
    ASSERT_EQ(cli_column(st, "id", kMdbInt32, nullptr, &id), kMdbOk);
    ASSERT_EQ(cli_column(st, "n", kMdbInt32, &nInd, &n), kMdbOk);
    ASSERT_EQ(cli_column(st, "x", kMdbDouble, &xInd, &x), kMdbOk);
    ASSERT_EQ(cli_column(st, "s", kMdbText, &sInd, s), kMdbOk);
    ASSERT_EQ(cli_insert(st, nullptr), kMdbOk);
    cli_free(st);
  }
  // Each row as "id:n:x:s", NULL as "-", read with indicators.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    const int st = cli_statement(session_, sql.c_str());
    EXPECT_GE(st, 0) << sql;
    if (st < 0) return out;
    // The indicators start at 5, neither 0 nor a result of the fetch. If the engine failed to
    // write 0 for a real value, that value would print as "-" and the comparison would fail.
    int id = 0, n = 0, nInd = 5, xInd = 5, sInd = 5;
    double x = 0;
    char s[kMdbMaxText + 1];
    cli_column(st, "id", kMdbInt32, nullptr, &id);
    cli_column(st, "n", kMdbInt32, &nInd, &n);
    cli_column(st, "x", kMdbDouble, &xInd, &x);
    cli_column(st, "s", kMdbText, &sInd, s);
    EXPECT_GE(cli_fetch(st, 0), 0) << sql;
    while (cli_get_next(st) == kMdbOk) {
      // std::to_string gives a double six decimals, so 1.5 reads "1.500000". An empty string
      // leaves nothing after the last colon, while a NULL leaves "-": row 4 becomes "4:-:-:".
      out.push_back(std::to_string(id) + ":" + (nInd ? "-" : std::to_string(n)) + ":" +
                    (xInd ? "-" : std::to_string(x)) + ":" + (sInd ? "-" : s));
      // A NULL's variable holds the zero value.
      if (nInd) {
        EXPECT_EQ(n, 0);
      }
      if (xInd) {
        EXPECT_EQ(x, 0.0);
      }
      if (sInd) {
        EXPECT_STREQ(s, "");
      }
    }
    cli_free(st);
    return out;
  }
};

// The condition is pasted after "where", so it may carry an "order by" too; the ids are still
// listed sorted, because the test sorts what it gets.
struct NullCase {
  const char* condition;
  std::vector<int> ids;  // sorted
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its condition
// instead of dumping its bytes.
void PrintTo(const NullCase& c, std::ostream* os) { *os << c.condition; }

class NullConditions : public Nulls, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullConditions, SelectTheRowsTheBackEndsSelect) {
  const NullCase& c = GetParam();
  for (const char* table : {"items", "plain"}) {
    Result r = select(std::string("select * from ") + table + " where " + c.condition);
    ASSERT_GE(r.code, 0) << table << ": " << c.condition;
    // Without an "order by" the two tables may give the same rows in different orders.
    std::sort(r.ids.begin(), r.ids.end());
    EXPECT_EQ(r.ids, c.ids) << table << ": " << c.condition;
  }
}

// A row is picked only when its condition is true, not when it is unknown. For "n not in (1,
// null)", n = 3 differs from 1 but compares unknown with null, so no row passes. For "not (n = 3
// and x is null)", row 2 gives unknown and false, which is false, so the negation picks it; row 4
// gives unknown and true, which stays unknown, so it is left out.
const NullCase kNullCases[] = {
    {"n is null", {2, 4}},
    {"n is not null", {1, 3, 5, 6}},
    {"n = 3", {3, 6}},
    {"n <> 3", {1, 5}},
    {"not (n = 3)", {1, 5}},
    {"n = 0", {5}},  // a NULL's stored zero is no value
    {"x = 0", {5}},
    {"s = ''", {4}},
    {"s is null", {3, 5}},
    {"s is not null", {1, 2, 4, 6}},
    {"s like '%'", {1, 2, 4, 6}},
    {"not (s like 'a%')", {2, 4}},
    {"s not like 'a%'", {2, 4}},
    {"n in (1, 3)", {1, 3, 6}},
    {"n not in (1, 3)", {5}},
    {"n not in (1, null)", {}},
    {"n in (null)", {}},
    {"n between 0 and 3", {1, 3, 5, 6}},
    {"n not between 1 and 2", {3, 5, 6}},
    {"x between -1 and 2", {1, 5, 6}},
    {"n = 3 or x is null", {3, 4, 6}},
    {"n = 3 and x is null", {3}},
    {"not (n = 3 and x is null)", {1, 2, 5, 6}},
    {"not (n = 3 or x > 0)", {5}},
    {"coalesce(n, -1) = -1", {2, 4}},
    {"n + 1 > 0", {1, 3, 5, 6}},
    {"n = n", {1, 3, 5, 6}},
    {"length(s) = 0", {4}},
    {"s || 'z' = 'z'", {4}},
    {"x < 2", {1, 5, 6}},
    {"x >= 0", {1, 2, 5}},
    {"x > -5 order by x", {1, 2, 5, 6}},
    {"s > 'a'", {2, 6}},
    {"s < 'b'", {1, 4, 6}},
    {"s in ('a', '', 'zz')", {1, 4}},
    {"s between 'a' and 'b'", {1, 2, 6}},
    {"(n is null) = (x is null)", {1, 4, 5, 6}},
};
INSTANTIATE_TEST_SUITE_P(Stored, NullConditions, ::testing::ValuesIn(kNullCases));

// NULLs sort above every value, as in PostgreSQL: last ascending, first
// descending; through the ordered index as through a sort.
TEST_F(Nulls, OrderPlacesNullsAboveEveryValue) {
  // The ids are in the exact order expected, so this test must not sort them.
  struct OrderCase {
    const char* tail;
    std::vector<int> ids;
  };
  // Rows 3 and 4 both have a NULL x and come as 3, 4 in both directions, even without id as a
  // second key. In "order by n desc, x" the NULL n rows lead as 2, 4, because 2.5 sorts before row
  // 4's NULL x; then n = 3 gives 6 before 3 for the same reason.
  const OrderCase cases[] = {
      {"order by x, id", {6, 5, 1, 2, 3, 4}},
      {"order by x desc, id", {3, 4, 2, 1, 5, 6}},
      {"order by x", {6, 5, 1, 2, 3, 4}},
      {"order by x desc", {3, 4, 2, 1, 5, 6}},
      {"order by x limit 5", {6, 5, 1, 2, 3}},
      {"order by x desc limit 1", {3}},
      {"order by x desc limit 3 offset 1", {4, 2, 1}},
      {"order by s", {4, 1, 6, 2, 3, 5}},
      {"order by s desc limit 3", {3, 5, 2}},
      {"where x is null order by x", {3, 4}},
      {"where id > 2 order by x desc", {3, 4, 5, 6}},
      {"order by n desc, x", {2, 4, 6, 3, 1, 5}},
  };
  for (const OrderCase& c : cases) {
    for (const char* table : {"items", "plain"}) {
      Result r = select(std::string("select * from ") + table + " " + c.tail);
      ASSERT_GE(r.code, 0) << table << ": " << c.tail;
      EXPECT_EQ(r.ids, c.ids) << table << ": " << c.tail;
    }
  }
  // Shows that the descending case on `items` really walks the index. As indexes hold no NULL, the
  // rows 3 and 4 expected above must be added to that walk.
  EXPECT_EQ(plan("select * from items order by x desc"), "ordered-full(x) order-desc");
}

TEST_F(Nulls, IndicatorsTellNullsAndVariablesWithoutThemReadZero) {
  EXPECT_EQ(rows("select * from items where id in (3, 4) order by id"),
            (std::vector<std::string>{"3:3:-:-", "4:-:-:"}));
  const int st = cli_statement(session_, "select * from items where id = 4");
  ASSERT_GE(st, 0);
  // Starts from values other than zero, so the checks below prove that the fetch wrote to the
  // variables. Row 4 has a NULL n and x, while its s is a stored empty string.
  int n = 9;
  double x = 9;
  char s[kMdbMaxText + 1] = "stale";
  cli_column(st, "n", kMdbInt32, nullptr, &n);
  cli_column(st, "x", kMdbDouble, nullptr, &x);
  cli_column(st, "s", kMdbText, nullptr, s);
  ASSERT_EQ(cli_fetch(st, 0), 1);
  ASSERT_EQ(cli_get_next(st), kMdbOk);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_STREQ(s, "");
  cli_free(st);
  // Without an indicator an insert never stores a NULL.
  const int ins = cli_statement(session_, "insert into plain");
  int id = 7, zero = 0;
  double zeroD = 0;
  char empty[kMdbMaxText + 1] = "";
  cli_column(ins, "id", kMdbInt32, nullptr, &id);
  cli_column(ins, "n", kMdbInt32, nullptr, &zero);
  cli_column(ins, "x", kMdbDouble, nullptr, &zeroD);
  cli_column(ins, "s", kMdbText, nullptr, empty);
  ASSERT_EQ(cli_insert(ins, nullptr), kMdbOk);
  cli_free(ins);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  // Zeros and an empty string come back as values, with no "-" among them.
  EXPECT_EQ(rows("select * from plain where id = 7"), (std::vector<std::string>{"7:0:0.000000:"}));
}

// Removal, roll-back and reuse of slots keep NULLs and indexes right.
TEST_F(Nulls, NullRowsSurviveRemovalRollbackAndSlotReuse) {
  // Fetches with 1 as the second argument, where plain reads pass 0, then removes the whole
  // fetched set without stepping through it. The flag picks whether the removal is committed or
  // rolled back.
  const auto removeWhere = [&](const char* condition, bool commit) {
    const int st =
        cli_statement(session_, (std::string("select * from items where ") + condition).c_str());
    ASSERT_GE(cli_fetch(st, 1), 0);
    ASSERT_EQ(cli_remove(st), kMdbOk);
    cli_free(st);
    ASSERT_EQ(commit ? cli_commit(session_) : cli_abort(session_), kMdbOk);
  };
  removeWhere("n is null", false);
  // Rows 2 and 4 must be back, and still NULL rather than zero.
  EXPECT_EQ(select("select * from items where n is null").ids, (std::vector<int>{2, 4}));
  EXPECT_EQ(mdb_debug_verify_table(session_, "items"), 1);

  // The freed slots take rows with values where NULLs were, and back.
  removeWhere("n is null or s is null", true);
  // The commit above took rows 2 to 5 and left 1 and 6. The new rows go in out of id order, so the
  // check below sorts by id.
  insert("items", {12, &kThree, &kOneHalf, "q"});
  insert("items", {14, &kZero, &kZeroD, "r"});
  insert("items", {13, nullptr, nullptr, nullptr});
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  EXPECT_EQ(rows("select * from items where id > 10 order by id"),
            (std::vector<std::string>{"12:3:1.500000:q", "13:-:-:-", "14:0:0.000000:r"}));
  // Row 3 also had n = 3, but it went with the rows whose s is NULL.
  EXPECT_EQ(select("select * from items where n = 3 order by id").ids, (std::vector<int>{6, 12}));
  // Row 5 is gone, and row 13's NULL must not count as zero.
  EXPECT_EQ(select("select * from items where x = 0").ids, (std::vector<int>{14}));
  // The NULL of row 13 leads. Rows 1 and 12 then tie on 1.5 with no second key, so this line also
  // fixes which of two equal keys a descending read meets first.
  EXPECT_EQ(select("select * from items order by x desc limit 2").ids, (std::vector<int>{13, 12}));

  // Inserted NULL rows that roll back leave the indexes as they were.
  insert("items", {20, nullptr, nullptr, nullptr});
  ASSERT_EQ(cli_abort(session_), kMdbOk);
  // Row 20 must be gone and row 13, committed earlier, must stay.
  EXPECT_EQ(select("select * from items where n is null").ids, (std::vector<int>{13}));
  EXPECT_EQ(mdb_debug_verify_table(session_, "items"), 1);
}

// An index made over rows that hold NULLs leaves them out.
TEST_F(Nulls, IndexBuiltOverNullsLeavesThemOut) {
  // `plain` starts without indexes, so both are built over rows that are already stored, NULLs
  // included.
  ASSERT_EQ(cli_alter_index(session_, "plain", "n", kMdbHashIndex), kMdbOk);
  ASSERT_EQ(cli_alter_index(session_, "plain", "x", kMdbOrderedIndex), kMdbOk);
  // Checked first, so that the select below is known to go through the new hash index; rows 2 and
  // 4 would appear there if their NULLs had been entered as zero.
  EXPECT_EQ(plan("select * from plain where n = 0"), "hash-eq(n)");
  EXPECT_EQ(select("select * from plain where n = 0").ids, (std::vector<int>{5}));
  EXPECT_EQ(select("select * from plain where x >= 0 order by x").ids, (std::vector<int>{5, 1, 2}));
  // Rows 3 and 4 are not in the index on x, yet a full ordering must still return them, at the
  // end.
  EXPECT_EQ(select("select * from plain order by x").ids, (std::vector<int>{6, 5, 1, 2, 3, 4}));
  EXPECT_EQ(mdb_debug_verify_table(session_, "plain"), 1);
}

}  // namespace
}  // namespace mdbtest
