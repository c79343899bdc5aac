/*
 * Maps column values to row slots in one flat array that is probed linearly from a key's home
 * position. A writer calls reserve() first, which may grow the array and can fail, then insert(),
 * which cannot. Both insert() and erase() work the key out from the row itself, so the row must
 * hold its indexed value during either call. Erasing closes the gap it leaves, because a probe
 * stops at the first empty entry.
 */
#include "platform/mdb/storage/hash_index.h"

#include <cassert>
#include <cstring>

#include "host/mdb_cli.h"

namespace mdb {

namespace {
constexpr std::uint32_t kMinCapacity = 16;

std::uint32_t hashDouble(double d) {
  // Values that compare as equal must hash alike, or find() would start at the wrong home, so the
  // canonical form is hashed and not the raw bits.
  d = canonicalDouble(d);
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return static_cast<std::uint32_t>(mix64(bits));
}
std::uint32_t hashText(TextView t) { return static_cast<std::uint32_t>(hashBytes(t.data, t.len)); }
}  // namespace

HashIndex::HashIndex(ColumnReader column, MemoryBudget& budget)
    : column_(column), budget_(budget) {}

HashIndex::~HashIndex() { budget_.freeArray(entries_, bytes()); }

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
    case ColType::Int32: return true;  // the entry key is the value
    case ColType::Double: return compareDouble(column_.dbl(slot), key.d) == 0;
    case ColType::Text: return compareText(column_.text(slot), key.t) == 0;
  }
  return false;
}

int HashIndex::reserve(std::size_t more) {
  const std::size_t need = std::size_t(count_) + more;
  // Full means above four fifths: 16 entries take 12 rows (60 <= 64), and a 13th (65 > 64) grows
  // the array to 24.
  if (need * 5 <= std::size_t(capacity_) * 4) return kMdbOk;
  std::size_t cap = capacity_ < kMinCapacity ? kMinCapacity : capacity_;
  while (need * 5 > cap * 4) cap = cap + cap / 2;
  if (cap >= 0xFFFFFFF0u) return kMdbLimitReached;
  return rehash(static_cast<std::uint32_t>(cap)) ? kMdbOk : kMdbLimitReached;
}

bool HashIndex::rehash(std::uint32_t newCapacity) {
  Entry* fresh = static_cast<Entry*>(budget_.allocArray(std::size_t(newCapacity) * sizeof(Entry)));
  if (fresh == nullptr) return false;
  for (std::uint32_t i = 0; i < newCapacity; ++i) fresh[i].slot = kNoSlot;
  Entry* old = entries_;
  const std::uint32_t oldCapacity = capacity_;
  entries_ = fresh;
  capacity_ = newCapacity;
  for (std::uint32_t i = 0; i < oldCapacity; ++i) {
    // The stored keys are placed again, so growing reads no rows. The old array is freed
    // afterwards, so for a moment the budget must cover both.
    if (old[i].slot != kNoSlot) place(old[i].key, old[i].slot);
  }
  budget_.freeArray(old, std::size_t(oldCapacity) * sizeof(Entry));
  return true;
}

void HashIndex::place(std::uint32_t k, std::uint32_t slot) {
  std::uint32_t pos = home(k);
  // Ends because the load limit leaves empty entries.
  while (entries_[pos].slot != kNoSlot) {
    if (++pos == capacity_) pos = 0;
  }
  entries_[pos] = {k, slot};
}

void HashIndex::insert(std::uint32_t slot) {
  assert((std::size_t(count_) + 1) * 5 <= std::size_t(capacity_) * 4);
  place(keyOfSlot(slot), slot);
  ++count_;
}

void HashIndex::erase(std::uint32_t slot) {
  if (count_ == 0) return;
  const std::uint32_t k = keyOfSlot(slot);
  std::uint32_t pos = home(k);
  // Compares slots, not keys, so that among rows of equal value the right one goes.
  while (entries_[pos].slot != slot) {
    if (entries_[pos].slot == kNoSlot) {
      assert(!"erasing a row the index does not hold");
      return;
    }
    if (++pos == capacity_) pos = 0;
  }
  // Backward shift: pull later entries of the cluster into the hole when
  // their home position allows it, so no tombstones are needed.
  std::uint32_t hole = pos;
  std::uint32_t next = pos;
  for (;;) {
    if (++next == capacity_) next = 0;
    const Entry& e = entries_[next];
    if (e.slot == kNoSlot) break;
    const std::uint32_t h = home(e.key);
    // e may move to the hole if its home is not in (hole, next] cyclically.
    const bool homeBetween = hole <= next ? (h > hole && h <= next) : (h > hole || h <= next);
    // With the hole at 15 of 16 and next at 1, an entry homed at 0 stays, since its probe does not
    // cross the hole. One homed at 15 moves back, or its probe would stop at the hole and miss it.
    if (!homeBetween) {
      entries_[hole] = e;
      hole = next;
    }
  }
  entries_[hole].slot = kNoSlot;
  --count_;
}

}  // namespace mdb
