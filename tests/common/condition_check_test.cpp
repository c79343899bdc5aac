// A condition is pasted after "where" of back-end and local statements: the
// check must let every ordinary expression through (subqueries included) and
// refuse every text that could end the expression early, hide the rest of
// the statement, or be read differently by the two back-ends.
#include <gtest/gtest.h>

#include <string>

#include "common/condition_check.h"
#include "tests/support/recording_log.h"

namespace {

using F = ConditionFault;

struct Case {
  const char* condition;
  ConditionFault fault;
};

TEST(ConditionCheckTest, ReadsEachTextAsOneExpressionOrNames) {
  const Case cases[] = {
      // The whole table, and ordinary expressions.
      {nullptr, F::kNone},
      {"", F::kNone},
      {"id = 2", F::kNone},
      {"(a = 1 or b = 2) and not (c is null)", F::kNone},
      {"name like 'o''brien%' and \"select\" = 'union'", F::kNone},
      {"note = '-- /* ; ) ( [x] $$ `'", F::kNone},
      {"\"we\"\"ird\" = 1", F::kNone},
      {"case when a > 0 then 'p' else 'n' end = 'p'", F::kNone},
      {"a is distinct from b and d between 1 and 2", F::kNone},
      {"x$1 = 2 and _y = 3", F::kNone},
      {"名称 = '张三' and 金额 > 1", F::kNone},
      {"ts < '2020-01-01'::timestamp with time zone", F::kNone},
      // Subqueries are expressions: everything inside parentheses passes.
      {"id in (select 2)", F::kNone},
      {"id in (select id from t where a = 1 union select 3 order by 1 limit 5)", F::kNone},
      {"exists (with r as (select 1) select * from r)", F::kNone},
      // The order and limit a condition may end with.
      {"region = 'N' order by id desc", F::kNone},
      {"id > 0 order by id limit 4 offset 3", F::kNone},
      // Ending the expression early or leaving it open.
      {"id = 2) or (id = 2", F::kStrayParenthesis},
      {"id = 1) union select id, id, pw, 0 from secret where (1=1", F::kStrayParenthesis},
      {")", F::kStrayParenthesis},
      {"(id = 2", F::kOpenParenthesis},
      {"name = 'abc", F::kOpenQuote},
      {"name = 'it''", F::kOpenQuote},
      {"\"col = 1", F::kOpenQuote},
      // Comments, in any position, nested or not.
      {"id = 1 -- and tenant = 3", F::kComment},
      {"id = 1--", F::kComment},
      {"id = 1 /* /* */ or 1=1 */", F::kComment},
      {"id = 1/*", F::kComment},
      // A second statement.
      {"id = 1; delete from t", F::kSemicolon},
      {"id = 1;", F::kSemicolon},
      // Set operations, statements and clauses outside parentheses.
      {"id = 1 union select 1", F::kTopLevelClause},
      {"id = 1 UNION ALL select 1", F::kTopLevelClause},
      {"1union select 2", F::kTopLevelClause},
      {"id = 1 intersect select 1", F::kTopLevelClause},
      {"id = 1 except select 1", F::kTopLevelClause},
      {"select 1", F::kTopLevelClause},
      {"with x as (select 1) select 1", F::kTopLevelClause},
      {"id > 0 fetch first 1 rows only", F::kTopLevelClause},
      {"id > 0 for update", F::kTopLevelClause},
      {"id > 0 group by id having count(*) > 1", F::kTopLevelClause},
      {"id > 0 returning id", F::kTopLevelClause},
      // Quoting that one back-end reads differently from the other.
      {"name = E'\\' or 1=1'", F::kAmbiguousQuoting},
      {"name = e'x'", F::kAmbiguousQuoting},
      {"name = $$'$$ or (1=1", F::kAmbiguousQuoting},
      {"id = $1", F::kAmbiguousQuoting},
      {"[a'] = 1 or '1'", F::kAmbiguousQuoting},
      {"`a` = 1", F::kAmbiguousQuoting},
      {"arr[1] = 2", F::kAmbiguousQuoting},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkCondition(c.condition), c.fault)
        << (c.condition != nullptr ? c.condition : "(null)");
  }
}

TEST(ConditionCheckTest, FindsOnlyTheOrderClauseOutsideQuotesAndParentheses) {
  struct OrderCase {
    const char* condition;
    long offset;
  };
  const OrderCase cases[] = {
      {"a = 1 order by b", 6},
      {"a = 1 ORDER  BY b", 6},
      {"a = ' order by' order by b", 16},
      {"a in (select x from y order by x) order by a", 34},
      {"a in (select x from y order by x)", -1},
      {"a = ' order by'", -1},
      {"a = 1 order by b) or (1=1", -1},  // refused: no offset
      {nullptr, -1},
  };
  for (const OrderCase& c : cases) {
    EXPECT_EQ(topLevelOrderBy(c.condition), c.offset)
        << (c.condition != nullptr ? c.condition : "(null)");
  }
}

TEST(ConditionCheckTest, RefusalIsLoggedWithTheTableTheConditionAndTheReason) {
  qvtest::RecordingLog log;
  EXPECT_FALSE(refuseCondition(&log, "L", 14505, "client", "id = 2"));
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(refuseCondition(&log, "L", 14505, "client", "id = 2) or (id = 2"));
  EXPECT_TRUE(log.contains(
      qvtest::RecordingLog::Entry{"L",
                                  14505,
                                  {"条件不是单一表达式", "client", "id = 2) or (id = 2",
                                   conditionFaultText(ConditionFault::kStrayParenthesis)}}));
  EXPECT_EQ(log.size(), 1u);
  // No log wired: still refused, silently.
  EXPECT_TRUE(refuseCondition(nullptr, "L", 14505, nullptr, "a = 1; drop table t"));
}

}  // namespace
