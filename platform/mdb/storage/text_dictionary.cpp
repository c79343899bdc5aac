/*
 * Keeps one counted copy of each repeating short text, found through an open-addressed table with
 * linear probing. A hit raises the row count stored in front of the text; a miss makes a heap
 * block with count 1 and enters it. Releasing the last row takes the entry out, if the table still
 * exists, and frees the block. Once the table has been closed, counts alone keep the remaining
 * copies alive.
 */
#include "platform/mdb/storage/text_dictionary.h"

#include <cassert>
#include <cstring>

#include "platform/mdb/util/hash.h"

namespace mdb {

namespace {
std::uint32_t hashOf(const char* s, std::uint32_t len) {
  return static_cast<std::uint32_t>(hashBytes(s, len));
}
std::uint32_t rowsOf(const char* block) {
  std::uint32_t n;
  std::memcpy(&n, block, 4);
  return n;
}
void setRows(char* block, std::uint32_t n) { std::memcpy(block, &n, 4); }
}  // namespace

TextDictionary::~TextDictionary() { budget_.freeArray(entries_, bytes()); }

char* TextDictionary::acquire(const char* s, std::uint32_t len) {
  if (!open_ || len > kLongestShared) return nullptr;
  const std::uint32_t hash = hashOf(s, len);
  if (capacity_ != 0) {
    for (std::uint32_t pos = home(hash);; pos = (pos + 1) & (capacity_ - 1)) {
      const Entry& e = entries_[pos];
      if (e.block == nullptr) break;
      if (e.hash == hash && e.len == len && std::memcmp(e.block + kCount, s, len) == 0) {
        setRows(e.block, rowsOf(e.block) + 1);
        return e.block + kCount;
      }
    }
  }
  // Checked after the look-up, so with 1024 texts held a repeat is still shared; only the 1025th
  // distinct text closes the table.
  if (count_ >= kMostDistinct) {
    close();
    return nullptr;
  }
  // At most half full, so that a miss ends soon.
  if ((count_ + 1) * 2 > capacity_ && !grow()) return nullptr;
  char* block = heap_.alloc(len + kCount);
  if (block == nullptr) return nullptr;
  setRows(block, 1);
  std::memcpy(block + kCount, s, len);
  // Computed only now because grow() may have changed capacity_, and with it the home position.
  std::uint32_t pos = home(hash);
  while (entries_[pos].block != nullptr) pos = (pos + 1) & (capacity_ - 1);
  entries_[pos] = {block, hash, len};
  ++count_;
  return block + kCount;
}

void TextDictionary::release(char* text, std::uint32_t len) {
  char* block = text - kCount;
  const std::uint32_t rows = rowsOf(block);
  assert(rows > 0);
  setRows(block, rows - 1);
  if (rows != 1) return;
  // The hash must be taken before the block is freed. After close() there is no table to probe.
  if (open_) erase(block, hashOf(text, len));
  heap_.free(block, len + kCount);
}

void TextDictionary::erase(const char* block, std::uint32_t hash) {
  const std::uint32_t mask = capacity_ - 1;
  std::uint32_t pos = home(hash);
  while (entries_[pos].block != block) {
    if (entries_[pos].block == nullptr) {
      assert(!"a copy the dictionary does not hold");
      return;
    }
    pos = (pos + 1) & mask;
  }
  --count_;
  // Backward shift: later entries of the run move into the hole when their
  // home allows, so no tombstones are needed.
  std::uint32_t hole = pos;
  for (std::uint32_t next = (pos + 1) & mask; entries_[next].block != nullptr;
       next = (next + 1) & mask) {
    const std::uint32_t h = home(entries_[next].hash);
    // The second form handles a run that wraps: with capacity 16, hole 14 and next 1, home 15
    // stays put, while home 13 moves into the hole.
    const bool homeBetween = hole <= next ? (h > hole && h <= next) : (h > hole || h <= next);
    if (!homeBetween) {
      entries_[hole] = entries_[next];
      hole = next;
    }
  }
  entries_[hole].block = nullptr;
}

void TextDictionary::close() {
  // Must precede the reset, since bytes() is computed from capacity_.
  budget_.freeArray(entries_, bytes());
  entries_ = nullptr;
  capacity_ = 0;
  count_ = 0;
  open_ = false;
}

bool TextDictionary::grow() {
  const std::uint32_t fresh = capacity_ == 0 ? 16 : capacity_ * 2;
  Entry* table = static_cast<Entry*>(budget_.allocArray(std::size_t(fresh) * sizeof(Entry)));
  if (table == nullptr) return false;
  for (std::uint32_t i = 0; i < capacity_; ++i) {
    const Entry& e = entries_[i];
    if (e.block == nullptr) continue;
    // The stored hash suffices to place an entry again, without reading its text.
    std::uint32_t pos = e.hash & (fresh - 1);
    while (table[pos].block != nullptr) pos = (pos + 1) & (fresh - 1);
    table[pos] = e;
  }
  budget_.freeArray(entries_, bytes());
  entries_ = table;
  capacity_ = fresh;
  return true;
}

}  // namespace mdb
