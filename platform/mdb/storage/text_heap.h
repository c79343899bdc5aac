// Storage for texts longer than a row keeps in place. Blocks are rounded up
// to 8 bytes and recycled per size class, so a table that removes and
// inserts texts of similar lengths does not grow. Called only under the
// database's exclusive hold (writes) or its shared hold (nothing: readers
// follow the pointers in rows).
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

  // A block for `len` bytes (12..2000) or nullptr at the size limit.
  char* alloc(std::uint32_t len);
  void free(char* block, std::uint32_t len);
  std::size_t bytes() const { return pages_.size() * kPageSize; }

 private:
  static constexpr std::size_t kPageSize = std::size_t{64} * 1024;
  static constexpr std::uint32_t kClasses = 256;  // 8-byte steps up to 2048
  struct SizeClass {
    char* freeList = nullptr;
    char* bump = nullptr;
    std::size_t left = 0;
  };
  MemoryBudget& budget_;
  std::vector<void*> pages_;
  SizeClass classes_[kClasses];
};

}  // namespace mdb

#endif
