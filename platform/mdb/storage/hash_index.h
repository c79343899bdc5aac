// Hash index over one column: an open-addressing multimap from the column's
// value to row slots (linear probing, backward-shift deletion, at most 80%
// full). For int32 columns the entry holds the value itself, so a probe
// never touches a row; other types hold a hash and confirm against the row.
// Writers call it under the exclusive hold, readers under the shared hold.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_HASH_INDEX_H_
#define QVMDB_PLATFORM_MDB_STORAGE_HASH_INDEX_H_

#include <cstddef>
#include <cstdint>

#include "platform/mdb/storage/memory_budget.h"
#include "platform/mdb/storage/schema.h"
#include "platform/mdb/util/hash.h"

namespace mdb {

class HashIndex {
 public:
  HashIndex(ColumnReader column, MemoryBudget& budget);
  ~HashIndex();
  HashIndex(const HashIndex&) = delete;
  HashIndex& operator=(const HashIndex&) = delete;

  // Makes room for `more` further entries: 0 or kMdbLimitReached.
  int reserve(std::size_t more);
  // The row in `slot` must already hold its values; reserve() came first.
  void insert(std::uint32_t slot);
  void erase(std::uint32_t slot);

  // Calls f(slot) for each row whose value equals `key`.
  template <class F>
  void find(const ColumnKey& key, F&& f) const {
    if (count_ == 0) return;
    const std::uint32_t k = keyOf(key);
    std::uint32_t pos = home(k);
    for (;;) {
      const Entry& e = entries_[pos];
      if (e.slot == kNoSlot) return;
      if (e.key == k && matches(e.slot, key)) f(e.slot);
      if (++pos == capacity_) pos = 0;
    }
  }

  // Starts loading the entries a find(key) will read first.
  void prefetch(const ColumnKey& key) const {
    if (capacity_ != 0) __builtin_prefetch(&entries_[home(keyOf(key))]);
  }

  std::size_t bytes() const { return std::size_t(capacity_) * sizeof(Entry); }
  std::size_t size() const { return count_; }

 private:
  struct Entry {
    std::uint32_t key;
    std::uint32_t slot;
  };

  std::uint32_t keyOf(const ColumnKey& key) const;
  std::uint32_t keyOfSlot(std::uint32_t slot) const;
  bool matches(std::uint32_t slot, const ColumnKey& key) const;
  std::uint32_t home(std::uint32_t k) const { return fastRange(k * 0x9E3779B1u, capacity_); }
  bool rehash(std::uint32_t newCapacity);
  void place(std::uint32_t k, std::uint32_t slot);

  ColumnReader column_;
  MemoryBudget& budget_;
  Entry* entries_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace mdb

#endif
