// Bounded waits for tests whose workers run on threads of their own: a
// fault fails the wait instead of hanging the test.
#ifndef QVMDB_TESTS_SUPPORT_EVENTUALLY_H_
#define QVMDB_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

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

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_EVENTUALLY_H_
