#include "store/exact_decimal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// Significant digits a double always carries through decimal and back.
constexpr long kSafeDigits = 15;
// Decimals past this only print the binary expansion's noise.
constexpr int32 kMostDecimals = 400;

// Where the significant digits of a plain decimal text ([+-]digits[.digits])
// are, without copying them: the number is 0.<digits> x 10^point, the
// digits running from `first` to `last` (both in the text, skipping the
// point); zero has none.
struct Decimal {
  bool negative = false;
  const char* first = nullptr;
  const char* last = nullptr;  // the last significant digit, inclusive
  long digits = 0;             // significant digits
  long point = 0;
  long decimals = 0;  // digits after the decimal point, trailing zeros dropped
};

bool parsePlain(const char* text, Decimal& out) {
  out = Decimal();
  const char* p = text;
  if (*p == '+' || *p == '-') out.negative = *p++ == '-';
  const char* dot = nullptr;
  long digits = 0;
  for (; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      ++digits;
      if (*p != '0') {
        if (out.first == nullptr) out.first = p;
        out.last = p;
      }
    } else if (*p == '.' && dot == nullptr) {
      dot = p;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  if (out.first == nullptr) {  // zero: -0 and 0 are one number
    out = Decimal();
    return true;
  }
  const bool dotInside = dot != nullptr && out.first < dot && dot < out.last;
  out.digits = static_cast<long>(out.last - out.first) + 1 - (dotInside ? 1 : 0);
  if (dot == nullptr || out.first < dot) {
    out.point = static_cast<long>((dot != nullptr ? dot : p) - out.first);
  } else {
    out.point = -static_cast<long>(out.first - dot - 1);
  }
  out.decimals = dot != nullptr && out.last > dot ? static_cast<long>(out.last - dot) : 0;
  return true;
}

// The significant digits, for the rare comparison digit by digit.
std::string digitsOf(const Decimal& d) {
  std::string out;
  if (d.first == nullptr) return out;
  for (const char* p = d.first; p <= d.last; ++p) {
    if (*p != '.') out += *p;
  }
  return out;
}

bool sameNumber(const Decimal& a, const Decimal& b) {
  return a.negative == b.negative && a.point == b.point && a.digits == b.digits &&
         digitsOf(a) == digitsOf(b);
}

bool readsAs(const char* text, double value) {
  if (*text == '+') ++text;
  double parsed = 0;
  const char* end = text + std::strlen(text);
  const std::from_chars_result r = std::from_chars(text, end, parsed, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != end) return false;
  return parsed == value || (std::isnan(parsed) && std::isnan(value));
}

// The double nearest to a decimal of at most 15 significant digits and a
// small exponent, without parsing it again: its digits are an integer below
// 2^53 and 10^k (k <= 22) is a double exactly, so one multiplication or
// division rounds correctly (Clinger's fast path). False when it does not
// apply.
bool nearestDouble(const Decimal& d, double& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (d.first == nullptr) {
    out = 0.0;
    return true;
  }
  if (d.digits > kSafeDigits) return false;
  std::int64_t mantissa = 0;
  for (const char* p = d.first; p <= d.last; ++p) {
    if (*p != '.') mantissa = mantissa * 10 + (*p - '0');
  }
  const long exponent = d.point - d.digits;
  if (exponent > 22 || exponent < -22) return false;
  const double m = static_cast<double>(mantissa);
  out = exponent >= 0 ? m * kPowers[exponent] : m / kPowers[-exponent];
  if (d.negative) out = -out;
  return true;
}

}  // namespace

bool keepsDecimal(const char* text, double value, int32 scale, bool emptyIsNull) {
  if (text == nullptr || *text == '\0') return emptyIsNull;
  if (scale < 0) scale = 0;
  if (scale > kMostDecimals) scale = kMostDecimals;
  Decimal backEnd;
  if (!parsePlain(text, backEnd)) return readsAs(text, value);
  // More decimals than the column shows: the local text would be rounded.
  if (backEnd.decimals > scale) return false;
  if (!std::isfinite(value)) return false;
  // Few digits, and the value is the double nearest to them: shown at this
  // scale it rounds back to exactly those digits, with no need to print it.
  const long integerDigits = backEnd.point > 0 ? backEnd.point : 0;
  double nearest = 0;
  if (backEnd.digits <= kSafeDigits && integerDigits + scale <= kSafeDigits &&
      nearestDouble(backEnd, nearest) && (nearest == value || readsAs(text, value))) {
    return true;
  }
  // 309 digits for the largest double, and the decimals.
  char shown[320 + kMostDecimals];
  const std::to_chars_result r =
      std::to_chars(shown, shown + sizeof shown - 1, value, std::chars_format::fixed, scale);
  if (r.ec != std::errc()) return false;
  *r.ptr = '\0';
  Decimal local;
  return parsePlain(shown, local) && sameNumber(backEnd, local);
}
