// How a text value sits inside a row: 16 bytes. Up to 12 bytes are stored in
// place; a longer text keeps its length and first 4 bytes here and points at
// a copy in the table's TextHeap. Values are never NUL-terminated in storage.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_TEXT_REF_H_
#define QVMDB_PLATFORM_MDB_STORAGE_TEXT_REF_H_

#include <cstdint>
#include <cstring>

namespace mdb {

constexpr std::uint32_t kInlineText = 12;
constexpr std::uint32_t kTextRefSize = 16;

struct TextView {
  const char* data;
  std::uint32_t len;
};

inline TextView readTextRef(const std::uint8_t* ref) {
  std::uint32_t len;
  std::memcpy(&len, ref, 4);
  if (len <= kInlineText) return {reinterpret_cast<const char*>(ref + 4), len};
  const char* p;
  std::memcpy(&p, ref + 8, sizeof p);
  return {p, len};
}

// Writes the reference; for a long text `heapCopy` already holds the bytes.
inline void writeTextRef(std::uint8_t* ref, const char* data, std::uint32_t len,
                         const char* heapCopy) {
  std::memcpy(ref, &len, 4);
  if (len <= kInlineText) {
    std::memset(ref + 4, 0, 12);
    std::memcpy(ref + 4, data, len);
  } else {
    std::memcpy(ref + 4, data, 4);
    std::memcpy(ref + 8, &heapCopy, sizeof heapCopy);
  }
}

inline char* heapPointerOf(const std::uint8_t* ref) {
  std::uint32_t len;
  std::memcpy(&len, ref, 4);
  if (len <= kInlineText) return nullptr;
  char* p;
  std::memcpy(&p, ref + 8, sizeof p);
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
