/*
 * Carves blocks from pages, one bump region and one free list per size class; pages return to the
 * budget only in the destructor.
 */
#include "platform/mdb/storage/text_heap.h"

#include <cassert>
#include <cstring>

namespace mdb {

TextHeap::TextHeap(MemoryBudget& budget) : budget_(budget) {}

TextHeap::~TextHeap() {
  for (void* p : pages_) budget_.freePage(p, kPageSize);
}

char* TextHeap::alloc(std::uint32_t len) {
  assert(len > 0 && len <= 2048);
  // Rounds up to 8-byte steps: len 12 gives class 1, a 16-byte block.
  const std::uint32_t cls = (len + 7) / 8 - 1;
  const std::size_t size = std::size_t(cls + 1) * 8;
  SizeClass& c = classes_[cls];
  if (c.freeList != nullptr) {
    char* block = c.freeList;
    std::memcpy(&c.freeList, block, sizeof(char*));
    return block;
  }
  if (c.left < size) {
    void* page = budget_.allocPage(kPageSize);
    if (page == nullptr) return nullptr;
    pages_.push_back(page);
    c.bump = static_cast<char*>(page);
    c.left = kPageSize;
  }
  char* block = c.bump;
  c.bump += size;
  c.left -= size;
  return block;
}

void TextHeap::free(char* block, std::uint32_t len) {
  if (block == nullptr) return;
  const std::uint32_t cls = (len + 7) / 8 - 1;
  SizeClass& c = classes_[cls];
  // The freed block's first 8 bytes hold the list link, so `len` must round to the class alloc()
  // used.
  std::memcpy(block, &c.freeList, sizeof(char*));
  c.freeList = block;
}

}  // namespace mdb
