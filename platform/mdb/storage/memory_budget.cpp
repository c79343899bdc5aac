#include "platform/mdb/storage/memory_budget.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace mdb {

namespace {
constexpr std::size_t kDefaultStep = std::size_t(4) << 20;
// Index arrays at least this large are mapped from the system on their own:
// an index that grows frees its old array, and from the C heap those bytes
// would stay resident in holes the row pages do not fit.
constexpr std::size_t kMappedArray = std::size_t(1) << 20;

std::size_t roundUp16(std::size_t n) { return (n + 15) & ~std::size_t(15); }

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// The first block when none was reserved up front: under a huge page, so a
// small table is not made resident 2 MiB at a time; the next blocks come at
// the growth step, large enough for huge pages.
constexpr std::size_t kFirstBlock = std::size_t(1) << 20;

void* mapZeroed(std::size_t bytes) {
#ifdef _WIN32
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  if (bytes < kHugePage) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // 2 MiB-aligned so the system can back it with huge pages.
  const std::size_t span = bytes + kHugePage;
  // The extra 2 MiB ensures an aligned start inside the mapping. For 4 MiB mapped at address 3
  // MiB, the aligned start is 4 MiB, and 1 MiB is trimmed at either end.
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + span;
  // Rounded up to 4096 because munmap needs a page-aligned address.
  const std::uintptr_t want = aligned + ((bytes + 4095) & ~std::size_t(4095));
  if (end > want) munmap(reinterpret_cast<void*>(want), end - want);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
#endif
}

void unmap(void* p, std::size_t bytes) {
#ifdef _WIN32
  (void)bytes;
  // MEM_RELEASE demands a size of 0 and frees the whole reservation.
  VirtualFree(p, 0, MEM_RELEASE);
#else
  munmap(p, bytes);
#endif
}
}  // namespace

MemoryBudget::MemoryBudget(std::size_t initSize, std::size_t extendStep, std::size_t sizeLimit)
    : extendStep_(extendStep == 0 ? kDefaultStep : roundUp16(extendStep)), limit_(sizeLimit) {
  if (initSize > 0) addBlock(roundUp16(initSize));
}

MemoryBudget::~MemoryBudget() {
  // Arrays are not listed in blocks_, so their owners must have freed them by now.
  for (const auto& b : blocks_) unmap(b.first, b.second);
}

bool MemoryBudget::addBlock(std::size_t minBytes) {
  std::size_t size = minBytes > extendStep_ ? minBytes : extendStep_;
  if (blocks_.empty() && size > kFirstBlock) size = minBytes > kFirstBlock ? minBytes : kFirstBlock;
  // Near the limit there is no point reserving more than could be used.
  if (limit_ != 0 && size > minBytes && used_ + size > limit_) {
    size = limit_ > used_ + minBytes ? roundUp16(limit_ - used_) : minBytes;
  }
  void* block = mapZeroed(size);
  if (block == nullptr) return false;
  try {
    blocks_.emplace_back(block, size);
  } catch (...) {
    unmap(block, size);
    throw;
  }
  held_ += size;
  bump_ = static_cast<char*>(block);
  bumpLeft_ = size;
  return true;
}

void* MemoryBudget::allocPage(std::size_t bytes) {
  bytes = roundUp16(bytes);
  if (!fits(bytes)) return nullptr;
  auto it = freePages_.find(bytes);
  if (it != freePages_.end() && it->second != nullptr) {
    void* page = it->second;
    void* next;
    // A free page stores the link to the next one in its own first bytes. A reused page is
    // therefore not zeroed, and the caller must initialise it.
    std::memcpy(&next, page, sizeof next);
    it->second = next;
    used_ += bytes;
    return page;
  }
  if (bumpLeft_ < bytes && !addBlock(bytes)) return nullptr;
  void* page = bump_;
  bump_ += bytes;
  bumpLeft_ -= bytes;
  used_ += bytes;
  return page;
}

void MemoryBudget::freePage(void* page, std::size_t bytes) {
  if (page == nullptr) return;
  bytes = roundUp16(bytes);
  assert(used_ >= bytes);
  used_ -= bytes;
  void*& head = freePages_[bytes];
  std::memcpy(page, &head, sizeof head);
  head = page;
}

void* MemoryBudget::allocArray(std::size_t bytes) {
  if (!fits(bytes)) return nullptr;
  void* array = bytes >= kMappedArray ? mapZeroed(bytes) : std::calloc(1, bytes);
  if (array == nullptr) return nullptr;
  held_ += bytes;
  used_ += bytes;
  return array;
}

void MemoryBudget::freeArray(void* array, std::size_t bytes) {
  if (array == nullptr) return;
  assert(held_ >= bytes && used_ >= bytes);
  held_ -= bytes;
  used_ -= bytes;
  // The size alone tells how the array was obtained, so callers must pass the same size as to
  // allocArray.
  if (bytes >= kMappedArray) {
    unmap(array, bytes);
  } else {
    std::free(array);
  }
}

}  // namespace mdb
