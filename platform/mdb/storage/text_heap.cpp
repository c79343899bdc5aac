#include "platform/mdb/storage/text_heap.h"

#include <cassert>
#include <cstring>
#include <new>

namespace mdb {

TextHeap::TextHeap(MemoryBudget& budget) : budget_(budget) {}

TextHeap::~TextHeap() {
  for (void* p : pages_) budget_.freePage(p, kPageSize);
}

char* TextHeap::alloc(std::uint32_t len) {
  assert(len >= sizeof(char*) && len <= kLongest);
  if (!freeLists_.empty()) {
    for (std::uint32_t n = len; n <= len + kReach; ++n) {
      char*& head = freeLists_[n];
      if (head == nullptr) continue;
      char* block = head;
      std::memcpy(&head, block, sizeof(char*));
      return block;
    }
  }
  if (left_ < len) {
    // The rest of the page goes unused: less than one text.
    void* page = budget_.allocPage(kPageSize);
    if (page == nullptr) return nullptr;
    pages_.push_back(page);
    bump_ = static_cast<char*>(page);
    left_ = kPageSize;
  }
  char* block = bump_;
  bump_ += len;
  left_ -= len;
  return block;
}

void TextHeap::free(char* block, std::uint32_t len) {
  if (block == nullptr) return;
  assert(len >= sizeof(char*) && len <= kLongest);
  if (freeLists_.empty()) {
    // A free must not fail (roll-backs free): without the lists the block
    // is only not reused.
    try {
      freeLists_.assign(kLongest + kReach + 1, nullptr);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  std::memcpy(block, &freeLists_[len], sizeof(char*));
  freeLists_[len] = block;
}

}  // namespace mdb
