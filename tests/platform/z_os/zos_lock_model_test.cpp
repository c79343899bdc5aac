// CReadWriteLock held against a model, over random interleavings driven step
// by step: each step starts one operation on an idle thread, and the model
// says whether it must return or wait, and which waiting threads must go on
// afterwards. The model is the lock's promise written out plainly: one
// writer or many readers; a waiting writer holds back new readers but not a
// thread that already holds a read; a read may be given back by any thread;
// when a writer leaves, waiting writers go before waiting readers.
//
// A thread's reads are what it took less what it gave back itself; once a
// writer has been inside, no thread holds any (a writer enters only when
// every read has been given back, wherever it was taken).
//
// Waiting is seen by a short look, so a wrong wait is caught at once and a
// wrong entry at the latest by a later step's look.
#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/z_os.h"
#include "tests/support/stepped_threads.h"

// The model steps each thread through acquire and release calls one at a
// time, so holds are taken and given back in different functions on purpose:
// the lock analysis is for code that uses the lock, not for its tests.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using namespace std::chrono_literals;

constexpr auto kMustReturn = 10s;

enum class Waits { No, ForRead, ForWrite };

struct Model {
  explicit Model(int threads) : held(threads, 0), waits(threads, Waits::No) {}

  int reads = 0;
  int writer = -1;  // the thread inside, or -1
  std::vector<int> held;
  std::vector<Waits> waits;

  int waitingWriters() const {
    int n = 0;
    for (Waits w : waits) n += w == Waits::ForWrite;
    return n;
  }
  bool readGoes(int t) const { return writer < 0 && (waitingWriters() == 0 || held[t] > 0); }
  bool writeGoes() const { return writer < 0 && reads == 0; }
  void read(int t) {
    ++reads;
    ++held[t];
    waits[t] = Waits::No;
  }
  void enter(int t) {
    writer = t;
    waits[t] = Waits::No;
    for (int& count : held) count = 0;
  }
};

class LockModelRun {
 public:
  LockModelRun(int threads, unsigned seed)
      : lock_(new TULDA2::CReadWriteLock), threads_(threads), model_(threads), rng_(seed) {}
  ~LockModelRun() {
    if (::testing::Test::HasFailure()) {
      threads_.abandon();  // some may wait in the lock for ever
    } else {
      delete lock_;
    }
  }
  LockModelRun(const LockModelRun&) = delete;
  LockModelRun& operator=(const LockModelRun&) = delete;

  // Runs `steps` random steps; stops at the first broken promise.
  void run(int steps) {
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      runStep();
      checkStillWaiting();
    }
    // Leave everything released so the workers can be joined.
    while (!::testing::Test::HasFailure() && (model_.writer >= 0 || model_.reads > 0)) {
      if (model_.writer >= 0) {
        writeRelease(model_.writer);
      } else {
        readRelease(anyIdle());
      }
    }
    log_.clear();
  }

 private:
  void note(const std::string& text) {
    log_.push_back(text);
    if (log_.size() > 60) log_.pop_front();
  }
  std::string trace() const {
    std::string text = "last steps:\n";
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }

  std::vector<int> idle() const {
    std::vector<int> result;
    for (int t = 0; t < threads_.size(); ++t) {
      if (model_.waits[t] == Waits::No) result.push_back(t);
    }
    return result;
  }
  int anyIdle() {
    const std::vector<int> free = idle();
    return free[rng_() % free.size()];
  }

  void mustReturn(int t, const char* what) {
    if (!threads_.waitDone(t, kMustReturn)) {
      ADD_FAILURE() << what << " on thread " << t << " should have returned\n" << trace();
    }
  }

  // Lets a call that must wait get as far as its wait.
  void quiet() {
    if (!threads_.waitQuiet(kMustReturn)) {
      ADD_FAILURE() << "a thread never came to rest\n" << trace();
    }
  }

  void checkStillWaiting() {
    for (int t = 0; t < threads_.size(); ++t) {
      if (model_.waits[t] != Waits::No && threads_.done(t)) {
        ADD_FAILURE() << "thread " << t << " got in while it should wait\n" << trace();
        return;
      }
    }
  }

  void runStep() {
    const std::vector<int> free = idle();
    const int t = free[rng_() % free.size()];
    if (t == model_.writer) {
      writeRelease(t);
      return;
    }
    // Never leave every thread waiting: nobody would be left to release.
    const bool mayWait = free.size() > 1;
    const unsigned pick = rng_() % 10;
    if (pick < 4) {
      if (model_.readGoes(t) || mayWait) readAcquire(t);
    } else if (pick < 8) {
      if (model_.reads > 0) readRelease(t);
    } else if (model_.held[t] == 0 && (model_.writeGoes() || mayWait)) {
      writeAcquire(t);
    }
  }

  void readAcquire(int t) {
    note("read+ " + std::to_string(t));
    const bool goes = model_.readGoes(t);
    threads_.start(t, [this] {
      lock_->ReadAcquire();
      return 0;
    });
    if (goes) {
      mustReturn(t, "ReadAcquire");
      model_.read(t);
    } else {
      model_.waits[t] = Waits::ForRead;
      quiet();
    }
  }

  void readRelease(int t) {
    note("read- " + std::to_string(t));
    threads_.start(t, [this] {
      lock_->ReadRelease();
      return 0;
    });
    mustReturn(t, "ReadRelease");
    --model_.reads;
    if (model_.held[t] > 0) --model_.held[t];
    settle();
  }

  void writeAcquire(int t) {
    note("write+ " + std::to_string(t));
    const bool goes = model_.writeGoes();
    threads_.start(t, [this] {
      lock_->WriteAcquire();
      return 0;
    });
    if (goes) {
      mustReturn(t, "WriteAcquire");
      model_.enter(t);
    } else {
      model_.waits[t] = Waits::ForWrite;
      quiet();
    }
  }

  void writeRelease(int t) {
    note("write- " + std::to_string(t));
    threads_.start(t, [this] {
      lock_->WriteRelease();
      return 0;
    });
    mustReturn(t, "WriteRelease");
    model_.writer = -1;
    settle();
  }

  // Lets in whatever the model says must go in now: one waiting writer when
  // the lock is free, else every waiting reader that may pass.
  void settle() {
    if (model_.writeGoes() && model_.waitingWriters() > 0) {
      const auto deadline = std::chrono::steady_clock::now() + kMustReturn;
      for (;;) {
        for (int t = 0; t < threads_.size(); ++t) {
          if (model_.waits[t] == Waits::ForWrite && threads_.done(t)) {
            note("  in: writer " + std::to_string(t));
            model_.enter(t);
            return;
          }
        }
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "no waiting writer got the free lock\n" << trace();
          return;
        }
        std::this_thread::yield();
      }
    }
    for (int t = 0; t < threads_.size(); ++t) {
      if (model_.waits[t] == Waits::ForRead && model_.readGoes(t)) {
        mustReturn(t, "a waiting ReadAcquire");
        note("  in: reader " + std::to_string(t));
        model_.read(t);
      }
    }
  }

  TULDA2::CReadWriteLock* lock_;
  qvtest::SteppedThreads threads_;
  Model model_;
  std::mt19937 rng_;
  std::deque<std::string> log_;
};

TEST(CReadWriteLockModel, RandomInterleavingsKeepEveryPromise) {
  for (unsigned seed = 1; seed <= 12 && !HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LockModelRun run(seed % 2 == 0 ? 3 : 5, seed);
    run.run(400);
  }
}

}  // namespace
