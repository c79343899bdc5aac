/*
 * Writes the SQL texts that select rows by their key, and reads keys back out of a condition.
 * Values are first turned into literals; keyCondition joins these into a condition, and
 * announcedConditions cuts long key lists into several texts. keysFixedBy goes the other way: it
 * splits a condition into tokens and accepts only a narrow form of it. The functions share no
 * changing state and call no database. Literals are pasted into the texts as they stand, so a
 * KeyValues must already hold finished SQL literals.
 */
#include "store/table_key.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/result_set.h"

namespace {

// Well below the engine's limits on an IN list and on an OR chain (999
// terms), and short enough that a back-end parses each statement at once.
constexpr std::size_t kSingleKeysPerStatement = 500;
constexpr std::size_t kCompoundKeysPerStatement = 100;

// `k` counts within the key, not within the table: aKeyColumns maps it to an index in pColumns.
// The caller keeps it below iKeyNum.
const char* keyName(const TableInfo& table, int32 k) {
  return table.pColumns[table.aKeyColumns[k]].szName;
}

// The cast matters because isalnum is undefined for negative values, which bytes above 127 have
// where char is signed.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The text of `text` between single quotes, for a literal inside a query
// text (the names come from the configuration, plain by isPlainTableName).
std::string quoted(const std::string& text) { return textLiteral(text.c_str()); }

}  // namespace

const char* const kKeyDialectProbe = "select case when 'A' like 'a' then 1 else 0 end";

// The separator after each literal keeps different keys apart: without it {1, 23} and {12, 3}
// would both give "123".
std::string joinedKeyText(const KeyValues& key) {
  std::string joined;
  for (const std::string& literal : key) {
    joined += literal;
    joined.push_back('\x1f');
  }
  return joined;
}

std::string intLiteral(int32 value) { return std::to_string(value); }

std::string doubleLiteral(double value) {
  char text[40];
  // The shortest form that reads back as the same double.
  for (int digits = 15; digits <= 17; ++digits) {
    // 0.1 is done at 15 digits as "0.1", while the sum 0.1 + 0.2 needs all 17 and gives
    // 0.30000000000000004. Seventeen digits are enough for a finite double, and sign, point and
    // exponent still fit in the buffer.
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

std::string textLiteral(const char* text) {
  std::string literal = "'";
  // NULL is written like an empty text, as ''. O'Brien becomes 'O''Brien'.
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    if (*p == '\'') literal += '\'';
    literal += *p;
  }
  literal += '\'';
  return literal;
}

std::string literalOfText(char type, const char* text) {
  if (type == qvtype::kInt || type == qvtype::kDouble) {
    // A number as the back-end shows it; nothing else may stand unquoted.
    const char* value = text != nullptr ? text : "";
    // strtod must consume the whole text for it to stay bare: "12" does, while "12abc" stops at
    // the "a" and is quoted by textLiteral, as are an empty text and NULL.
    char* end = nullptr;
    std::strtod(value, &end);
    if (*value != '\0' && end != nullptr && *end == '\0') return value;
  }
  return textLiteral(text);
}

std::size_t keysPerStatement(int32 keyColumns) {
  return keyColumns <= 1 ? kSingleKeysPerStatement : kCompoundKeysPerStatement;
}

// Needs begin < end, because an empty range would give "k in ()", and in each key one literal per
// key column. announcedConditions sees to both before it calls.
std::string keyCondition(const TableInfo& table, const std::vector<KeyValues>& keys,
                         std::size_t begin, std::size_t end) {
  std::string text;
  if (table.iKeyNum == 1) {
    text = std::string(keyName(table, 0)) + " in (";
    for (std::size_t i = begin; i < end; ++i) {
      if (i != begin) text += ", ";
      text += keys[i][0];
    }
    return text + ")";
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (i != begin) text += " or ";
    text += "(";
    for (int32 k = 0; k < table.iKeyNum; ++k) {
      if (k != 0) text += " and ";
      text += std::string(keyName(table, k)) + " = " + keys[i][k];
    }
    text += ")";
  }
  return text;
}

std::string conditionOrKeys(const std::string& condition, const std::string& keys) {
  return "(" + condition + "\n) or (" + keys + ")";
}

// Keys 3, 5 and 6 span 3, less than 2 * 3, and give "k >= 3 and k <= 6"; keys 1 and 10 span 9, not
// less than 4, and give "". The range also selects rows that are not in `keys`, such as 4 in the
// first case.
std::string keyRangeCondition(const TableInfo& table, const std::vector<KeyValues>& keys) {
  if (table.iKeyNum != 1 || keys.empty() || table.pColumns == nullptr ||
      table.pColumns[table.aKeyColumns[0]].cType != qvtype::kInt) {
    return std::string();
  }
  long long low = 0;
  long long high = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() != 1) return std::string();
    const char* text = keys[i][0].c_str();
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // A quoted '5' stops strtoll at its first character and 5.0 stops it at the point; either
    // makes the whole list unfit for a range.
    if (end == text || *end != '\0') return std::string();
    // The first key sets both ends. Starting from 0 instead would stretch keys 5 to 9 into the
    // range 0 to 9.
    low = i == 0 ? value : std::min(low, value);
    high = i == 0 ? value : std::max(high, value);
  }
  // The keys are 32-bit: the span fits.
  if (static_cast<unsigned long long>(high - low) >= 2 * keys.size()) return std::string();
  const std::string name = keyName(table, 0);
  return name + " >= " + std::to_string(low) + " and " + name + " <= " + std::to_string(high);
}

