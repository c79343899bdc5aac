// Which rows of a table hold NULL in which column: one bitmap per column,
// indexed by row slot, made when the column first takes a NULL. A column
// that never held one costs no memory, and a table none of whose columns
// ever did is told by any() alone, so its reads pay one test per fetch and
// nothing per row. A NULL value's bytes in the record are zero (the empty
// text, 0, 0.0), so a reader that ignores these bits reads those.
// Bits of dead slots are left as they were; the next row stored in the slot
// sets or clears them. Writers call it under the database's exclusive hold;
// readers under the shared hold only test.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_NULL_BITS_H_
#define QVMDB_PLATFORM_MDB_STORAGE_NULL_BITS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mdb {

class NullBits {
 public:
  explicit NullBits(std::size_t columns) : bits_(columns) {}

  // True once any column has held a NULL.
  bool any() const { return any_; }
  // True once column `col` has held a NULL.
  bool column(int col) const { return !bits_[std::size_t(col)].empty(); }
  bool test(int col, std::uint32_t slot) const {
    const std::vector<std::uint64_t>& b = bits_[std::size_t(col)];
    const std::size_t word = slot >> 6;
    return word < b.size() && ((b[word] >> (slot & 63)) & 1u) != 0;
  }

  // The bits of slots 64*w .. 64*w+63 in column `col`, bit k for slot 64*w+k.
  std::uint64_t word(int col, std::size_t w) const {
    const std::vector<std::uint64_t>& b = bits_[std::size_t(col)];
    return w < b.size() ? b[w] : 0;
  }

  // Makes room in column `col` for every slot below `slots`. May throw
  // std::bad_alloc, changing nothing then.
  void reserve(int col, std::size_t slots) {
    std::vector<std::uint64_t>& b = bits_[std::size_t(col)];
    const std::size_t words = (slots + 63) / 64;
    if (b.size() < words) b.resize(words < 2 * b.size() ? 2 * b.size() : words, 0);
  }
  // REQUIRES: reserve(col, n) with n > slot came first.
  void set(int col, std::uint32_t slot) {
    bits_[std::size_t(col)][slot >> 6] |= std::uint64_t(1) << (slot & 63);
    any_ = true;
  }
  void clear(int col, std::uint32_t slot) {
    std::vector<std::uint64_t>& b = bits_[std::size_t(col)];
    const std::size_t word = slot >> 6;
    if (word < b.size()) b[word] &= ~(std::uint64_t(1) << (slot & 63));
  }

  std::size_t bytes() const {
    std::size_t n = 0;
    for (const std::vector<std::uint64_t>& b : bits_) n += b.capacity() * sizeof(std::uint64_t);
    return n;
  }

 private:
  std::vector<std::vector<std::uint64_t>> bits_;
  bool any_ = false;
};

}  // namespace mdb

#endif
