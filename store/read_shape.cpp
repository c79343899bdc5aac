/*
 * Turns a condition of simple comparisons joined by "and" into a text with numbered parameters in
 * place of its literals, so that conditions differing just in their values get the same text. read
 * drives one forward pass: term checks the column and operator, literal records the value and
 * writes its parameter, and the shared position moves on past what was taken. Anything outside
 * this grammar, such as "or", brackets around a term or a qualified name, makes read return false.
 * After a successful read, copyText delivers a recorded text value.
 */
#include "store/read_shape.h"

#include <cstring>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNamePart(char c) { return isNameStart(c) || isDigit(c); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void skipBlanks(const char*& at) {
  while (isBlank(*at)) ++at;
}

// The plain name at `at`, its length in *length; 0 when there is none.
int nameAt(const char* at) {
  if (!isNameStart(*at)) return 0;
  int length = 1;
  while (isNamePart(at[length])) ++length;
  return length;
}

// `word` must be given in lower case, since just the text at `at` is folded. A length of 0,
// meaning no name was found, never matches the keywords used here.
bool sameWord(const char* at, int length, const char* word) {
  if (static_cast<int>(std::strlen(word)) != length) return false;
  for (int i = 0; i < length; ++i) {
    if (lower(at[i]) != word[i]) return false;
  }
  return true;
}

// The comparison operator at `at` and its length; 0 when there is none.
int operatorAt(const char* at) {
  switch (at[0]) {
    case '=': return 1;
    // The two-character forms are tried first; otherwise "<=" would be taken as "<" and its "="
    // would fail as a literal.
    case '<': return at[1] == '=' || at[1] == '>' ? 2 : 1;
    case '>': return at[1] == '=' ? 2 : 1;
    case '!': return at[1] == '=' ? 2 : 0;
    default: return 0;
  }
}

}  // namespace

// A parameter's number is written as at most two digits.
static_assert(ReadShape::kMaxValues <= 100, "parameter numbers past two digits");

bool ReadShape::read(const char* where, const FieldDescriptor* fields, int32 count) {
  m_condition.clear();
  m_count = 0;
  if (where == nullptr || where[0] == '\0') return true;
  const char* at = where;
  for (;;) {
    if (!term(at, fields, count)) break;
    skipBlanks(at);
    if (*at == '\0') return true;
    const int word = nameAt(at);
    if (!sameWord(at, word, "and")) break;
    at += word;
    m_condition += " and ";
  }
  // A term may have failed after adding text and values, so both are reset and a refused condition
  // leaves nothing half built.
  m_condition.clear();
  m_count = 0;
  return false;
}

bool ReadShape::term(const char*& at, const FieldDescriptor* fields, int32 count) {
  skipBlanks(at);
  const int length = nameAt(at);
  if (length == 0 || fields == nullptr) return false;
  int columnType = -1;
  for (int32 i = 0; i < count && columnType < 0; ++i) {
    const char* name = fields[i].name;
    if (name != nullptr && std::strlen(name) == static_cast<std::size_t>(length)) {
      bool same = true;
      for (int c = 0; c < length && same; ++c) same = lower(name[c]) == lower(at[c]);
      if (same) columnType = fields[i].type;
    }
  }
  if (columnType < 0) return false;
  // The name keeps its own case while blanks and operators are normalised: "ID=5" and "ID  =  7"
  // give one text, "id=5" another.
  m_condition.append(at, static_cast<std::size_t>(length));
  at += length;
  skipBlanks(at);
  const int op = operatorAt(at);
  if (op > 0) {
    m_condition += ' ';
    m_condition.append(at, static_cast<std::size_t>(op));
    m_condition += ' ';
    at += op;
    return literal(at, columnType);
  }
  const int word = nameAt(at);
  if (!sameWord(at, word, "in")) return false;
  at += word;
  skipBlanks(at);
  if (*at != '(') return false;
  ++at;
  m_condition += " in (";
  // Every list element becomes its own parameter, so lists of different lengths give different
  // texts. An empty list fails in literal.
  for (bool first = true;; first = false) {
    if (!first) m_condition += ", ";
    if (!literal(at, columnType)) return false;
    skipBlanks(at);
    if (*at == ')') {
      ++at;
      m_condition += ')';
      return true;
    }
    if (*at != ',') return false;
    ++at;
  }
}

bool ReadShape::literal(const char*& at, int columnType) {
  skipBlanks(at);
  if (m_count == kMaxValues) return false;
  Value& value = m_values[m_count];
  if (*at == '\'') {
    const char* begin = at + 1;
    const char* end = begin;
    int bytes = 0;
    for (;; ++end) {
      if (*end == '\0') return false;
      if (*end == '\'') {
        if (end[1] != '\'') break;
        ++end;
      }
      ++bytes;
    }
    // A longer parameter fails its fetch, where the literal would be cut.
    if (bytes > kMdbMaxText) return false;
    value.kind = kText;
    value.text = begin;
    // The length spans the raw text with quotes still doubled, while `bytes` counts a pair once:
    // 'O''Neil' has length 7 and 6 bytes.
    value.length = static_cast<int>(end - begin);
    at = end + 1;
  } else {
    // Only where the literal would be an int32 itself: on a column of
    // another type, or past 32 bits, it would make other arithmetic.
    if (columnType != kMdbInt32) return false;
    const char* digits = *at == '-' ? at + 1 : at;
    if (!isDigit(*digits)) return false;
    long long number = 0;
    const char* end = digits;
    for (; isDigit(*end); ++end) {
      number = number * 10 + (*end - '0');
      // One past the int32 maximum is let through here so that -2147483648 can be read; the check
      // after the sign refuses it when positive. Stopping inside the loop also keeps `number` from
      // overflowing on long digit runs.
      if (number > 2147483648LL) return false;
    }
    // 5.0, 5e3 and 5x are other literals, or none.
    if (*end == '.' || isNamePart(*end)) return false;
    if (*at == '-') number = -number;
    if (number > 2147483647LL) return false;
    value.kind = kInt;
    value.number = static_cast<int32>(number);
    at = end;
  }
  m_condition += ':';
  m_condition += value.kind;
  // Under kMaxValues: one or two digits, with no number conversion.
  if (m_count >= 10) m_condition += static_cast<char>('0' + m_count / 10);
  m_condition += static_cast<char>('0' + m_count % 10);
  ++m_count;
  return true;
}

// `target` needs room for the collapsed text and its NUL, at most kMdbMaxText + 1 bytes. `value`
// must be the index of a text value from the last successful read.
void ReadShape::copyText(int value, char* target) const {
  const Value& text = m_values[value];
  int out = 0;
  for (int i = 0; i < text.length; ++i) {
    target[out++] = text.text[i];
    // literal lets quotes into the span just in pairs, so the one after a copied quote is its
    // double and is skipped.
    if (text.text[i] == '\'') ++i;
  }
  target[out] = '\0';
}
