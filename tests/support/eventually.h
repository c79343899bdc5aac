// Bounded waits for tests whose workers run on threads of their own: a
// fault fails the wait instead of hanging the test.
#ifndef QVMDB_TESTS_SUPPORT_EVENTUALLY_H_
#define QVMDB_TESTS_SUPPORT_EVENTUALLY_H_

#include <atomic>
#include <chrono>
#include <thread>

#include "host/qv_base.h"

namespace qvtest {

// Waits, up to `ms`, until `done` holds; its last answer.
template <typename Predicate>
bool eventually(Predicate done, int ms = 8000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Waits, up to `ms`, until a worker's count of passes that found its queue
// empty has advanced by two past its value now. The second of those passes
// began after this call, so whatever reached the worker's queue before the
// call has been handled: a test may then check that something did not
// happen.
inline bool passedTwice(const std::atomic<int32>& idlePasses, int ms = 8000) {
  int32 start = idlePasses.load();
  return eventually([&] { return idlePasses.load() - start >= 2; }, ms);
}

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_EVENTUALLY_H_
