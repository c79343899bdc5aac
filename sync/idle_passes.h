// IdlePasses: a worker's count of the passes of its loop that found nothing
// to do, and the wait that a caller uses to know that the worker has handled
// what reached it before.
//
// Threads: pass() by the worker thread alone; value() and waitTwoPast() by
// any thread.
#ifndef QVMDB_SYNC_IDLE_PASSES_H_
#define QVMDB_SYNC_IDLE_PASSES_H_

#include <atomic>
#include <chrono>
#include <thread>

#include "host/qv_base.h"

class IdlePasses {
 public:
  void pass() { m_count.fetch_add(1); }
  int32 value() const { return m_count.load(); }
  // True once the count has advanced by two past its value at the call: the
  // second of those passes began after the call, so whatever reached the
  // worker before it has been handled. False when `ms` ran out first (the
  // worker does not run, or is stuck).
  bool waitTwoPast(int ms) const {
    const int32 start = m_count.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (m_count.load() - start < 2) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::atomic<int32> m_count{0};
};

#endif  // QVMDB_SYNC_IDLE_PASSES_H_
