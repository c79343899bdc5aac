/*
 * Keeps one table's rows in step with its null bits, text copies and column indexes. An insert
 * reserves all the memory it needs before it takes a slot, so a refusal leaves no half-made row.
 * Removal has two stages: unlink() hides a row but keeps its bytes, then either relink() brings it
 * back or drop() frees its texts and slot. Index changes follow the same idea: setIndexes() hands
 * the replaced indexes to the caller, and restoreIndexes() puts them back. Column names are found
 * through a small hash table that ignores ASCII case.
 */
#include "platform/mdb/storage/table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace mdb {

// Folds A to Z before mixing each byte, so "Id" and "ID" hash alike. It must fold exactly as
// foldName() and foldedEqual() do, or look-ups would start at the wrong place. Bytes outside A to
// Z are hashed unchanged.
std::uint32_t foldedHash(const char* s, std::size_t len) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    h = (h ^ c) * 16777619u;
  }
  return h;
}

// Only the first argument is folded; lower must have been through foldName() already, since an
// upper-case letter in it can never match.
bool foldedEqual(const char* a, std::size_t alen, const std::string& lower) {
  if (alen != lower.size()) return false;
  for (std::size_t i = 0; i < alen; ++i) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (c != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

std::string foldName(const char* s, std::size_t len) {
  std::string out(s, len);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Only offsets are assigned; the columns keep their declared order. For Int32, Text, Double the
// double gets 0, the text 8 and the int32 20, giving a 24-byte record.
std::uint32_t Table::layout(std::vector<Column>& columns) {
  // Doubles first, at 8-byte boundaries of the 8-byte-aligned record; text
  // references (12 bytes) keep the int32 fields after them 4-aligned.
  std::uint32_t off = 0;
  for (Column& c : columns) {
    if (c.type == ColType::Double) {
      c.offset = off;
      off += 8;
    }
  }
  for (Column& c : columns) {
    if (c.type == ColType::Text) {
      c.offset = off;
      off += kTextRefSize;
    }
  }
  for (Column& c : columns) {
    if (c.type == ColType::Int32) {
      c.offset = off;
      off += 4;
    }
  }
  if (off < 4) off = 4;  // a free slot keeps its free-list link here
  // Rounding up to a multiple of 8 keeps the doubles of the following record aligned too: 20 bytes
  // become 24.
  return (off + 7) & ~std::uint32_t(7);
}

// layout() writes the offsets into the columns_ member while rows_ is being initialised, so
// columns_ has to be initialised before rows_.
Table::Table(std::uint64_t id, std::string name, std::vector<Column> columns, MemoryBudget& budget,
             std::size_t hashReserveBytes)
    : id_(id),
      name_(std::move(name)),
      columns_(std::move(columns)),
      budget_(budget),
      hashReserveBytes_(hashReserveBytes),
      rows_(layout(columns_), budget),
      nulls_(columns_.size()),
      texts_(budget),
      indexes_(columns_.size()) {
  // A power of two lets a mask replace the modulo, and at least twice the column count keeps the
  // table no more than half full: 5 columns give 16 places. findColumn() relies on the empty
  // places to stop.
  std::size_t cap = 8;
  while (cap < columns_.size() * 2) cap *= 2;
  nameSlots_.assign(cap, -1);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    columns_[i].lower = foldName(columns_[i].name.data(), columns_[i].name.size());
    std::size_t pos = foldedHash(columns_[i].name.data(), columns_[i].name.size()) & (cap - 1);
    while (nameSlots_[pos] >= 0) pos = (pos + 1) & (cap - 1);
    nameSlots_[pos] = static_cast<std::int16_t>(i);
    if (columns_[i].type == ColType::Text) textColumns_.push_back(static_cast<int>(i));
  }
  // dictionaries_[k] belongs to the column textColumns_[k]; insert() and freeTexts() both depend
  // on this pairing.
  for (std::size_t k = 0; k < textColumns_.size(); ++k) {
    dictionaries_.push_back(std::make_unique<TextDictionary>(texts_, budget));
  }
  heapScratch_.resize(columns_.size());
  sharedScratch_.resize(columns_.size());
}

Table::~Table() = default;

// Probes linearly from the name's hash until a match or an empty place, which means -1. If two
// columns fold to the same name, the earlier one is found.
int Table::findColumn(const char* name, std::size_t len) const {
  const std::size_t mask = nameSlots_.size() - 1;
  std::size_t pos = foldedHash(name, len) & mask;
  for (;;) {
    const int i = nameSlots_[pos];
    if (i < 0) return -1;
    if (foldedEqual(name, len, columns_[std::size_t(i)].lower)) return i;
    pos = (pos + 1) & mask;
  }
}

// Order counts as well as type and name: the same columns in another order do not match.
bool Table::sameColumns(const FieldDescriptor* fields, int count) const {
  if (count != columnCount()) return false;
  for (int i = 0; i < count; ++i) {
    const Column& c = columns_[std::size_t(i)];
    const int type = c.type == ColType::Int32    ? kMdbInt32
                     : c.type == ColType::Double ? kMdbDouble
                                                 : kMdbText;
    if (fields[i].type != type) return false;
    if (fields[i].name == nullptr ||
        !foldedEqual(fields[i].name, std::strlen(fields[i].name), c.lower)) {
      return false;
    }
  }
  return true;
}

// anyNull must be true if any cell is null, because only then is null-bit space reserved and are
// null cells kept out of the indexes. On kMdbLimitReached no slot has been taken and *slotOut is
// untouched.
int Table::insert(const CellInput* cells, std::uint32_t* slotOut, bool anyNull) {
  // A hash entry's home is a cache miss for nearly every new key; start it
  // now so it overlaps with copying the row. Texts are left out: hashing
  // them twice could cost more than the miss.
  for (int c : indexedColumns_) {
    const HashIndex* h = indexes_[std::size_t(c)].hash.get();
    if (h == nullptr || (anyNull && cells[c].null)) continue;
    ColumnKey key;
    const ColType type = columns_[std::size_t(c)].type;
    if (type == ColType::Int32) {
      key.i = cells[c].i;
    } else if (type == ColType::Double) {
      // Only the probe key is canonical, so -0.0 prefetches the same place as 0.0; the row itself
      // stores the double as given.
      key.d = canonicalDouble(cells[c].d);
    } else {
      continue;
    }
    h->prefetch(key);
  }
  if (rows_.reserve() != kMdbOk) return kMdbLimitReached;
  if (anyNull) {
    try {
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        // Comes after rows_.reserve(), which may add a page: capacity() then covers the slot that
        // take() will return.
        if (cells[c].null) nulls_.reserve(static_cast<int>(c), rows_.capacity());
      }
    } catch (const std::bad_alloc&) {
      return kMdbLimitReached;
    }
  }
  std::size_t taken = 0;
  // Gives back what this call obtained. taken counts the text columns whose scratch entries are
  // already set for this row, so entries left by an earlier insert are not touched.
  auto undoTexts = [&] {
    for (std::size_t k = 0; k < taken; ++k) {
      const int c = textColumns_[k];
      char* copy = heapScratch_[std::size_t(c)];
      if (sharedScratch_[std::size_t(c)] != 0) {
        dictionaries_[k]->release(copy, cells[c].len);
      } else {
        texts_.free(copy, cells[c].len);
      }
    }
  };
  for (std::size_t k = 0; k < textColumns_.size(); ++k) {
    const int c = textColumns_[k];
    char* copy = nullptr;
    bool shared = false;
    if (cells[c].len > kInlineText) {
      copy = dictionaries_[k]->acquire(cells[c].s, cells[c].len);
      shared = copy != nullptr;
      // A null from the dictionary is not yet a failure; the text then gets a private copy, and
      // only a failed alloc() ends the insert.
      if (!shared) copy = texts_.alloc(cells[c].len);
      if (copy == nullptr) {
        undoTexts();
        return kMdbLimitReached;
      }
      if (!shared) std::memcpy(copy, cells[c].s, cells[c].len);
    }
    heapScratch_[std::size_t(c)] = copy;
    sharedScratch_[std::size_t(c)] = shared ? 1 : 0;
    ++taken;
  }
  for (int c : indexedColumns_) {
    IndexSet& set = indexes_[std::size_t(c)];
    if ((set.hash && set.hash->reserve(1) != kMdbOk) ||
        (set.ordered && set.ordered->reserve() != kMdbOk)) {
      undoTexts();
      return kMdbLimitReached;
    }
  }
  // The slot is taken only now, after the last step that can return an error.
  const std::uint32_t slot = rows_.take();
  std::uint8_t* rec = rows_.row(slot);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const Column& col = columns_[c];
    switch (col.type) {
      case ColType::Int32: std::memcpy(rec + col.offset, &cells[c].i, 4); break;
      case ColType::Double: std::memcpy(rec + col.offset, &cells[c].d, 8); break;
      case ColType::Text:
        writeTextRef(rec + col.offset, cells[c].s, cells[c].len, heapScratch_[c]);
        // The mark tells freeTexts() later whether to release the text to the dictionary or free a
        // private copy.
        if (sharedScratch_[c] != 0) markShared(rec + col.offset);
        break;
    }
  }
  // A reused slot may carry the bits of the row it held before.
  if (anyNull || nulls_.any()) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (cells[c].null) {
        nulls_.set(static_cast<int>(c), slot);
      } else {
        nulls_.clear(static_cast<int>(c), slot);
      }
    }
  }
  rows_.setLive(slot, true);
  // Indexes receive just the slot and read the value from the row, so the record must be complete
  // before this loop.
  for (int c : indexedColumns_) {
    if (anyNull && cells[c].null) continue;
    IndexSet& set = indexes_[std::size_t(c)];
    if (set.hash) set.hash->insert(slot);
    if (set.ordered) set.ordered->insert(slot);
  }
  *slotOut = slot;
  return kMdbOk;
}

