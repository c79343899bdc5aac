// How a text value sits inside a row: 12 bytes. A text of up to 11 bytes is
// stored in place, its length in the first byte. A longer one has 0xFF
// there, its length in bytes 2..3 and a pointer at bytes 4..11 to a copy in
// the table's TextHeap; byte 1 is 1 when the copy is shared with other rows
// (the column's TextDictionary counts them), which readers need not know.
// Values are never NUL-terminated in storage. Rows are fixed-size, so every
// byte of the reference is paid once per row and text column: 12 bytes keep
// both short codes and names in place while a row of a few columns stays
// within a cache line.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_TEXT_REF_H_
#define QVMDB_PLATFORM_MDB_STORAGE_TEXT_REF_H_

#include <cassert>
#include <cstdint>
#include <cstring>

namespace mdb {

constexpr std::uint32_t kInlineText = 11;
constexpr std::uint32_t kTextRefSize = 12;
constexpr std::uint8_t kOutOfLine = 0xFF;

struct TextView {
  const char* data;
  std::uint32_t len;
};

inline TextView readTextRef(const std::uint8_t* ref) {
  if (ref[0] != kOutOfLine) return {reinterpret_cast<const char*>(ref + 1), ref[0]};
  std::uint16_t len;
  std::memcpy(&len, ref + 2, 2);
  const char* p;
  std::memcpy(&p, ref + 4, sizeof p);
  return {p, len};
}

// Writes the reference; for a long text `heapCopy` already holds the bytes.
// `len` is at most 2000 (the engine's text limit), so it fits 16 bits.
inline void writeTextRef(std::uint8_t* ref, const char* data, std::uint32_t len,
                         const char* heapCopy) {
  static_assert(sizeof(char*) <= 8, "a pointer fits the reference");
  assert(len <= 0xFFFF);
  std::memset(ref, 0, kTextRefSize);
  if (len <= kInlineText) {
    ref[0] = static_cast<std::uint8_t>(len);
    if (len != 0) std::memcpy(ref + 1, data, len);
  } else {
    const std::uint16_t len16 = static_cast<std::uint16_t>(len);
    ref[0] = kOutOfLine;
    std::memcpy(ref + 2, &len16, 2);
    std::memcpy(ref + 4, &heapCopy, sizeof heapCopy);
  }
}

inline void markShared(std::uint8_t* ref) { ref[1] = 1; }
inline bool isShared(const std::uint8_t* ref) { return ref[0] == kOutOfLine && ref[1] == 1; }

inline char* heapPointerOf(const std::uint8_t* ref) {
  if (ref[0] != kOutOfLine) return nullptr;
  char* p;
  std::memcpy(&p, ref + 4, sizeof p);
  return p;
}

inline int compareText(TextView a, TextView b) {
  const std::uint32_t n = a.len < b.len ? a.len : b.len;
  const int c = n == 0 ? 0 : std::memcmp(a.data, b.data, n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
}

}  // namespace mdb

#endif
