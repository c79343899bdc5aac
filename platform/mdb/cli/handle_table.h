// Int handles for sessions and statements: slot number in the low 16 bits,
// a 15-bit generation above, so a freed handle stops working when its slot
// is reused (until the generation wraps after 32768 reuses of one slot).
// Objects stay in their slots and are reused, never freed while the process
// runs, so a stale handle never reaches freed memory. find() is lock-free
// and any thread may call it; take/publish/retire are done by the thread
// owning the object, the global free list has a mutex.
#ifndef QVMDB_PLATFORM_MDB_CLI_HANDLE_TABLE_H_
#define QVMDB_PLATFORM_MDB_CLI_HANDLE_TABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/mdb_cli.h"
#include "platform/mdb/util/error.h"

namespace mdb {

template <class T>
class HandleTable {
 public:
  static constexpr unsigned kSlotBits = 16;
  static constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
  static constexpr std::uint32_t kGenMask = (1u << 15) - 1;

  HandleTable() {
    for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
  }
  ~HandleTable() {
    for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
  }
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  T* find(int handle) const {
    if (handle < 0) return nullptr;
    const std::uint32_t h = static_cast<std::uint32_t>(handle);
    const std::uint32_t idx = h & kSlotMask;
    const Slot* chunk = chunks_[idx >> kChunkBits].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    const Slot& s = chunk[idx & kChunkMask];
    if (s.tag.load(std::memory_order_acquire) != (((h >> kSlotBits) << 1) | 1u)) return nullptr;
    return s.obj.get();
  }

  // A free slot, from `local` when it has one; its object exists.
  std::uint32_t take(std::vector<std::uint32_t>* local) {
    std::uint32_t idx;
    if (local != nullptr && !local->empty()) {
      idx = local->back();
      local->pop_back();
    } else {
      std::lock_guard<std::mutex> lk(mutex_);
      if (!free_.empty()) {
        idx = free_.back();
        free_.pop_back();
      } else {
        if (next_ > kSlotMask) fail(kMdbInternal, "out of handles");
        idx = next_;
        Slot* chunk = chunks_[idx >> kChunkBits].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
          chunk = new Slot[kChunkSize];
          chunks_[idx >> kChunkBits].store(chunk, std::memory_order_release);
        }
        ++next_;
      }
    }
    Slot& s = slot(idx);
    if (!s.obj) {
      try {
        s.obj = std::make_unique<T>();
      } catch (...) {
        giveBack(idx);
        throw;
      }
    }
    return idx;
  }

  T& object(std::uint32_t idx) { return *slot(idx).obj; }

  // Makes the slot's current generation valid and returns its handle.
  int publish(std::uint32_t idx) {
    Slot& s = slot(idx);
    const std::uint32_t gen = s.tag.load(std::memory_order_relaxed) >> 1;
    s.tag.store((gen << 1) | 1u, std::memory_order_release);
    return static_cast<int>((gen << kSlotBits) | idx);
  }
  // Invalidates the slot's handle.
  void retire(std::uint32_t idx) {
    Slot& s = slot(idx);
    const std::uint32_t gen = s.tag.load(std::memory_order_relaxed) >> 1;
    s.tag.store(((gen + 1) & kGenMask) << 1, std::memory_order_release);
  }
  void giveBack(std::uint32_t idx) {
    std::lock_guard<std::mutex> lk(mutex_);
    free_.push_back(idx);
  }

 private:
  static constexpr unsigned kChunkBits = 10;
  static constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
  static constexpr std::uint32_t kChunkMask = kChunkSize - 1;
  static constexpr std::uint32_t kChunks = (kSlotMask + 1) / kChunkSize;
  // A line of its own: a slot's tag is written at every publish and retire
  // (each statement of a query) and read at every call, so slots of
  // different sessions must not share a line.
  struct alignas(128) Slot {
    std::atomic<std::uint32_t> tag{0};  // generation << 1 | live
    std::unique_ptr<T> obj;
  };
  Slot& slot(std::uint32_t idx) {
    return chunks_[idx >> kChunkBits].load(std::memory_order_acquire)[idx & kChunkMask];
  }

  std::atomic<Slot*> chunks_[kChunks];
  std::mutex mutex_;
  std::vector<std::uint32_t> free_;
  std::uint32_t next_ = 0;
};

}  // namespace mdb

#endif
