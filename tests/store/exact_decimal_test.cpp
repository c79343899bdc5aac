// Which back-end numbers a local "D" column keeps: those that, shown at the
// column's scale, read as the back-end's text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "store/exact_decimal.h"

namespace {

struct Case {
  const char* text;
  double value;
  int32 scale;
  bool kept;
  bool emptyIsNull = false;
};

TEST(ExactDecimal, KeepsWhatShowsAsTheBackEndShowsIt) {
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.50", 1.5, 2, true},
      {"2.25", 2.25, 6, true},     // numeric without a scale shows fewer decimals
      {"3.14", 3.14159, 2, true},  // a driver that prints the scale rounds alike
      {"1234567890123.45", 1234567890123.45, 2, true},
      {"1234567890123456.78", 1234567890123456.78, 2, false},
      {"9007199254740992", 9007199254740992.0, 0, true},
      {"9007199254740993", 9007199254740993.0, 0, false},
      {"123456789012345", 123456789012345.0, 0, true},
      {"12345678901234567890", 12345678901234567890.0, 0, false},
      {"5000000000", 5000000000.0, 0, true},
      {"1.125", 1.125, 2, false},  // more decimals than the column shows
      {"0.1", 0.1, 20, false},     // shown with 20 decimals it is another number
      {"-0.00", -0.0, 2, true},
      {"0", -0.0, 0, true},
      {"+1.5", 1.5, 1, true},
      {"7", 7.0, -3, true},
      {"1e+20", 1e20, 6, true},
      {"inf", inf, 6, true},
      {"NaN", std::nan(""), 2, true},
      {"1e+20", 1e21, 6, false},
      {"abc", 0.0, 2, false},
      {"1.5x", 1.5, 2, false},
      {"", 0.0, 2, false},
      {"", 0.0, 2, true, true},
      {nullptr, 0.0, 2, true, true},
      {"2.5", 3.5, 1, false},
      {".5", 0.5, 1, true},
      {"1.", 1.0, 0, true},
      {"0.001", 0.001, 3, true},
      {"0.001", 0.001, 2, false},
      {"100", 100.0, 0, true},
      {"1.0500", 1.05, 2, true},
      {"-1.05", -1.05, 2, true},
      {"-1.05", 1.05, 2, false},
      {".", 0.0, 2, false},
      {"1.2.3", 1.2, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keepsDecimal(c.text, c.value, c.scale, c.emptyIsNull), c.kept)
        << (c.text != nullptr ? c.text : "(NULL)") << " as " << c.value << " at " << c.scale;
  }
}

// What a driver prints from a double itself ("%.*f" at the scale) is always
// kept: floating columns never fail a copy.
TEST(ExactDecimal, KeepsEveryDoubleShownAtItsScale) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double value;
    const std::uint64_t bits = rng();
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value) || i % 2 == 0) {
      value = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) /
              static_cast<double>(1 + rng() % 1000);
    }
    const int32 scale = static_cast<int32>(rng() % 31);
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", static_cast<int>(scale), value);
    ASSERT_TRUE(keepsDecimal(text, value, scale, false)) << text << " at " << scale;
  }
}

}  // namespace
