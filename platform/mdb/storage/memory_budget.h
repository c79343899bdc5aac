// Every byte a database takes for rows, texts and indexes comes from its
// MemoryBudget, which enforces the database's size limit on the bytes in
// use. Pages are carved from blocks (the first of the initial size, the next
// ones of the growth step) and recycled per size; large arrays come straight
// from the system. A request that would pass the limit returns nullptr and
// changes nothing. Only the session holding the database exclusively
// (or the opener/closer) calls it, so it has no lock of its own.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_MEMORY_BUDGET_H_
#define QVMDB_PLATFORM_MDB_STORAGE_MEMORY_BUDGET_H_

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mdb {

class MemoryBudget {
 public:
  MemoryBudget(std::size_t initSize, std::size_t extendStep, std::size_t sizeLimit);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // `bytes` is rounded up to 16; pages are 16-byte aligned.
  void* allocPage(std::size_t bytes);
  void freePage(void* page, std::size_t bytes);

  // Zero-filled arrays of any size.
  void* allocArray(std::size_t bytes);
  void freeArray(void* array, std::size_t bytes);

  std::size_t held() const { return held_; }  // from the system
  std::size_t used() const { return used_; }  // handed out, what the limit bounds

  // While an override is active the limit is not applied: rolling back a
  // transaction must not fail, and it ends near where the transaction began.
  class LimitOverride {
   public:
    explicit LimitOverride(MemoryBudget& b) : b_(b), saved_(b.enforce_) { b.enforce_ = false; }
    ~LimitOverride() { b_.enforce_ = saved_; }
    LimitOverride(const LimitOverride&) = delete;
    LimitOverride& operator=(const LimitOverride&) = delete;

   private:
    MemoryBudget& b_;
    bool saved_;
  };
  std::size_t limit() const { return limit_; }

 private:
  bool fits(std::size_t more) const { return !enforce_ || limit_ == 0 || used_ + more <= limit_; }
  bool addBlock(std::size_t minBytes);

  std::size_t extendStep_;
  std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t used_ = 0;
  bool enforce_ = true;
  std::vector<std::pair<void*, std::size_t>> blocks_;
  char* bump_ = nullptr;
  std::size_t bumpLeft_ = 0;
  std::unordered_map<std::size_t, void*> freePages_;  // size -> intrusive list
};

}  // namespace mdb

#endif
