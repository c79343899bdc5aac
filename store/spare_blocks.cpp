#include "store/spare_blocks.h"

#include <new>

namespace {

// A read holds one result set and a text buffer per text column; a thread
// that keeps a few sets open at once still finds its blocks here.
constexpr int kKept = 24;

struct Spare {
  void* block;
  std::size_t size;
};

struct SpareBlocks {
  Spare spares[kKept];
  int count = 0;
  ~SpareBlocks();
};

// Set once the thread's list is gone (at thread exit): blocks given back
// later (by a destructor that runs after it) go straight to the heap.
thread_local bool t_closed = false;
thread_local SpareBlocks t_spares;

SpareBlocks::~SpareBlocks() {
  t_closed = true;
  while (count > 0) {
    --count;
    ::operator delete(spares[count].block);
  }
}

}  // namespace

void* takeSpareBlock(std::size_t size) noexcept {
  if (!t_closed) {
    SpareBlocks& mine = t_spares;
    for (int i = mine.count - 1; i >= 0; --i) {
      if (mine.spares[i].size == size) {
        void* block = mine.spares[i].block;
        mine.spares[i] = mine.spares[--mine.count];
        return block;
      }
    }
  }
  return ::operator new(size, std::nothrow);
}

void giveSpareBlock(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (!t_closed) {
    SpareBlocks& mine = t_spares;
    if (mine.count < kKept) {
      mine.spares[mine.count++] = {block, size};
      return;
    }
  }
  ::operator delete(block);
}