// Index entries are located through the row's value, so the row must still hold what was indexed.
// Its bytes, texts and null bits stay behind for relink().
void Table::unlink(std::uint32_t slot) {
  assert(rows_.live(slot));
  for (int c : indexedColumns_) {
    if (isNull(c, slot)) continue;
    IndexSet& set = indexes_[std::size_t(c)];
    if (set.hash) set.hash->erase(slot);
    if (set.ordered) set.ordered->erase(slot);
  }
  rows_.setLive(slot, false);
}

// Valid only between unlink() and drop(), while the row's bytes and texts still exist.
void Table::relink(std::uint32_t slot) {
  assert(!rows_.live(slot));
  // A roll-back cannot report failure here, so the limit is overridden until return and the
  // reserve() results below are not checked.
  MemoryBudget::LimitOverride unlimited(budget_);
  rows_.setLive(slot, true);
  for (int c : indexedColumns_) {
    if (isNull(c, slot)) continue;
    IndexSet& set = indexes_[std::size_t(c)];
    if (set.hash) {
      set.hash->reserve(1);
      set.hash->insert(slot);
    }
    if (set.ordered) {
      set.ordered->reserve();
      set.ordered->insert(slot);
    }
  }
}

// The references are not cleared, so this must run just once for a row. A null heap pointer means
// there is no separate copy to give back.
void Table::freeTexts(std::uint32_t slot) {
  const std::uint8_t* rec = rows_.row(slot);
  for (std::size_t k = 0; k < textColumns_.size(); ++k) {
    const std::uint8_t* ref = rec + columns_[std::size_t(textColumns_[k])].offset;
    char* heap = heapPointerOf(ref);
    if (heap == nullptr) continue;
    if (isShared(ref)) {
      dictionaries_[k]->release(heap, readTextRef(ref).len);
    } else {
      texts_.free(heap, readTextRef(ref).len);
    }
  }
}

