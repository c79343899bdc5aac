// The database hold: many sessions share it to read, one holds it alone to
// write. Waiting writers keep new readers out so they cannot starve. A
// holder of the shared hold may upgrade; when a second holder asks to
// upgrade while one already waits, the two could only wait for each other,
// so the second fails at once. Every wait is bounded by the caller's time-out
// (ms, -1 for none). Any thread; a session never takes it twice.
//
// A shared holder names itself by a number (the session's slot), and gives
// the same number back when it unlocks or upgrades: the number picks the
// reader slot that counts its hold. Slots sit on cache lines of their own, so
// sessions that read side by side write no shared word; a writer closes the
// gate and adds the slots up (see db_lock.cpp).
#ifndef QVMDB_PLATFORM_MDB_STORAGE_DB_LOCK_H_
#define QVMDB_PLATFORM_MDB_STORAGE_DB_LOCK_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "host/thread_annotations.h"

namespace mdb {

class CAPABILITY("mutex") DbLock {
 public:
  // 0 or kMdbLockTimeout.
  int lockShared(int timeoutMs, std::uint32_t reader) TRY_ACQUIRE_SHARED(0);
  int lockExclusive(int timeoutMs) TRY_ACQUIRE(0);
  // The caller holds the shared hold and keeps it if this fails.
  int upgrade(int timeoutMs, std::uint32_t reader) REQUIRES_SHARED(this);
  void unlockShared(std::uint32_t reader) RELEASE_SHARED();
  void unlockExclusive() RELEASE();

 private:
  // Readers beyond this many share slots: slower, still correct.
  static constexpr std::uint32_t kSlots = 64;
  // Two lines: some processors fetch lines in pairs.
  static constexpr std::size_t kLine = 128;
  // The gate: kWriter while a writer is inside, plus kWaiting for every
  // writer (or upgrader) that waits. Readers enter only while it is zero.
  static constexpr std::uint64_t kWriter = 1;
  static constexpr std::uint64_t kWaiting = 2;

  struct alignas(kLine) Slot {
    std::atomic<std::int64_t> holds{0};
  };

  template <class Pred>
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int timeoutMs,
               Pred pred);
  Slot& slotOf(std::uint32_t reader) { return slots_[reader % kSlots]; }
  std::int64_t sharedHolds() const;
  void leave(Slot& slot);
  // After a writer stopped waiting without entering.
  void gaveUp(std::unique_lock<std::mutex>& lk);

  Slot slots_[kSlots];
  alignas(kLine) std::atomic<std::uint64_t> gate_{0};
  // State below is protected by mutex_ (the gate is changed under it too).
  alignas(kLine) std::mutex mutex_;
  std::condition_variable readersCv_;  // the gate may have opened
  std::condition_variable writersCv_;  // readers left, or a writer did
  bool upgrading_ = false;
};

}  // namespace mdb

#endif
