#include "common/condition_check.h"

#include <cstddef>
#include <cstring>

#include "common/report.h"

namespace {

// Bytes of 0x80 and above belong to names in both back-ends (SQLite reads
// them as identifier bytes; PostgreSQL as letters of the converted text), so
// a multi-byte character never ends a word. Every byte that the scan acts
// on is ASCII below 0x40, which no GBK or UTF-8 trail byte is.
bool startsWord(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool continuesWord(unsigned char c) { return startsWord(c) || (c >= '0' && c <= '9') || c == '$'; }
bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool sameWord(const char* text, std::size_t length, const char* word) {
  if (std::strlen(word) != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

// Words that begin a statement, a set operation or a clause of a select:
// outside parentheses none of them belongs to an expression. A condition may
// end with an order and a limit ("order by", "limit", "offset", as both
// back-ends and the local engine read them): they pick among the rows of
// the table, never add any.
constexpr const char* kClauseWords[] = {
    "select", "with",  "union", "intersect", "except",    "group", "having",
    "window", "fetch", "for",   "into",      "returning", "where",
};

constexpr std::size_t wordLength(const char* word) {
  std::size_t n = 0;
  while (word[n] != '\0') ++n;
  return n;
}

// The lengths of the shortest and the longest of them: a word of another
// length is none of them.
constexpr std::size_t clauseWordLength(bool longest) {
  std::size_t found = wordLength(kClauseWords[0]);
  for (const char* word : kClauseWords) {
    const std::size_t n = wordLength(word);
    if (longest ? n > found : n < found) found = n;
  }
  return found;
}
constexpr std::size_t kShortestClauseWord = clauseWordLength(false);
constexpr std::size_t kLongestClauseWord = clauseWordLength(true);
// "order" and "with" are looked at in the same range.
static_assert(kShortestClauseWord <= 4 && kLongestClauseWord >= 5, "order and with fall outside");

// The next word after `at` (blanks skipped); its length in *length, 0 when
// no word follows.
const char* nextWord(const char* at, std::size_t* length) {
  while (isBlank(static_cast<unsigned char>(*at))) ++at;
  std::size_t n = 0;
  if (startsWord(static_cast<unsigned char>(at[0]))) {
    while (continuesWord(static_cast<unsigned char>(at[n]))) ++n;
  }
  *length = n;
  return at;
}

struct ScanResult {
  ConditionFault fault = ConditionFault::kNone;
  long orderBy = -1;
};

// A word outside parentheses: kNone, or kTopLevelClause. Records the first
// "order by".
ConditionFault topLevelWord(const char* text, std::size_t start, std::size_t length,
                            ScanResult* result) {
  // Most words of a condition are column names and short values: those of
  // no clause word's length cost no comparison.
  if (length < kShortestClauseWord || length > kLongestClauseWord) return ConditionFault::kNone;
  const char* word = text + start;
  std::size_t nextLength = 0;
  if (sameWord(word, length, "order")) {
    const char* next = nextWord(word + length, &nextLength);
    if (sameWord(next, nextLength, "by")) {
      if (result->orderBy < 0) result->orderBy = static_cast<long>(start);
      return ConditionFault::kNone;
    }
  } else if (sameWord(word, length, "with")) {
    const char* next = nextWord(word + length, &nextLength);
    if (sameWord(next, nextLength, "time")) {
      // "timestamp with time zone", a type name rather than a statement.
      std::size_t zoneLength = 0;
      const char* zone = nextWord(next + nextLength, &zoneLength);
      if (sameWord(zone, zoneLength, "zone")) return ConditionFault::kNone;
    }
  }
  for (const char* clause : kClauseWords) {
    if (sameWord(word, length, clause)) return ConditionFault::kTopLevelClause;
  }
  return ConditionFault::kNone;
}

// Past the quote that opens at text[at], with a doubled quote read as one
// quote inside (the only escape both back-ends share); 0 when it is not
// closed.
std::size_t pastQuoted(const char* text, std::size_t at) {
  const char quote = text[at];
  std::size_t i = at + 1;
  for (;;) {
    if (text[i] == '\0') return 0;
    if (text[i] == quote) {
      if (text[i + 1] != quote) return i + 1;
      ++i;
    }
    ++i;
  }
}

ScanResult scan(const char* text) {
  ScanResult result;
  if (text == nullptr) return result;
  int depth = 0;
  std::size_t i = 0;
  while (text[i] != '\0') {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (startsWord(c)) {
      const std::size_t start = i;
      while (continuesWord(static_cast<unsigned char>(text[i]))) ++i;
      const std::size_t length = i - start;
      // PostgreSQL reads backslash escapes in E'..', SQLite does not: the
      // two would end the text at different quotes.
      if (text[i] == '\'' && length == 1 && (text[start] == 'e' || text[start] == 'E')) {
        result.fault = ConditionFault::kAmbiguousQuoting;
        return result;
      }
      if (depth == 0) {
        result.fault = topLevelWord(text, start, length, &result);
        if (result.fault != ConditionFault::kNone) return result;
      }
      continue;
    }
    ConditionFault fault = ConditionFault::kNone;
    switch (c) {
      case '\'':
      case '"': {
        const std::size_t past = pastQuoted(text, i);
        if (past == 0) {
          fault = ConditionFault::kOpenQuote;
          break;
        }
        i = past;
        continue;
      }
      case '(': ++depth; break;
      case ')':
        if (depth == 0) fault = ConditionFault::kStrayParenthesis;
        --depth;
        break;
      case ';': fault = ConditionFault::kSemicolon; break;
      case '-':
        if (text[i + 1] == '-') fault = ConditionFault::kComment;
        break;
      case '/':
        if (text[i + 1] == '*') fault = ConditionFault::kComment;
        break;
      // SQLite's [name] and `name`; PostgreSQL's $$..$$ strings and $n
      // parameters (a '$' inside a word was taken with the word).
      case '[':
      case ']':
      case '`':
      case '$': fault = ConditionFault::kAmbiguousQuoting; break;
      default: break;
    }
    if (fault != ConditionFault::kNone) {
      result.fault = fault;
      return result;
    }
    ++i;
  }
  if (depth > 0) result.fault = ConditionFault::kOpenParenthesis;
  return result;
}

}  // namespace

ConditionFault checkCondition(const char* condition) { return scan(condition).fault; }

long topLevelOrderBy(const char* condition) {
  ScanResult result = scan(condition);
  return result.fault == ConditionFault::kNone ? result.orderBy : -1;
}

const char* conditionFaultText(ConditionFault fault) {
  switch (fault) {
    case ConditionFault::kNone: return "";
    case ConditionFault::kOpenQuote: return "引号未闭合";
    case ConditionFault::kOpenParenthesis: return "括号未闭合";
    case ConditionFault::kStrayParenthesis: return "右括号无对应的左括号";
    case ConditionFault::kComment: return "含注释";
    case ConditionFault::kSemicolon: return "含分号";
    case ConditionFault::kTopLevelClause: return "括号外含语句或子句";
    case ConditionFault::kAmbiguousQuoting: return "含不支持的引用方式";
  }
  return "";
}

bool refuseCondition(ILogService* log, const char* where, int32 number, const char* table,
                     const char* condition) {
  const ConditionFault fault = checkCondition(condition);
  if (fault == ConditionFault::kNone) return false;
  report(log, where, number, "条件不是单一表达式", table != nullptr ? table : "(null)", condition,
         conditionFaultText(fault));
  return true;
}
