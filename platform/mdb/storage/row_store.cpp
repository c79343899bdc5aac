/*
 * Hands out fixed-size record slots from budgeted pages and recycles released ones through a list
 * whose links sit inside the free records. Callers run reserve() first, which does the part that
 * can fail, then take(). The slot released last is reused first.
 */
#include "platform/mdb/storage/row_store.h"

#include <cstring>

#include "host/mdb_cli.h"

namespace mdb {

RowStore::RowStore(std::uint32_t recordSize, MemoryBudget& budget)
    : recordSize_(recordSize), budget_(budget) {
  assert(recordSize >= 4);
  // About 64 KiB a page, a power of two rows so a slot splits with shifts.
  std::uint32_t shift = 4;
  // Doubles the rows while the page still fits: with 100-byte records, 512 rows take 51200 bytes
  // and 1024 would not fit, so shift ends at 9.
  while (shift < 16 && (std::size_t(1) << (shift + 1)) * recordSize <= std::size_t{64} * 1024)
    ++shift;
  shift_ = shift;
  mask_ = (1u << shift) - 1;
  pageBytes_ = (std::size_t(1) << shift) * recordSize;
}

RowStore::~RowStore() {
  for (std::uint8_t* p : pages_) budget_.freePage(p, pageBytes_);
}

int RowStore::reserve() {
  if (freeHead_ != kNoSlot) return kMdbOk;
  if (highWater_ < pages_.size() << shift_) return kMdbOk;
  if (highWater_ == kNoSlot - 1) return kMdbLimitReached;
  void* page = budget_.allocPage(pageBytes_);
  if (page == nullptr) return kMdbLimitReached;
  try {
    pages_.push_back(static_cast<std::uint8_t*>(page));
    liveBits_.resize(((pages_.size() << shift_) + 63) / 64, 0);
  } catch (...) {
    // The resize can throw after the push_back succeeded, so the page is taken off the list before
    // it is freed.
    if (pages_.size() > 0 && pages_.back() == page) pages_.pop_back();
    budget_.freePage(page, pageBytes_);
    throw;
  }
  return kMdbOk;
}

std::uint32_t RowStore::take() {
  if (freeHead_ != kNoSlot) {
    const std::uint32_t slot = freeHead_;
    std::memcpy(&freeHead_, row(slot), 4);
    return slot;
  }
  assert(highWater_ < pages_.size() << shift_);
  return highWater_++;
}

void RowStore::release(std::uint32_t slot) {
  assert(!live(slot));
  std::memcpy(row(slot), &freeHead_, 4);
  freeHead_ = slot;
}

}  // namespace mdb
