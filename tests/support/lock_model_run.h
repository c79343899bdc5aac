// The driver of a lock held against a model over random interleavings, step
// by step: each step starts one call on an idle worker (SteppedThreads), and
// the lock's own model says whether the call must return at once or wait,
// and which waiting workers must go on afterwards. A lock's test derives
// from LockModelRun, keeps its model and its calls, and says which workers
// wait; the driver keeps the workers, the random choices, the trace of the
// last steps that a failure prints, and the checks that a call returned or
// still waits.
//
// Waiting is seen by a short look, so a wrong wait is caught at once and a
// wrong entry at the latest by a later step's look.
#ifndef QVMDB_TESTS_SUPPORT_LOCK_MODEL_RUN_H_
#define QVMDB_TESTS_SUPPORT_LOCK_MODEL_RUN_H_

#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/stepped_threads.h"

namespace qvtest {

// Runs 12 seeded runs of `Run` (a LockModelRun), on 3 or 5 workers, of 400
// steps each; stops at the first failing seed.
template <class Run>
void runLockModelSeeds() {
  for (unsigned seed = 1; seed <= 12 && !::testing::Test::HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Run run(seed % 2 == 0 ? 3 : 5, seed);
    run.run(400);
  }
}

// Lock is the lock under test, created here and owned by the run. Not
// thread-safe: only the test's thread calls it; the workers run the calls.
template <class Lock>
class LockModelRun {
 public:
  // Longer than any call that must return can take on a loaded machine.
  static constexpr std::chrono::seconds kMustReturn{10};

  LockModelRun(int threads, unsigned seed) : lock_(new Lock), threads_(threads), rng_(seed) {}
  // After a failure workers may wait in the lock for ever: they and the lock
  // are left to the end of the process.
  virtual ~LockModelRun() {
    if (::testing::Test::HasFailure()) {
      threads_.abandon();
    } else {
      delete lock_;
    }
  }
  LockModelRun(const LockModelRun&) = delete;
  LockModelRun& operator=(const LockModelRun&) = delete;

 protected:
  // True while worker t waits in a call that the model says must wait.
  virtual bool waiting(int t) const = 0;
  // The model's state for the trace; empty when the steps say enough.
  virtual std::string state() const { return {}; }
  // Starts one call on one idle worker and brings the model up to date.
  virtual void step() = 0;

  // Runs `steps` steps, each followed by the look at the waiting workers;
  // stops at the first broken promise.
  void runSteps(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      step();
      checkStillWaiting();
    }
  }

  int threads() const { return threads_.size(); }
  unsigned random() { return static_cast<unsigned>(rng_()); }

  // The workers not waiting; never empty, as no step leaves all waiting.
  std::vector<int> idle() const {
    std::vector<int> result;
    for (int t = 0; t < threads_.size(); ++t) {
      if (!waiting(t)) result.push_back(t);
    }
    return result;
  }
  int pick(const std::vector<int>& among) { return among[rng_() % among.size()]; }
  int anyIdle() { return pick(idle()); }

  void start(int t, std::function<int()> call) { threads_.start(t, std::move(call)); }

  // The result of worker t's call, which must come within kMustReturn;
  // -1000 (and a failure) when it does not.
  int mustReturn(int t, const char* what) {
    if (!threads_.waitDone(t, kMustReturn)) {
      ADD_FAILURE() << what << " on thread " << t << " should have returned\n" << trace();
      return -1000;
    }
    return threads_.result(t);
  }

  // Lets a call that must wait get as far as its wait.
  void quiet() {
    if (!threads_.waitQuiet(kMustReturn)) {
      ADD_FAILURE() << "a thread never came to rest\n" << trace();
    }
  }

  // Of the workers for which `candidate` holds, the first whose call
  // returns; the lock may let any one of them in, so all are watched. -1
  // (and a failure naming `what`) when none returns within kMustReturn.
  template <class Candidate>
  int firstToReturn(Candidate candidate, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kMustReturn;
    for (;;) {
      for (int t = 0; t < threads_.size(); ++t) {
        if (candidate(t) && threads_.done(t)) return t;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << what << "\n" << trace();
        return -1;
      }
      std::this_thread::yield();
    }
  }

  void note(const std::string& text) {
    log_.push_back(text);
    if (log_.size() > 60) log_.pop_front();
  }
  std::string trace() const {
    std::string text = "last steps:\n";
    for (const std::string& line : log_) text += line + "\n";
    return text + state();
  }

  Lock& lock() { return *lock_; }

 private:
  void checkStillWaiting() {
    for (int t = 0; t < threads_.size(); ++t) {
      if (waiting(t) && threads_.done(t)) {
        ADD_FAILURE() << "thread " << t << " returned " << threads_.result(t)
                      << " while it should wait\n"
                      << trace();
        return;
      }
    }
  }

  Lock* lock_;
  SteppedThreads threads_;
  std::mt19937 rng_;
  std::deque<std::string> log_;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_LOCK_MODEL_RUN_H_
