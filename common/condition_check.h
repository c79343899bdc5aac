// Whether a caller's condition reads as one expression on its own, before it
// is pasted after the keyword where of a back-end statement (and of a local
// one). The cache wraps it with the table's configured condition as
// "(configured) and (condition)"; a text that closes a parenthesis it did not
// open, ends inside a quote or a comment, or starts a second statement or a
// set operation would change what that statement reads or does.
//
// The check is lexical and shared by both back-ends: a form that SQLite and
// PostgreSQL read differently (PostgreSQL's E'..' and $$..$$ strings, nested
// block comments; SQLite's [..] and `..` names) is refused rather than read
// one way. Subqueries in parentheses are legitimate conditions and pass.
#ifndef QVMDB_COMMON_CONDITION_CHECK_H_
#define QVMDB_COMMON_CONDITION_CHECK_H_

#include "host/log_service.h"
#include "host/qv_base.h"

enum class ConditionFault {
  kNone,
  kOpenQuote,         // a quote or a quoted name is not closed
  kOpenParenthesis,   // a parenthesis is not closed
  kStrayParenthesis,  // a parenthesis is closed that the condition did not open
  kComment,           // "--" or "/*" outside quotes
  kSemicolon,         // ";" outside quotes
  kTopLevelClause,    // a statement, set operation or clause outside parentheses
  kAmbiguousQuoting,  // a quoting form that the back-ends read differently
};

// kNone when `condition` (NULL and "" mean the whole table) reads as one
// expression, optionally followed by an order ("order by") and a limit
// ("limit", "offset"). Thread-safe.
ConditionFault checkCondition(const char* condition);

// The offset of the word "order" of an "order by" outside quotes and
// parentheses, or -1 when there is none. Meaningful only for a condition
// that checkCondition accepts.
long topLevelOrderBy(const char* condition);

// The log text that names `fault` (UTF-8 in the sources, as every plug-in
// text).
const char* conditionFaultText(ConditionFault fault);

// The one check at every place a condition enters the cache: true (and a
// log entry at `where` with `number`, naming the table, the condition and
// what is wrong with it) when `condition` is refused. `log` may be NULL.
bool refuseCondition(ILogService* log, const char* where, int32 number, const char* table,
                     const char* condition);

#endif  // QVMDB_COMMON_CONDITION_CHECK_H_
