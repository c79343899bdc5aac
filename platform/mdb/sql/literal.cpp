/*
 * Converts a text value in place to the type its context requires, following PostgreSQL's input
 * rules for integers and doubles. Outer blanks are trimmed, then the target type picks a
 * hand-written digit loop or strtod behind a character filter. The value is overwritten only on
 * success, so after a false return it still holds the original text.
 */
#include "platform/mdb/sql/literal.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace mdb {

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool equalsFolded(const char* p, std::size_t n, const char* lower) {
  if (std::strlen(lower) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool convertLiteral(Value& v, SqlType to) {
  // Values that are not text, NULL included, pass through unchanged and count as success.
  if (v.type != VT::Text || to == SqlType::Text) return true;
  const char* p = v.u.s;
  std::size_t n = v.len;
  while (n > 0 && blank(*p)) {
    ++p;
    --n;
  }
  while (n > 0 && blank(p[n - 1])) --n;
  if (n == 0) return false;
  if (to == SqlType::Int4 || to == SqlType::Int8) {
    std::size_t i = 0;
    bool negative = false;
    if (p[0] == '+' || p[0] == '-') {
      negative = p[0] == '-';
      i = 1;
    }
    if (i == n) return false;
    // The limit is a magnitude, one larger for negatives because the lowest integer has no
    // positive counterpart.
    const std::uint64_t limit = to == SqlType::Int4
                                    ? (negative ? 2147483648ULL : 2147483647ULL)
                                    : (negative ? 9223372036854775808ULL : 9223372036854775807ULL);
    std::uint64_t acc = 0;
    for (; i < n; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
      const std::uint64_t d = std::uint64_t(p[i] - '0');
      // Checks before multiplying, so acc cannot wrap. For Int4, acc 214748364 with digit 8
      // exceeds (2147483647 - 8) / 10 = 214748363 and fails; with a minus sign the quotient is
      // 214748364 and it passes.
      if (acc > (limit - d) / 10) return false;
      acc = acc * 10 + d;
    }
    // Negating while still unsigned avoids signed overflow for the lowest int64.
    v = Value::integer(negative ? static_cast<std::int64_t>(0 - acc)
                                : static_cast<std::int64_t>(acc));
    return true;
  }
  if (to == SqlType::Double) {
    std::size_t i = 0;
    bool negative = false;
    if (p[0] == '+' || p[0] == '-') {
      negative = p[0] == '-';
      i = 1;
    }
    if (equalsFolded(p + i, n - i, "infinity") || equalsFolded(p + i, n - i, "inf")) {
      v = Value::real(negative ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity());
      return true;
    }
    // Takes no sign: "-nan" falls through and is refused by the character filter.
    if (i == 0 && equalsFolded(p, n, "nan")) {
      v = Value::real(std::numeric_limits<double>::quiet_NaN());
      return true;
    }
    // strtod needs a terminating NUL, which the trimmed slice does not have at its end.
    const std::string s(p, n);
    // strtod also reads hex and "nan(...)"; PostgreSQL does not.
    for (char c : s) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return false;
    }
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The filter admits misplaced signs and points; "1-2" is caught here because strtod stops
    // after the 1.
    if (end != s.c_str() + s.size()) return false;
    if (std::isinf(d)) return false;  // out of range
    v = Value::real(d);
    return true;
  }
  // Text has no conversion to the remaining types, Null and Bool.
  return false;
}

}  // namespace mdb
