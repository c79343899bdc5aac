#include "store/value_fit.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// From here on not every integer has a double of its own.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Digits after the point of a plain decimal text ([+-]digits[.digits]), or
// -1 for any other text (an exponent, "Infinity", blanks, nothing).
int plainDecimals(const char* text) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits) return -1;
  int decimals = 0;
  if (*p == '.') {
    ++p;
    while (p[decimals] >= '0' && p[decimals] <= '9') ++decimals;
    p += decimals;
  }
  return *p == '\0' ? decimals : -1;
}

}  // namespace

bool intFits(IR4ResultSet* set, int32 column, int32 value) {
  const double exact = set->getDoubleByIndex(column);
  // NaN is no number a cell of an integer column holds: nothing to compare.
  return std::isnan(exact) || exact == static_cast<double>(value);
}

bool doubleFits(IR4ResultSet* set, int32 column, double value) {
  if (!(std::fabs(value) >= kExactIntegers) || std::isinf(value)) return true;
  const char* text = set->getStrByIndex(column);
  if (text == nullptr) return true;
  const int decimals = plainDecimals(text);
  if (decimals < 0) return true;
  if (*text == '+') ++text;
  // The double's exact digits at the text's own precision.
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (length < 0) return false;
  std::string exact(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(&exact[0], exact.size(), "%.*f", decimals, value);
  exact.resize(static_cast<std::size_t>(length));
  return exact == text;
}

void noteMisfit(IR4ResultSet* set, int32 column, ValueMisfit* misfit) {
  if (misfit == nullptr) return;
  const char* text = set->getStrByIndex(column);
  misfit->column = column;
  misfit->value = text != nullptr ? text : "";
}
