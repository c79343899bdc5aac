// The fixed-point texts of "D" values print exactly what printf prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "platform/runtime/qvdb/row_set.h"

namespace {

// Compares formatFixed with the C library's own "%.*f" output, first on chosen edge values and
// then on 200000 generated ones. The reference text is made here, and both sides pass through
// signless before they are compared. The 512 bytes suffice: the largest double has 309 digits
// before the point, and the scale stays at 30 or below.
std::string printed(double value, int scale) {
  char text[512];
  std::snprintf(text, sizeof text, "%.*f", scale, value);
  return text;
}

// The sign of a NaN is printed by some C libraries and not by others (the
// Windows runtime and mingw's own printf differ): only that it is one counts.
std::string signless(std::string text) {
  if (text == "-nan" || text == "-NAN") text.erase(0, 1);
  return text;
}

TEST(FormatFixed, PrintsWhatPrintfPrints) {
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(11);
  std::string out;
  // 0.125 and 2.5 are exact ties at scales 2 and 0, while 1.005 is stored slightly below its
  // decimal text.
  const double special[] = {0.0,
                            -0.0,
                            0.125,
                            0.375,
                            2.5,
                            -2.5,
                            1.005,
                            0.1,
                            1e17,
                            9007199254740993.0,
                            123456789012345.678,
                            1e-320,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::nan(""),
                            1e300};
  for (double v : special) {
    for (int scale : {0, 1, 2, 3, 6, 17, 30}) {
      ASSERT_EQ(signless(qvrt::formatFixed(v, scale, out)), signless(printed(v, scale)))
          << v << " at " << scale;
    }
  }
  for (int i = 0; i < 200000; ++i) {
    double value;
    const int kind = i % 4;
    if (kind == 0) {
      // Raw bit patterns also reach NaNs, infinities and subnormals.
      const std::uint64_t bits = rng();
      std::memcpy(&value, &bits, sizeof value);
    } else if (kind == 1) {
      // Multiples of 1/8 from -250000 to 250000, rich in exact ties.
      value = static_cast<double>(static_cast<std::int64_t>(rng() % 4000001) - 2000000) / 8.0;
    } else if (kind == 2) {
      value = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000) /
              static_cast<double>(1 + rng() % 100000);
    } else {
      // A 53-bit integer scaled by 2^-100 to 2^19.
      value = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 100);
    }
    const int scale = static_cast<int>(rng() % 31);
    ASSERT_EQ(signless(qvrt::formatFixed(value, scale, out)), signless(printed(value, scale)))
        << value << " at " << scale;
  }
}

}  // namespace
