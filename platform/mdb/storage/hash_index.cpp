#include "platform/mdb/storage/hash_index.h"

#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/mdb_cli.h"

namespace mdb {

namespace {
constexpr std::uint32_t kMinGroups = 2;

std::uint32_t hashDouble(double d) {
  d = canonicalDouble(d);
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return static_cast<std::uint32_t>(mix64(bits));
}
std::uint32_t hashText(TextView t) { return static_cast<std::uint32_t>(hashBytes(t.data, t.len)); }
}  // namespace

HashIndex::HashIndex(ColumnReader column, MemoryBudget& budget)
    : column_(column), budget_(budget) {}

HashIndex::~HashIndex() { budget_.freeArray(array_, arrayBytes_); }

std::size_t HashIndex::entriesFor(std::size_t bytes) { return capacityOf(bytes / sizeof(Group)); }

std::uint32_t HashIndex::matching(const Group& g, std::uint8_t tag) {
#if defined(__SSE2__)
  // The load takes the whole first 16 bytes; the mask keeps the tags.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.tags));
  const __m128i want = _mm_set1_epi8(static_cast<char>(tag));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want))) &
         ((1u << kWidth) - 1);
#else
  std::uint32_t m = 0;
  for (std::uint32_t i = 0; i < kWidth; ++i) m |= std::uint32_t(g.tags[i] == tag) << i;
  return m;
#endif
}

std::uint32_t HashIndex::keyOf(const ColumnKey& key) const {
  switch (column_.type) {
    case ColType::Int32: return static_cast<std::uint32_t>(key.i);
    case ColType::Double: return hashDouble(key.d);
    case ColType::Text: return hashText(key.t);
  }
  return 0;
}

std::uint32_t HashIndex::keyOfSlot(std::uint32_t slot) const {
  switch (column_.type) {
    case ColType::Int32: return static_cast<std::uint32_t>(column_.int32(slot));
    case ColType::Double: return hashDouble(column_.dbl(slot));
    case ColType::Text: return hashText(column_.text(slot));
  }
  return 0;
}

bool HashIndex::matches(std::uint32_t slot, const ColumnKey& key) const {
  switch (column_.type) {
    case ColType::Int32: return column_.int32(slot) == key.i;
    case ColType::Double: return compareDouble(column_.dbl(slot), key.d) == 0;
    case ColType::Text: return compareText(column_.text(slot), key.t) == 0;
  }
  return false;
}

int HashIndex::grow(std::size_t more, const NullBits* nulls, int col) {
  const std::size_t need = std::size_t(count_) + more;
  const bool worn = erased_ > capacityOf(groupCount_) / 2;
  if (need <= capacityOf(groupCount_) && !worn) return kMdbOk;
  std::size_t groups = groupCount_ < kMinGroups ? kMinGroups : groupCount_;
  while (need > capacityOf(groups)) groups += groups / 4 + 1;
  if (groups >= 0xFFFFFFF0u / kWidth) return kMdbLimitReached;
  return rehash(static_cast<std::uint32_t>(groups), nulls, col) ? kMdbOk : kMdbLimitReached;
}

bool HashIndex::rehash(std::uint32_t newGroups, const NullBits* nulls, int col) {
  // One group more than asked, so the groups can start on a line boundary
  // whatever alignment the array comes with.
  const std::size_t freshBytes = (std::size_t(newGroups) + 1) * sizeof(Group);
  void* fresh = budget_.allocArray(freshBytes);  // zero: every entry empty
  if (fresh == nullptr) return false;
  void* oldArray = array_;
  const std::size_t oldBytes = arrayBytes_;
  const Group* old = groups_;
  const std::uint32_t oldGroups = groupCount_;
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(fresh) + 63) & ~std::uintptr_t(63);
  array_ = fresh;
  arrayBytes_ = freshBytes;
  groups_ = reinterpret_cast<Group*>(at);
  groupCount_ = newGroups;
  erased_ = 0;
  if (nulls != nullptr) {
    // The entries hold no key, so each is read again from its row: in slot
    // order the rows stream from memory.
    const bool anyNull = nulls->column(col);
    column_.rows->forEachLive([&](std::uint32_t slot) {
      if (!anyNull || !nulls->test(col, slot)) place(keyOfSlot(slot), slot);
      return true;
    });
  } else {
    // In hash order the rows lie anywhere: a batch of groups' rows is asked
    // for first, so that their misses overlap, then placed.
    constexpr std::uint32_t kBatch = 4;
    for (std::uint32_t b = 0; b < oldGroups; b += kBatch) {
      const std::uint32_t end = b + kBatch < oldGroups ? b + kBatch : oldGroups;
      for (std::uint32_t g = b; g < end; ++g) {
        for (std::uint32_t m = ~matching(old[g], 0) & ((1u << kWidth) - 1); m != 0; m &= m - 1) {
          __builtin_prefetch(column_.rows->row(old[g].slots[__builtin_ctz(m)]) + column_.offset);
        }
      }
      for (std::uint32_t g = b; g < end; ++g) {
        for (std::uint32_t m = ~matching(old[g], 0) & ((1u << kWidth) - 1); m != 0; m &= m - 1) {
          const std::uint32_t slot = old[g].slots[__builtin_ctz(m)];
          place(keyOfSlot(slot), slot);
        }
      }
    }
  }
  budget_.freeArray(oldArray, oldBytes);
  return true;
}

void HashIndex::place(std::uint32_t k, std::uint32_t slot) {
  std::uint32_t g = home(k);
  for (;;) {
    Group& grp = groups_[g];
    const std::uint32_t empty = matching(grp, 0);
    if (empty != 0) {
      const int i = __builtin_ctz(empty);
      grp.tags[i] = tagOf(k);
      grp.slots[i] = slot;
      return;
    }
    grp.passed = 1;
    if (++g == groupCount_) g = 0;
  }
}

void HashIndex::insert(std::uint32_t slot) {
  assert(std::size_t(count_) + 1 <= capacityOf(groupCount_));
  place(keyOfSlot(slot), slot);
  ++count_;
}

void HashIndex::erase(std::uint32_t slot) {
  if (count_ == 0) return;
  const std::uint32_t k = keyOfSlot(slot);
  const std::uint8_t tag = tagOf(k);
  std::uint32_t g = home(k);
  for (std::uint32_t n = 0; n < groupCount_; ++n) {
    Group& grp = groups_[g];
    for (std::uint32_t m = matching(grp, tag); m != 0; m &= m - 1) {
      const int i = __builtin_ctz(m);
      if (grp.slots[i] == slot) {
        // Marks stay: entries placed past this group are still found.
        grp.tags[i] = 0;
        --count_;
        ++erased_;
        return;
      }
    }
    if (grp.passed == 0) break;
    if (++g == groupCount_) g = 0;
  }
  assert(!"erasing a row the index does not hold");
}

}  // namespace mdb