std::vector<std::string> announcedConditions(const TableInfo& table, const char* condition,
                                             const std::vector<KeyValues>& keys) {
  const std::string whole = condition != nullptr ? condition : "";
  // A key read under another description of the table names no row now.
  std::vector<KeyValues> fitting;
  for (const KeyValues& key : keys) {
    if (table.iKeyNum > 0 && key.size() == static_cast<std::size_t>(table.iKeyNum))
      fitting.push_back(key);
  }
  // Without a condition the peers refresh every row anyway.
  if (fitting.empty() || whole.empty()) return {whole};
  // With 1200 keys of one column the chunks hold 500, 500 and 200 keys, so three texts come back
  // and only the first carries the condition.
  const std::size_t perStatement = keysPerStatement(table.iKeyNum);
  std::vector<std::string> texts;
  for (std::size_t begin = 0; begin < fitting.size(); begin += perStatement) {
    const std::string chunk =
        keyCondition(table, fitting, begin, std::min(begin + perStatement, fitting.size()));
    // The order clause has to go because the condition ends up inside parentheses with an OR
    // behind it, where SQL allows no "order by".
    texts.push_back(begin == 0 ? conditionOrKeys(conditionWithoutOrder(condition), chunk) : chunk);
  }
  return texts;
}

std::string conditionWithoutOrder(const char* condition) {
  if (condition == nullptr) return std::string();
  // Cuts at the first match: "a = 1 order by b" becomes "a = 1". A condition without a match comes
  // back whole.
  const char* order = std::strstr(condition, " order by");
  return order != nullptr ? std::string(condition, order) : std::string(condition);
}

bool isPlainTableName(const char* from) {
  // Checking the first character here also makes p[-1] readable below, since a dot can then not be
  // the first character.
  if (from == nullptr || !isNameChar(*from)) return false;
  int dots = 0;
  for (const char* p = from; *p != '\0'; ++p) {
    if (*p == '.') {
      // "a.b" passes; "a.", "a..b" and "a.b.c" do not. At the end of the text p[1] is the
      // terminator, which is no name character.
      if (++dots > 1 || !isNameChar(p[1]) || !isNameChar(p[-1])) return false;
    } else if (!isNameChar(*p)) {
      return false;
    }
  }
  return true;
}

std::string sqliteKeyQuery(const char* from) {
  if (!isPlainTableName(from)) return std::string();
  const char* dot = std::strchr(from, '.');
  std::string arguments =
      dot == nullptr ? quoted(from) : quoted(dot + 1) + ", " + quoted(std::string(from, dot));
  return "select name from pragma_table_info(" + arguments + ") where pk > 0 order by pk";
}

std::string postgresKeyQuery(const char* from) {
  if (!isPlainTableName(from)) return std::string();
  // to_regclass gives NULL for an unknown table instead of an error, so the query then returns no
  // rows. Sorting by the position in indkey gives the key's own column order, which may differ
  // from the table's.
  return "select a.attname from pg_catalog.pg_index i join pg_catalog.pg_attribute a"
         " on a.attrelid = i.indrelid and a.attnum = any(i.indkey)"
         " where i.indisprimary and i.indrelid = to_regclass(" +
         quoted(from) + ") order by array_position(i.indkey::int2[], a.attnum)";
}

namespace {

// The tokens of a condition for keysFixedBy: names (bare or in double
// quotes, lower-cased), literals (numbers, quoted texts, kept as written) and
// single characters. False for text it does not read (a comment, say).
struct Token {
  enum Kind { kName, kLiteral, kSymbol } kind;
  std::string text;
};

bool tokenize(const char* where, std::vector<Token>* tokens) {
  for (const char* p = where; *p != '\0';) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isspace(c) != 0) {
      ++p;
    } else if (std::isalpha(c) != 0 || c == '_') {
      std::string name;
      for (; isNameChar(*p); ++p)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      tokens->push_back(Token{Token::kName, name});
    } else if (c == '"') {
      const char* close = std::strchr(p + 1, '"');
      if (close == nullptr) return false;
      std::string name;
      for (const char* q = p + 1; q < close; ++q)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(*q)));
      tokens->push_back(Token{Token::kName, name});
      p = close + 1;
    } else if (std::isdigit(c) != 0 ||
               ((c == '-' || c == '.') && std::isdigit(static_cast<unsigned char>(p[1])) != 0)) {
      // Exponents are not read: 1e5 becomes the literal 1 and the name e5, which keysFixedBy turns
      // down because a name cannot follow there.
      const char* start = p;
      ++p;
      while (std::isdigit(static_cast<unsigned char>(*p)) != 0 || *p == '.') ++p;
      tokens->push_back(Token{Token::kLiteral, std::string(start, p)});
    } else if (c == '\'') {
      std::string literal = "'";
      for (++p;; ++p) {
        if (*p == '\0') return false;
        // A doubled quote stays doubled, so the token is still a valid SQL literal and can be used
        // in a key as it is.
        if (*p == '\'' && p[1] == '\'') {
          literal += "''";
          ++p;
        } else if (*p == '\'') {
          break;
        } else {
          literal += *p;
        }
      }
      ++p;
      tokens->push_back(Token{Token::kLiteral, literal + "'"});
    } else if (c == '=' || c == '(' || c == ')' || c == ',') {
      tokens->push_back(Token{Token::kSymbol, std::string(1, static_cast<char>(c))});
      ++p;
    } else {
      // Operators such as < and >, a dot as in t.id and the start of a "--" comment end up here,
      // which makes keysFixedBy answer -1.
      return false;
    }
  }
  return true;
}

}  // namespace

