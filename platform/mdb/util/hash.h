// Hash functions for the engine's hash tables. Not cryptographic; chosen for
// speed on short keys (SQL texts of a few dozen bytes, column values).
#ifndef QVMDB_PLATFORM_MDB_UTIL_HASH_H_
#define QVMDB_PLATFORM_MDB_UTIL_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mdb {

inline std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline std::uint64_t hashBytes(const void* data, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0x100000001b3ULL);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xff51afd7ed558ccdULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 29;
  }
  return mix64(h);
}

// Maps a 32-bit hash onto [0, n) without a division.
inline std::uint32_t fastRange(std::uint32_t h, std::uint32_t n) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(h) * n) >> 32);
}

}  // namespace mdb

#endif