// Texts go before the slot: the free-list link lives in the record and could overwrite a reference
// at offset 0.
void Table::drop(std::uint32_t slot) {
  assert(!rows_.live(slot));
  freeTexts(slot);
  rows_.release(slot);
}

int Table::indexFlags(int col) const {
  const IndexSet& set = indexes_[std::size_t(col)];
  return (set.hash ? kMdbHashIndex : 0) | (set.ordered ? kMdbOrderedIndex : 0);
}

int Table::buildHash(int col, std::unique_ptr<HashIndex>& out) {
  auto index = std::make_unique<HashIndex>(reader(col), budget_);
  // The live count includes rows with nulls, so it is an upper bound and the inserts below need no
  // reserve() of their own.
  std::size_t want = rows_.liveCount();
  // A larger hint wins over the live count: 1,000,000 bytes give 125,000, then 500,000, then
  // 100,000 entries.
  const std::size_t hinted = hashReserveBytes_ / 8 * 4 / 5;
  if (hinted > want) want = hinted;
  if (index->reserve(want) != kMdbOk) return kMdbLimitReached;
  rows_.forEachLive([&](std::uint32_t slot) {
    if (!isNull(col, slot)) index->insert(slot);
    return true;
  });
  out = std::move(index);
  return kMdbOk;
}