int32 keysFixedBy(const TableInfo& table, const char* where) {
  return keysFixedBy(table, where, nullptr);
}

// Each turn of the loop reads one term, "column = literal" or "column in (...)", and then "and" or
// the end. For the key (a, b), "b = 'x' and a = 1" fills values[0] with 1 and values[1] with 'x',
// and gives the one key {1, 'x'}.
int32 keysFixedBy(const TableInfo& table, const char* where, std::vector<KeyValues>* keys) {
  if (table.iKeyNum <= 0 || table.pColumns == nullptr || where == nullptr) return -1;
  std::vector<Token> tokens;
  if (!tokenize(where, &tokens)) return -1;
  // The distinct values each key column is fixed to.
  std::vector<std::vector<std::string>> values(static_cast<std::size_t>(table.iKeyNum));
  std::size_t i = 0;
  // Checks the bound first, so looking beyond the last token is just a mismatch.
  auto is = [&](Token::Kind kind, const char* text) {
    return i < tokens.size() && tokens[i].kind == kind &&
           (text == nullptr || tokens[i].text == text);
  };
  while (true) {
    if (!is(Token::kName, nullptr)) return -1;
    int32 column = -1;
    for (int32 k = 0; k < table.iKeyNum && column < 0; ++k) {
      std::string name = keyName(table, k);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == tokens[i].text) column = k;
    }
    // A column may be fixed once only: "id = 1 and id = 2" gives -1.
    if (column < 0 || !values[column].empty()) return -1;
    ++i;
    std::vector<std::string>& fixed = values[column];
    if (is(Token::kSymbol, "=")) {
      ++i;
      if (!is(Token::kLiteral, nullptr)) return -1;
      fixed.push_back(tokens[i++].text);
    } else if (is(Token::kName, "in") && table.iKeyNum == 1) {
      ++i;
      if (!is(Token::kSymbol, "(")) return -1;
      // Each turn starts on the "(" or on a comma and steps over it, so "in ()" and "in (1, )"
      // fail for want of a literal.
      do {
        ++i;
        if (!is(Token::kLiteral, nullptr)) return -1;
        const std::string& literal = tokens[i++].text;
        bool seen = false;
        for (const std::string& held : fixed) seen = seen || held == literal;
        // Repeated literals count once: "in (1, 1, 2)" fixes two keys. They are compared as text,
        // so 1 and 1.0 stay two.
        if (!seen) fixed.push_back(literal);
      } while (is(Token::kSymbol, ","));
      if (!is(Token::kSymbol, ")")) return -1;
      ++i;
    } else {
      return -1;
    }
    if (i == tokens.size()) break;
    if (!is(Token::kName, "and")) return -1;
    ++i;
  }
  for (const auto& fixed : values) {
    // A key column that was not mentioned leaves the set open, as "a = 1" does for the key (a, b).
    if (fixed.empty()) return -1;
  }
  // Filled only after every check has passed, so a result of -1 leaves *keys untouched. Keys are
  // added behind those already there.
  if (keys != nullptr) {
    // Only a key of one column may be fixed to several values.
    for (const std::string& first : values[0]) {
      KeyValues key{first};
      for (std::size_t k = 1; k < values.size(); ++k) key.push_back(values[k][0]);
      keys->push_back(std::move(key));
    }
  }
  return static_cast<int32>(values[0].size());
}

std::vector<std::string> splitKeyNames(const char* names) {
  std::vector<std::string> split;
  std::string current;
  for (const char* p = names != nullptr ? names : "";; ++p) {
    // The terminator is handled like a comma so that the last name is stored too. "a, ,b" gives a
    // and b, as a blank piece has no first character to keep.
    if (*p == ',' || *p == '\0') {
      std::size_t first = current.find_first_not_of(" \t\r\n");
      std::size_t last = current.find_last_not_of(" \t\r\n");
      if (first != std::string::npos) split.push_back(current.substr(first, last - first + 1));
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  return split;
}
