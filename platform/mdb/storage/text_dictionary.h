// The texts of one column that repeat, stored once: rows with equal texts
// of 12 to kLongestShared bytes point at one copy in the table's TextHeap,
// which counts its rows in the 4 bytes before the text. Values of a
// category (codes, states, places) are that short; a longer text keeps a
// copy of its own, so that what a table of long texts holds, and its size
// limit, follow the rows it stores. A column takes new values in until it
// holds kMostDistinct of them; then it drops its look-up table and shares no
// new value (the copies it made live on, counted, until their last row
// goes), so a column of mostly distinct texts pays one test per insert and
// holds nothing for it. Readers see a pointer to the bytes, as for any copy.
// Called only under the database's exclusive hold.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_TEXT_DICTIONARY_H_
#define QVMDB_PLATFORM_MDB_STORAGE_TEXT_DICTIONARY_H_

#include <cstddef>
#include <cstdint>

#include "platform/mdb/storage/memory_budget.h"
#include "platform/mdb/storage/text_heap.h"

namespace mdb {

class TextDictionary {
 public:
  static constexpr std::uint32_t kMostDistinct = 1024;
  static constexpr std::uint32_t kLongestShared = 64;

  TextDictionary(TextHeap& heap, MemoryBudget& budget) : heap_(heap), budget_(budget) {}
  ~TextDictionary();  // the copies go with the heap's pages
  TextDictionary(const TextDictionary&) = delete;
  TextDictionary& operator=(const TextDictionary&) = delete;

  // The shared copy of this text, with one row more; nullptr when the text
  // is too long to share, the column no longer shares new values or memory
  // ran short (the caller then makes a copy of its own).
  char* acquire(const char* s, std::uint32_t len);
  // One row fewer for a copy acquire() gave; the last frees it.
  void release(char* text, std::uint32_t len);

  std::size_t bytes() const { return std::size_t(capacity_) * sizeof(Entry); }
  bool open() const { return open_; }

 private:
  static constexpr std::uint32_t kCount = 4;  // the row count before the text
  struct Entry {
    char* block;  // nullptr: empty
    std::uint32_t hash;
    std::uint32_t len;
  };
  std::uint32_t home(std::uint32_t hash) const { return hash & (capacity_ - 1); }
  bool grow();
  void close();
  void erase(const char* block, std::uint32_t hash);

  TextHeap& heap_;
  MemoryBudget& budget_;
  Entry* entries_ = nullptr;
  std::uint32_t capacity_ = 0;  // a power of two, or 0
  std::uint32_t count_ = 0;
  bool open_ = true;
};

}  // namespace mdb

#endif
