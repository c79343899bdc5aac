#include "platform/mdb/storage/text_dictionary.h"

#include <cassert>
#include <cstring>

#include "platform/mdb/util/hash.h"

namespace mdb {

namespace {
std::uint32_t hashOf(const char* s, std::uint32_t len) {
  return static_cast<std::uint32_t>(hashBytes(s, len));
}
}  // namespace

TextDictionary::~TextDictionary() { budget_.freeArray(entries_, bytes()); }

char* TextDictionary::acquire(const char* s, std::uint32_t len) {
  if (!open_ || len > kLongestShared) return nullptr;
  const std::uint32_t hash = hashOf(s, len);
  if (capacity_ != 0) {
    for (std::uint32_t pos = home(hash);; pos = (pos + 1) & (capacity_ - 1)) {
      Entry& e = entries_[pos];
      if (e.copy == nullptr) break;
      if (e.hash == hash && e.len == len && std::memcmp(e.copy, s, len) == 0) {
        ++e.rows;
        return e.copy;
      }
    }
  }
  if (count_ >= kMostDistinct) {
    open_ = false;
    return nullptr;
  }
  // At most half full, so that a miss ends soon.
  if ((count_ + 1) * 2 > capacity_ && !grow()) return nullptr;
  char* copy = heap_.alloc(len);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, len);
  std::uint32_t pos = home(hash);
  while (entries_[pos].copy != nullptr) pos = (pos + 1) & (capacity_ - 1);
  entries_[pos] = {copy, hash, len, 1};
  ++count_;
  return copy;
}

void TextDictionary::release(const char* copy, std::uint32_t len) {
  assert(capacity_ != 0);
  std::uint32_t pos = home(hashOf(copy, len));
  while (entries_[pos].copy != copy) {
    if (entries_[pos].copy == nullptr) {
      assert(!"a copy the dictionary did not give");
      return;
    }
    pos = (pos + 1) & (capacity_ - 1);
  }
  if (--entries_[pos].rows != 0) return;
  heap_.free(entries_[pos].copy, len);
  --count_;
  // Backward shift: later entries of the run move into the hole when their
  // home allows, so no tombstones are needed.
  const std::uint32_t mask = capacity_ - 1;
  std::uint32_t hole = pos;
  for (std::uint32_t next = (pos + 1) & mask; entries_[next].copy != nullptr;
       next = (next + 1) & mask) {
    const std::uint32_t h = home(entries_[next].hash);
    const bool homeBetween = hole <= next ? (h > hole && h <= next) : (h > hole || h <= next);
    if (!homeBetween) {
      entries_[hole] = entries_[next];
      hole = next;
    }
  }
  entries_[hole].copy = nullptr;
}

bool TextDictionary::grow() {
  const std::uint32_t fresh = capacity_ == 0 ? 16 : capacity_ * 2;
  Entry* table = static_cast<Entry*>(budget_.allocArray(std::size_t(fresh) * sizeof(Entry)));
  if (table == nullptr) return false;
  for (std::uint32_t i = 0; i < capacity_; ++i) {
    const Entry& e = entries_[i];
    if (e.copy == nullptr) continue;
    std::uint32_t pos = e.hash & (fresh - 1);
    while (table[pos].copy != nullptr) pos = (pos + 1) & (fresh - 1);
    table[pos] = e;
  }
  budget_.freeArray(entries_, bytes());
  entries_ = table;
  capacity_ = fresh;
  return true;
}

}  // namespace mdb
