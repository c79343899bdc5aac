// The database hold: many sessions share it to read, one holds it alone to
// write. Waiting writers keep new readers out so they cannot starve. A
// holder of the shared hold may upgrade; when a second holder asks to
// upgrade while one already waits, the two could only wait for each other,
// so the second fails at once. Every wait is bounded by the caller's time-out
// (ms, -1 for none). Any thread; a session never takes it twice.
//
// Readers come and go on one atomic word; the mutex serves waiting only, so
// that many reading sessions do not queue on it for every statement.
#ifndef QVMDB_PLATFORM_MDB_TXN_DB_LOCK_H_
#define QVMDB_PLATFORM_MDB_TXN_DB_LOCK_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/thread_annotations.h"

namespace mdb {

class CAPABILITY("mutex") DbLock {
 public:
  // 0 or kMdbLockTimeout.
  int lockShared(int timeoutMs) TRY_ACQUIRE_SHARED(0);
  int lockExclusive(int timeoutMs) TRY_ACQUIRE(0);
  // The caller holds the shared hold and keeps it if this fails.
  int upgrade(int timeoutMs) REQUIRES_SHARED(this);
  void unlockShared() RELEASE_SHARED();
  void unlockExclusive() RELEASE();

 private:
  // The word: readers inside, plus kWriter while a writer is inside, plus
  // kWaiting for every writer (or upgrader) that waits.
  static constexpr std::uint64_t kReaders = (std::uint64_t(1) << 31) - 1;
  static constexpr std::uint64_t kWriter = std::uint64_t(1) << 31;
  static constexpr std::uint64_t kWaiting = std::uint64_t(1) << 32;

  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lk, int timeoutMs, Pred pred);
  std::uint64_t word() const { return word_.load(std::memory_order_relaxed); }

  std::atomic<std::uint64_t> word_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool upgrading_ = false;  // guarded by mutex_
};

}  // namespace mdb

#endif
