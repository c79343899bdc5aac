// Little-endian writing and bounds-checked reading of the runtime's byte
// formats (packed record sets, encoded ESB messages). The byte order is
// fixed, not the machine's, so bytes written on one node read the same on
// any other.
#ifndef QVMDB_PLATFORM_RUNTIME_PACKER_BYTE_CODEC_H_
#define QVMDB_PLATFORM_RUNTIME_PACKER_BYTE_CODEC_H_

#include <cstdint>
#include <cstring>
#include <string>

namespace qvrt {

inline void putU8(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }
inline void putU16(std::string& out, uint16_t value) {
  char b[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
  out.append(b, 2);
}
inline void putU32(std::string& out, uint32_t value) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(b, 4);
}
inline void putU64(std::string& out, uint64_t value) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(b, 8);
}
inline void putI32(std::string& out, int32_t value) { putU32(out, static_cast<uint32_t>(value)); }
inline void putF64(std::string& out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  putU64(out, bits);
}
inline void patchU32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

inline uint32_t loadU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t loadI32(const unsigned char* p) { return static_cast<int32_t>(loadU32(p)); }
inline double loadF64(const unsigned char* p) {
  uint64_t bits = static_cast<uint64_t>(loadU32(p)) | static_cast<uint64_t>(loadU32(p + 4)) << 32;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Reads from a buffer of outside origin. Every read checks the remaining
// length first; after one failed read the reader stays failed, so a caller
// may check ok() once after a group of reads.
class ByteReader {
 public:
  ByteReader(const unsigned char* data, size_t length) : data_(data), length_(length) {}

  size_t offset() const { return offset_; }
  size_t remaining() const { return ok_ ? length_ - offset_ : 0; }
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && offset_ == length_; }

  uint8_t u8() {
    if (!need(1)) return 0;
    return data_[offset_++];
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t value = static_cast<uint16_t>(data_[offset_] | data_[offset_ + 1] << 8);
    offset_ += 2;
    return value;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t value = loadU32(data_ + offset_);
    offset_ += 4;
    return value;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  double f64() {
    if (!need(8)) return 0.0;
    double value = loadF64(data_ + offset_);
    offset_ += 8;
    return value;
  }
  // `count` bytes in place; nullptr (and failed) when fewer remain.
  const unsigned char* bytes(size_t count) {
    if (!need(count)) return nullptr;
    const unsigned char* start = data_ + offset_;
    offset_ += count;
    return start;
  }
  void fail() { ok_ = false; }

 private:
  bool need(size_t count) {
    if (!ok_ || count > length_ - offset_) {
      ok_ = false;
      return false;
    }
    return true;
  }

  const unsigned char* data_;
  size_t length_;
  size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_PACKER_BYTE_CODEC_H_
