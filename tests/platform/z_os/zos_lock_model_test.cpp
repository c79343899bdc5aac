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
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/z_os.h"
#include "tests/support/lock_model_run.h"

// The model steps each thread through acquire and release calls one at a
// time, so holds are taken and given back in different functions on purpose:
// the lock analysis is for code that uses the lock, not for its tests.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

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

class CReadWriteLockRun : public qvtest::LockModelRun<TULDA2::CReadWriteLock> {
 public:
  CReadWriteLockRun(int threads, unsigned seed) : LockModelRun(threads, seed), model_(threads) {}

  // Runs `steps` random steps; stops at the first broken promise.
  void run(int steps) {
    runSteps(steps);
    // Leave everything released so the workers can be joined.
    while (!::testing::Test::HasFailure() && (model_.writer >= 0 || model_.reads > 0)) {
      if (model_.writer >= 0) {
        writeRelease(model_.writer);
      } else {
        readRelease(anyIdle());
      }
    }
  }

 private:
  bool waiting(int t) const override { return model_.waits[t] != Waits::No; }

  void step() override {
    const std::vector<int> free = idle();
    const int t = pick(free);
    if (t == model_.writer) {
      writeRelease(t);
      return;
    }
    // Never leave every thread waiting: nobody would be left to release.
    const bool mayWait = free.size() > 1;
    const unsigned choice = random() % 10;
    if (choice < 4) {
      if (model_.readGoes(t) || mayWait) readAcquire(t);
    } else if (choice < 8) {
      if (model_.reads > 0) readRelease(t);
    } else if (model_.held[t] == 0 && (model_.writeGoes() || mayWait)) {
      writeAcquire(t);
    }
  }

  void readAcquire(int t) {
    note("read+ " + std::to_string(t));
    const bool goes = model_.readGoes(t);
    start(t, [this] {
      lock().ReadAcquire();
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
    start(t, [this] {
      lock().ReadRelease();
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
    start(t, [this] {
      lock().WriteAcquire();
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
    start(t, [this] {
      lock().WriteRelease();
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
      const int t = firstToReturn([this](int w) { return model_.waits[w] == Waits::ForWrite; },
                                  "no waiting writer got the free lock");
      if (t >= 0) {
        note("  in: writer " + std::to_string(t));
        model_.enter(t);
      }
      return;
    }
    for (int t = 0; t < threads(); ++t) {
      if (model_.waits[t] == Waits::ForRead && model_.readGoes(t)) {
        mustReturn(t, "a waiting ReadAcquire");
        note("  in: reader " + std::to_string(t));
        model_.read(t);
      }
    }
  }

  Model model_;
};

TEST(CReadWriteLockModel, RandomInterleavingsKeepEveryPromise) {
  qvtest::runLockModelSeeds<CReadWriteLockRun>();
}

}  // namespace
