#include "platform/mdb/txn/db_lock.h"

#include <cassert>
#include <chrono>

#include "host/mdb_cli.h"

namespace mdb {

template <class Pred>
bool DbLock::waitFor(std::unique_lock<std::mutex>& lk, int timeoutMs, Pred pred) {
  if (timeoutMs < 0) {
    changed_.wait(lk, pred);
    return true;
  }
  return changed_.wait_for(lk, std::chrono::milliseconds(timeoutMs), pred);
}

int DbLock::lockShared(int timeoutMs) {
  std::uint64_t w = word();
  for (;;) {
    if ((w & ~kReaders) == 0) {
      if (word_.compare_exchange_weak(w, w + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return kMdbOk;
      }
      continue;
    }
    // A writer is inside or waits: wait under the mutex, where every change
    // that may let readers in is announced.
    std::unique_lock<std::mutex> lk(mutex_);
    if (!waitFor(lk, timeoutMs, [&] { return (word() & ~kReaders) == 0; })) {
      return kMdbLockTimeout;
    }
    w = word();
  }
}

int DbLock::lockExclusive(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  word_.fetch_add(kWaiting, std::memory_order_relaxed);
  for (;;) {
    const bool got = waitFor(lk, timeoutMs, [&] {
      return (word() & (kReaders | kWriter)) == 0 && !upgrading_;
    });
    if (!got) {
      word_.fetch_sub(kWaiting, std::memory_order_relaxed);
      lk.unlock();
      changed_.notify_all();  // readers held back by this writer may go on
      return kMdbLockTimeout;
    }
    std::uint64_t w = word();
    if ((w & (kReaders | kWriter)) == 0 &&
        word_.compare_exchange_strong(w, w - kWaiting + kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return kMdbOk;
    }
  }
}

int DbLock::upgrade(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  assert((word() & kReaders) > 0 && (word() & kWriter) == 0);
  if (upgrading_) return kMdbLockTimeout;  // the other upgrader waits for us
  upgrading_ = true;
  word_.fetch_add(kWaiting, std::memory_order_relaxed);
  for (;;) {
    const bool got = waitFor(lk, timeoutMs, [&] {
      const std::uint64_t w = word();
      return (w & kReaders) == 1 && (w & kWriter) == 0;
    });
    if (!got) {
      word_.fetch_sub(kWaiting, std::memory_order_relaxed);
      upgrading_ = false;
      lk.unlock();
      changed_.notify_all();
      return kMdbLockTimeout;
    }
    std::uint64_t w = word();
    if ((w & kReaders) == 1 && (w & kWriter) == 0 &&
        word_.compare_exchange_strong(w, w - 1 - kWaiting + kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      upgrading_ = false;
      return kMdbOk;
    }
  }
}

void DbLock::unlockShared() {
  const std::uint64_t before = word_.fetch_sub(1, std::memory_order_release);
  assert((before & kReaders) > 0);
  if (before >= kWaiting) {
    // A writer or upgrader waits for the readers to leave: tell it under the
    // mutex so that the news cannot fall between its check and its wait.
    std::lock_guard<std::mutex> lk(mutex_);
    changed_.notify_all();
  }
}

void DbLock::unlockExclusive() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    assert((word() & kWriter) != 0);
    word_.fetch_sub(kWriter, std::memory_order_release);
  }
  changed_.notify_all();
}

}  // namespace mdb
