#include "store/exact_decimal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// Significant digits a double always carries through decimal and back.
constexpr std::size_t kSafeDigits = 15;
// Decimals past this only print the binary expansion's noise.
constexpr int32 kMostDecimals = 400;

// A plain decimal reduced to its significant digits: the number is
// 0.<digits> x 10^point, negative or not; zero has no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  long point = 0;
  std::size_t decimals = 0;  // digits after the decimal point, trailing zeros dropped
};

bool parsePlain(const char* text, Decimal& out) {
  const char* p = text;
  if (*p == '+' || *p == '-') out.negative = *p++ == '-';
  std::string all;
  long integerDigits = 0;
  bool point = false;
  for (; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      all += *p;
      if (!point) ++integerDigits;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (all.empty()) return false;
  std::size_t lead = 0;
  while (lead < all.size() && all[lead] == '0') ++lead;
  std::size_t end = all.size();
  while (end > lead && all[end - 1] == '0') --end;
  out.digits.assign(all, lead, end - lead);
  out.point = integerDigits - static_cast<long>(lead);
  const long fraction = static_cast<long>(end) - integerDigits;
  out.decimals = fraction > 0 ? static_cast<std::size_t>(fraction) : 0;
  if (out.digits.empty()) {
    out.negative = false;  // -0 and 0 are one number
    out.point = 0;
  }
  return true;
}

bool sameNumber(const Decimal& a, const Decimal& b) {
  return a.negative == b.negative && a.digits == b.digits && a.point == b.point;
}

bool readsAs(const char* text, double value) {
  if (*text == '+') ++text;
  double parsed = 0;
  const char* end = text + std::strlen(text);
  const std::from_chars_result r = std::from_chars(text, end, parsed, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != end) return false;
  return parsed == value || (std::isnan(parsed) && std::isnan(value));
}

std::string shown(double value, int32 scale) {
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.*f", static_cast<int>(scale), value);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
  std::snprintf(&big[0], big.size(), "%.*f", static_cast<int>(scale), value);
  big.resize(big.size() - 1);
  return big;
}

}  // namespace

bool keepsDecimal(const char* text, double value, int32 scale, bool emptyIsNull) {
  if (text == nullptr || *text == '\0') return emptyIsNull;
  if (scale < 0) scale = 0;
  if (scale > kMostDecimals) scale = kMostDecimals;
  Decimal backEnd;
  if (!parsePlain(text, backEnd)) return readsAs(text, value);
  // More decimals than the column shows: the local text would be rounded.
  if (backEnd.decimals > static_cast<std::size_t>(scale)) return false;
  if (!std::isfinite(value)) return false;
  // Few digits, and the value is the double nearest to them: shown at this
  // scale it rounds back to exactly those digits, with no need to print it.
  const long integerDigits = backEnd.point > 0 ? backEnd.point : 0;
  if (backEnd.digits.size() <= kSafeDigits &&
      static_cast<std::size_t>(integerDigits) + static_cast<std::size_t>(scale) <= kSafeDigits &&
      readsAs(text, value)) {
    return true;
  }
  Decimal local;
  return parsePlain(shown(value, scale).c_str(), local) && sameNumber(backEnd, local);
}
