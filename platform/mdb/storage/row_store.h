// Fixed-size row records in pages that never move, addressed by slot number.
// A slot is live (visible), or dead: either removed by an open transaction
// (its bytes kept for a roll-back) or free (on the free list, reusable).
// Writers call it under the database's exclusive hold; readers under the
// shared hold only read rows and live bits.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_ROW_STORE_H_
#define QVMDB_PLATFORM_MDB_STORAGE_ROW_STORE_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mdb/storage/memory_budget.h"

namespace mdb {

constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

class RowStore {
 public:
  RowStore(std::uint32_t recordSize, MemoryBudget& budget);
  ~RowStore();
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  std::uint8_t* row(std::uint32_t slot) const {
    assert(slot < highWater_);
    return pages_[slot >> shift_] + std::size_t(slot & mask_) * recordSize_;
  }
  bool live(std::uint32_t slot) const {
    return slot < highWater_ && ((liveBits_[slot >> 6] >> (slot & 63)) & 1u) != 0;
  }
  void setLive(std::uint32_t slot, bool on) {
    const std::uint64_t bit = std::uint64_t(1) << (slot & 63);
    if (on) {
      assert(!live(slot));
      liveBits_[slot >> 6] |= bit;
      ++liveCount_;
    } else {
      assert(live(slot));
      liveBits_[slot >> 6] &= ~bit;
      --liveCount_;
    }
  }

  // Makes sure the next take() succeeds: 0, or kMdbLimitReached.
  int reserve();
  // A dead, unused slot (a reserve() must have succeeded).
  std::uint32_t take();
  // Returns a dead slot whose row needs nothing more to the free list.
  void release(std::uint32_t slot);

  std::uint32_t recordSize() const { return recordSize_; }
  std::uint32_t liveCount() const { return liveCount_; }
  std::uint32_t highWater() const { return highWater_; }
  // Slots that the pages made so far hold; the next take() is below it.
  std::size_t capacity() const { return pages_.size() << shift_; }
  std::size_t bytes() const {
    return pages_.size() * pageBytes_ + liveBits_.capacity() * sizeof(std::uint64_t);
  }

  // The live bits of slots 64*w .. 64*w+63, bit k for slot 64*w+k, for w
  // below liveWords(): scans test a block of rows at a time.
  std::uint64_t liveWord(std::size_t w) const { return liveBits_[w]; }
  std::size_t liveWords() const { return (highWater_ + 63) / 64; }

  // Calls f(slot) for every live slot in slot order; stops when f returns false.
  template <class F>
  void forEachLive(F&& f) const {
    const std::size_t words = (highWater_ + 63) / 64;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t bits = liveBits_[w];
      while (bits != 0) {
        const int b = __builtin_ctzll(bits);
        bits &= bits - 1;
        if (!f(static_cast<std::uint32_t>(w * 64 + std::size_t(b)))) return;
      }
    }
  }

 private:
  std::uint32_t recordSize_;
  std::uint32_t shift_;
  std::uint32_t mask_;
  std::size_t pageBytes_;
  MemoryBudget& budget_;
  std::vector<std::uint8_t*> pages_;
  std::vector<std::uint64_t> liveBits_;
  std::uint32_t highWater_ = 0;  // slots below were handed out at least once
  std::uint32_t freeHead_ = kNoSlot;
  std::uint32_t liveCount_ = 0;
};

}  // namespace mdb

#endif
