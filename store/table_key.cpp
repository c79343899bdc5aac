#include "store/table_key.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/result_set.h"

namespace {

// Well below the engine's limits on an IN list and on an OR chain (999
// terms), and short enough that a back-end parses each statement at once.
constexpr std::size_t kSingleKeysPerStatement = 500;
constexpr std::size_t kCompoundKeysPerStatement = 100;

const char* keyName(const TableInfo& table, int32 k) {
  return table.pColumns[table.aKeyColumns[k]].szName;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The text of `text` between single quotes, for a literal inside a query
// text (the names come from the configuration, plain by isPlainTableName).
std::string quoted(const std::string& text) { return textLiteral(text.c_str()); }

}  // namespace

const char* const kKeyDialectProbe = "select case when 'A' like 'a' then 1 else 0 end";

std::string intLiteral(int32 value) { return std::to_string(value); }

std::string doubleLiteral(double value) {
  char text[40];
  // The shortest form that reads back as the same double.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

std::string textLiteral(const char* text) {
  std::string literal = "'";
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
    char* end = nullptr;
    std::strtod(value, &end);
    if (*value != '\0' && end != nullptr && *end == '\0') return value;
  }
  return textLiteral(text);
}

std::size_t keysPerStatement(int32 keyColumns) {
  return keyColumns <= 1 ? kSingleKeysPerStatement : kCompoundKeysPerStatement;
}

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

std::string conditionWithoutOrder(const char* condition) {
  if (condition == nullptr) return std::string();
  const char* order = std::strstr(condition, " order by");
  return order != nullptr ? std::string(condition, order) : std::string(condition);
}

bool isPlainTableName(const char* from) {
  if (from == nullptr || !isNameChar(*from)) return false;
  int dots = 0;
  for (const char* p = from; *p != '\0'; ++p) {
    if (*p == '.') {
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
  return "select a.attname from pg_catalog.pg_index i join pg_catalog.pg_attribute a"
         " on a.attrelid = i.indrelid and a.attnum = any(i.indkey)"
         " where i.indisprimary and i.indrelid = to_regclass(" +
         quoted(from) + ") order by array_position(i.indkey::int2[], a.attnum)";
}

std::vector<std::string> splitKeyNames(const char* names) {
  std::vector<std::string> split;
  std::string current;
  for (const char* p = names != nullptr ? names : "";; ++p) {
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
