// The texts of one column that repeat, stored once: rows with equal texts
// of 12 to kLongestShared bytes point at one copy in the table's TextHeap,
// which counts its rows. Values of a category (codes, states, places) are
// that short; a longer text keeps a copy of its own, so that what a table of
// long texts holds, and its size limit, follow the rows it stores. A column
// takes new values in until it holds kMostDistinct of them; after
// that a new value gets a copy of its own and the column no longer looks,
// so a column of mostly distinct texts pays one test per insert. Readers see
// a pointer to the bytes, as for any copy. Called only under the database's
// exclusive hold.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_TEXT_DICTIONARY_H_
#define QVMDB_PLATFORM_MDB_STORAGE_TEXT_DICTIONARY_H_

#include <cstddef>
#include <cstdint>

#include "platform/mdb/storage/memory_budget.h"
#include "platform/mdb/storage/text_heap.h"

namespace mdb {

class TextDictionary {
 public:
  static constexpr std::uint32_t kMostDistinct = 4096;
  static constexpr std::uint32_t kLongestShared = 64;

  TextDictionary(TextHeap& heap, MemoryBudget& budget) : heap_(heap), budget_(budget) {}
  ~TextDictionary();  // the copies go with the heap's pages
  TextDictionary(const TextDictionary&) = delete;
  TextDictionary& operator=(const TextDictionary&) = delete;

  // The shared copy of this text, with one row more; nullptr when the text
  // is too long to share, the column no longer shares new values or memory
  // ran short (the caller then makes a
  // copy of its own).
  char* acquire(const char* s, std::uint32_t len);
  // One row fewer for a copy acquire() gave; the last frees it.
  void release(const char* copy, std::uint32_t len);

  std::size_t bytes() const { return std::size_t(capacity_) * sizeof(Entry); }
  std::uint32_t size() const { return count_; }

 private:
  struct Entry {
    char* copy;  // nullptr: empty
    std::uint32_t hash;
    std::uint32_t len;
    std::uint32_t rows;
  };
  std::uint32_t home(std::uint32_t hash) const { return hash & (capacity_ - 1); }
  bool grow();

  TextHeap& heap_;
  MemoryBudget& budget_;
  Entry* entries_ = nullptr;
  std::uint32_t capacity_ = 0;  // a power of two, or 0
  std::uint32_t count_ = 0;
  bool open_ = true;
};

}  // namespace mdb

#endif
