// Hash index over one column: an open-addressing multimap from the column's
// value to row slots. Entries sit in groups of twelve that fill one cache
// line: a byte of hash (the tag) per entry, then the 4-byte slots, so an
// entry costs 5.3 bytes and a table may run 7/8 full; a probe reads one
// line and the rows whose tag matches, which a look-up reads anyway. A group
// that was full when an entry passed it is marked, and a probe goes on past
// marked groups only. Writers call it under the exclusive hold, readers under
// the shared hold.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_HASH_INDEX_H_
#define QVMDB_PLATFORM_MDB_STORAGE_HASH_INDEX_H_

#include <cstddef>
#include <cstdint>

#include "platform/mdb/storage/memory_budget.h"
#include "platform/mdb/storage/null_bits.h"
#include "platform/mdb/storage/schema.h"
#include "platform/mdb/util/hash.h"

namespace mdb {

class HashIndex {
 public:
  HashIndex(ColumnReader column, MemoryBudget& budget);
  ~HashIndex();
  HashIndex(const HashIndex&) = delete;
  HashIndex& operator=(const HashIndex&) = delete;

  // How many entries an index of `bytes` holds, for a size given in bytes.
  static std::size_t entriesFor(std::size_t bytes);

  // Makes room for `more` further entries: 0 or kMdbLimitReached.
  int reserve(std::size_t more) { return grow(more, nullptr, 0); }
  // The same, for an index that holds exactly the live rows whose value in
  // column `col` is not NULL: a rehash then reads the keys from the rows in
  // slot order rather than row by row in hash order.
  int reserveLive(std::size_t more, const NullBits& nulls, int col) {
    return grow(more, &nulls, col);
  }
  // The row in `slot` must already hold its values; reserve() came first.
  void insert(std::uint32_t slot);
  void erase(std::uint32_t slot);

  // Calls f(slot) for each row whose value equals `key`.
  template <class F>
  void find(const ColumnKey& key, F&& f) const {
    if (count_ == 0) return;
    const std::uint32_t k = keyOf(key);
    const std::uint8_t tag = tagOf(k);
    std::uint32_t g = home(k);
    for (std::uint32_t n = 0; n < groupCount_; ++n) {
      const Group& grp = groups_[g];
      for (std::uint32_t m = matching(grp, tag); m != 0; m &= m - 1) {
        const std::uint32_t slot = grp.slots[__builtin_ctz(m)];
        if (matches(slot, key)) f(slot);
      }
      if (grp.passed == 0) return;
      if (++g == groupCount_) g = 0;
    }
  }

  // Starts loading the entries a find(key) will read first.
  void prefetch(const ColumnKey& key) const {
    if (groupCount_ != 0) __builtin_prefetch(&groups_[home(keyOf(key))]);
  }

  std::size_t bytes() const { return arrayBytes_; }
  std::size_t size() const { return count_; }

 private:
  static constexpr std::uint32_t kWidth = 12;
  struct alignas(64) Group {
    std::uint8_t tags[kWidth];  // 0 empty, else 0x80 | 7 bits of the hash
    std::uint8_t passed;        // an entry went on past this group full
    std::uint8_t unused[3];
    std::uint32_t slots[kWidth];
  };
  static_assert(sizeof(Group) == 64, "a group is one cache line");

  // Bit i set where tags[i] == tag (tag 0 finds the empty entries).
  static std::uint32_t matching(const Group& g, std::uint8_t tag);
  static std::uint8_t tagOf(std::uint32_t k) {
    return static_cast<std::uint8_t>(0x80u | ((k * 0x85EBCA77u) >> 25));
  }
  static std::size_t capacityOf(std::size_t groups) { return groups * kWidth / 8 * 7; }

  std::uint32_t keyOf(const ColumnKey& key) const;
  std::uint32_t keyOfSlot(std::uint32_t slot) const;
  bool matches(std::uint32_t slot, const ColumnKey& key) const;
  std::uint32_t home(std::uint32_t k) const { return fastRange(k * 0x9E3779B1u, groupCount_); }
  int grow(std::size_t more, const NullBits* nulls, int col);
  bool rehash(std::uint32_t newGroups, const NullBits* nulls, int col);
  void place(std::uint32_t k, std::uint32_t slot);

  ColumnReader column_;
  MemoryBudget& budget_;
  void* array_ = nullptr;  // as allocated; groups_ is aligned inside it
  std::size_t arrayBytes_ = 0;
  Group* groups_ = nullptr;
  std::uint32_t groupCount_ = 0;
  std::uint32_t count_ = 0;
  // Erases since the groups were laid out: past marks make probes longer
  // until the next rehash clears them.
  std::uint32_t erased_ = 0;
};

}  // namespace mdb

#endif
