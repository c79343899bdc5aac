// Character boundaries in texts. Texts are byte strings in code page 936
// (GBK): a byte 0x81..0xFE followed by 0x40..0xFE (not 0x7F) is one
// character, every other byte is a character of its own. Functions that count
// or cut characters (length, substr, LIKE's '_', trimming, cutting an
// over-long insert) use this rule so that they never split a double-byte
// character. Pure functions, any thread.
#ifndef QVMDB_PLATFORM_MDB_UTIL_GBK_H_
#define QVMDB_PLATFORM_MDB_UTIL_GBK_H_

#include <cstddef>

namespace mdb {

inline std::size_t gbkCharLen(const char* p, std::size_t remaining) {
  const unsigned char b0 = static_cast<unsigned char>(p[0]);
  if (remaining >= 2 && b0 >= 0x81 && b0 <= 0xFE) {
    const unsigned char b1 = static_cast<unsigned char>(p[1]);
    if (b1 >= 0x40 && b1 <= 0xFE && b1 != 0x7F) return 2;
  }
  return 1;
}

inline std::size_t gbkCharCount(const char* p, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < n) {
    i += gbkCharLen(p + i, n - i);
    ++count;
  }
  return count;
}

// The longest prefix of p[0..n) of at most `max` bytes that ends on a
// character boundary.
inline std::size_t gbkCutLength(const char* p, std::size_t n, std::size_t max) {
  if (n <= max) return n;
  std::size_t i = 0;
  while (i < max) {
    const std::size_t step = gbkCharLen(p + i, n - i);
    if (i + step > max) break;
    i += step;
  }
  return i;
}

}  // namespace mdb

#endif