int Table::buildOrdered(int col, std::unique_ptr<OrderedIndex>& out) {
  auto index = std::make_unique<OrderedIndex>(reader(col), budget_);
  std::vector<std::uint32_t> slots;
  slots.reserve(rows_.liveCount());
  rows_.forEachLive([&](std::uint32_t slot) {
    if (!isNull(col, slot)) slots.push_back(slot);
    return true;
  });
  // Inserting in key order takes the tree's append path: full leaves.
  const ColumnReader r = reader(col);
  // Slots arrive in ascending order and a stable sort keeps that for equal values, matching the
  // tree's tie-break by slot. With values 7, 2, 7 in slots 3, 5, 9 the order is 5, 3, 9.
  // compareDouble() also gives NaN a fixed place, which a plain less-than would not.
  std::stable_sort(slots.begin(), slots.end(), [&](std::uint32_t a, std::uint32_t b) {
    switch (r.type) {
      case ColType::Int32: return r.int32(a) < r.int32(b);
      case ColType::Double: return compareDouble(r.dbl(a), r.dbl(b)) < 0;
      case ColType::Text: return compareText(r.text(a), r.text(b)) < 0;
    }
    return false;
  });
  for (std::uint32_t slot : slots) {
    // On failure the partly built tree is destroyed with index, and out keeps its old value.
    if (index->reserve() != kMdbOk) return kMdbLimitReached;
    index->insert(slot);
  }
  out = std::move(index);
  return kMdbOk;
}

// Builds only the kinds that are wanted and absent, in fresh, so a failed build leaves the current
// indexes as they were.
int Table::setIndexes(int col, int flags, IndexSet& previous) {
  IndexSet& set = indexes_[std::size_t(col)];
  IndexSet fresh;
  const bool wantHash = (flags & kMdbHashIndex) != 0;
  const bool wantOrdered = (flags & kMdbOrderedIndex) != 0;
  if (wantHash && !set.hash && buildHash(col, fresh.hash) != kMdbOk) return kMdbLimitReached;
  if (wantOrdered && !set.ordered && buildOrdered(col, fresh.ordered) != kMdbOk) {
    return kMdbLimitReached;
  }
  // From here nothing can fail.
  if (wantHash && !fresh.hash) fresh.hash = std::move(set.hash);
  if (wantOrdered && !fresh.ordered) fresh.ordered = std::move(set.ordered);
  // Kept indexes have already moved to fresh, so previous receives only the dropped ones. Going
  // from hash to ordered, it holds the hash index.
  previous = std::move(set);
  set = std::move(fresh);
  indexedColumns_.erase(std::remove(indexedColumns_.begin(), indexedColumns_.end(), col),
                        indexedColumns_.end());
  if (set.hash || set.ordered) indexedColumns_.push_back(col);
  return kMdbOk;
}

// Expects the flags from before setIndexes() and the set it handed out. A dropped index misses row
// changes made meanwhile, so those must be undone before it returns.
void Table::restoreIndexes(int col, int oldFlags, IndexSet&& dropped) {
  IndexSet& set = indexes_[std::size_t(col)];
  // Indexes kept through setIndexes are still in place; those it built go,
  // those it dropped come back.
  if ((oldFlags & kMdbHashIndex) == 0) {
    set.hash.reset();
  } else if (!set.hash) {
    set.hash = std::move(dropped.hash);
  }
  if ((oldFlags & kMdbOrderedIndex) == 0) {
    set.ordered.reset();
  } else if (!set.ordered) {
    set.ordered = std::move(dropped.ordered);
  }
  assert(indexFlags(col) == oldFlags);
  // Removing the column before adding it again keeps it listed once at most, so insert() and
  // unlink() do not touch its indexes twice.
  indexedColumns_.erase(std::remove(indexedColumns_.begin(), indexedColumns_.end(), col),
                        indexedColumns_.end());
  if (set.hash || set.ordered) indexedColumns_.push_back(col);
}

// Sums rows, texts, null bits, dictionaries and indexes; names, column descriptions and scratch
// vectors are not counted.
std::size_t Table::memoryBytes() const {
  std::size_t n = rows_.bytes() + texts_.bytes() + nulls_.bytes();
  for (const std::unique_ptr<TextDictionary>& d : dictionaries_) n += d->bytes();
  for (const IndexSet& s : indexes_) {
    if (s.hash) n += s.hash->bytes();
    if (s.ordered) n += s.ordered->bytes();
  }
  return n;
}

}  // namespace mdb
