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

// Plain data (zeroed for every thread), so that it needs no destructor and
// stays usable to the very end of the thread: a destructor that runs late
// may still give a block back. The blocks it keeps are freed by the Reaper
// below, made on the thread's first give-back.
struct SpareBlocks {
  Spare spares[kKept];
  int count;
  bool reaperSet;  // the Reaper of this thread exists
  bool closed;     // the Reaper has run: keep nothing any more
};

thread_local SpareBlocks t_spares;

struct Reaper {
  bool armed = false;
  ~Reaper() {
    SpareBlocks& mine = t_spares;
    mine.closed = true;
    while (mine.count > 0) {
      --mine.count;
      ::operator delete(mine.spares[mine.count].block);
    }
  }
};

thread_local Reaper t_reaper;

}  // namespace

void* takeSpareBlock(std::size_t size) noexcept {
  SpareBlocks& mine = t_spares;
  for (int i = mine.count - 1; i >= 0; --i) {
    if (mine.spares[i].size == size) {
      void* block = mine.spares[i].block;
      mine.spares[i] = mine.spares[--mine.count];
      return block;
    }
  }
  return ::operator new(size, std::nothrow);
}

void giveSpareBlock(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  SpareBlocks& mine = t_spares;
  if (!mine.closed && mine.count < kKept) {
    if (!mine.reaperSet) {
      // Using it makes it, and so its destructor runs at thread exit.
      t_reaper.armed = true;
      mine.reaperSet = true;
    }
    mine.spares[mine.count++] = {block, size};
    return;
  }
  ::operator delete(block);
}
