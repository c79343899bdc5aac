// Storage for texts longer than a row keeps in place, packed end to end at
// their exact lengths (a 13-byte text takes 13 bytes). A freed block is kept
// on a list of its length and taken again for a text of that length or up
// to 7 bytes shorter, so a table that removes and inserts texts of similar
// lengths does not grow. Called only under the database's exclusive hold
// (writes) or its shared hold (nothing: readers follow the pointers in
// rows).
#ifndef QVMDB_PLATFORM_MDB_STORAGE_TEXT_HEAP_H_
#define QVMDB_PLATFORM_MDB_STORAGE_TEXT_HEAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mdb/storage/memory_budget.h"

namespace mdb {

class TextHeap {
 public:
  explicit TextHeap(MemoryBudget& budget);
  ~TextHeap();
  TextHeap(const TextHeap&) = delete;
  TextHeap& operator=(const TextHeap&) = delete;

  // A block for `len` bytes (12..2048), not aligned, or nullptr at the size
  // limit.
  char* alloc(std::uint32_t len);
  // `len` is at most the length the block was taken for.
  void free(char* block, std::uint32_t len);
  std::size_t bytes() const { return pages_.size() * kPageSize; }

 private:
  static constexpr std::size_t kPageSize = std::size_t{64} * 1024;
  static constexpr std::uint32_t kLongest = 2048;
  static constexpr std::uint32_t kReach = 7;  // how much shorter a reused block's text may be
  MemoryBudget& budget_;
  std::vector<void*> pages_;
  char* bump_ = nullptr;
  std::size_t left_ = 0;
  // Freed blocks by length, each list linked through its blocks' first
  // bytes; made at the first free, so a table that only grows pays nothing.
  std::vector<char*> freeLists_;
};

}  // namespace mdb

#endif
