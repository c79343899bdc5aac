// The database hold (DbLock) held against a model, over random interleavings
// driven step by step: each step starts one call on an idle thread, and the
// model says whether it must return at once, wait, or give up at its
// time-out, and which waiting callers must go on afterwards. The model is the
// hold's promise written out plainly: one writer or many readers; waiting
// writers and upgraders hold back new readers; an upgrader goes before
// waiting writers, and a second upgrader fails at once; every wait ends at
// its time-out and leaves things as they were. Each session is a worker;
// its shared hold is often given back by another worker's thread.
//
// Waiting is seen by a short look, so a wrong wait is caught at once and a
// wrong entry at the latest by a later step's look.
#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/mdb_cli.h"
#include "platform/mdb/storage/db_lock.h"
#include "tests/support/stepped_threads.h"

// The model steps each thread through acquire and release calls one at a
// time, so holds are taken and given back in different functions on purpose:
// the lock analysis is for code that uses the lock, not for its tests.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

#include "tests/support/lock_model_run.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kMustReturn = qvtest::LockModelRun<mdb::DbLock>::kMustReturn;
constexpr int kShortTimeout = 3;  // ms

enum class Has { Nothing, Shared, Exclusive };
enum class Waits { No, ForShared, ForExclusive, ForUpgrade };

struct Model {
  explicit Model(int sessions) : has(sessions, Has::Nothing), waits(sessions, Waits::No) {}

  std::vector<Has> has;
  std::vector<Waits> waits;

  int count(Waits w) const {
    int n = 0;
    for (Waits each : waits) n += each == w;
    return n;
  }
  int shared() const {
    int n = 0;
    for (Has each : has) n += each == Has::Shared;
    return n;
  }
  bool writerInside() const {
    for (Has each : has) {
      if (each == Has::Exclusive) return true;
    }
    return false;
  }
  bool gateOpen() const {
    return !writerInside() && count(Waits::ForExclusive) == 0 && count(Waits::ForUpgrade) == 0;
  }
  bool exclusiveGoes() const {
    return !writerInside() && count(Waits::ForUpgrade) == 0 && shared() == 0;
  }
  bool upgradeGoes() const { return shared() == 1; }
};

class DbLockRun : public qvtest::LockModelRun<mdb::DbLock> {
 public:
  DbLockRun(int sessions, unsigned seed) : LockModelRun(sessions, seed), model_(sessions) {}

  void run(int steps) {
    runSteps(steps);
    // Give everything back; what waited goes in meanwhile and is given
    // back in a later round.
    for (int round = 0; round < 10 && busy() && !::testing::Test::HasFailure(); ++round) {
      for (int s = 0; s < threads() && !::testing::Test::HasFailure(); ++s) {
        if (model_.waits[s] != Waits::No) continue;
        if (model_.has[s] == Has::Exclusive) unlockExclusive(s);
        if (model_.has[s] == Has::Shared) unlockShared(s, anyIdle());
      }
    }
    if (busy()) ADD_FAILURE() << "the hold was not given back\n" << trace();
  }

 private:
  bool waiting(int s) const override { return model_.waits[s] != Waits::No; }
  std::string state() const override {
    std::string text = "sessions (has/waits):";
    for (int s = 0; s < threads(); ++s) {
      text += " " + std::to_string(int(model_.has[s])) + "/" + std::to_string(int(model_.waits[s]));
    }
    return text + "\n";
  }

  bool busy() const {
    for (int s = 0; s < threads(); ++s) {
      if (model_.has[s] != Has::Nothing || model_.waits[s] != Waits::No) return true;
    }
    return false;
  }

  void expectCode(int got, int want, const char* what, int s) {
    if (got != want) {
      ADD_FAILURE() << what << " of session " << s << " gave " << got << ", not " << want << "\n"
                    << trace();
    }
  }

  // -1 (no limit) mostly; sometimes 0 or a few ms, which must end in a
  // time-out whenever the call has to wait.
  int pickTimeout() {
    const unsigned choice = random() % 4;
    return choice < 2 ? -1 : choice == 2 ? 0 : kShortTimeout;
  }

  void step() override {
    const std::vector<int> free = idle();
    const int s = pick(free);
    const bool mayWaitForEver = free.size() > 1;
    const unsigned choice = random() % 10;
    int timeout = pickTimeout();
    switch (model_.has[s]) {
      case Has::Nothing:
        if (choice < 6) {
          if (!mayWaitForEver && timeout < 0 && !model_.gateOpen()) timeout = kShortTimeout;
          lockShared(s, timeout);
        } else {
          if (!mayWaitForEver && timeout < 0 && !model_.exclusiveGoes()) timeout = kShortTimeout;
          lockExclusive(s, timeout);
        }
        break;
      case Has::Shared:
        if (choice < 7) {
          unlockShared(s, anyIdle());
        } else {
          if (!mayWaitForEver && timeout < 0 && !model_.upgradeGoes()) timeout = kShortTimeout;
          upgrade(s, timeout);
        }
        break;
      case Has::Exclusive: unlockExclusive(s); break;
    }
  }

  // Starts a call that may wait. `goes` says it must get in at once,
  // `refused` that it must fail at once; otherwise it waits: for ever, or
  // until its time-out, which then must be what it returns.
  void maybeWaiting(int s, bool goes, bool refused, int timeout, Waits waits, Has gets,
                    const char* what) {
    if (goes) {
      expectCode(mustReturn(s, what), kMdbOk, what, s);
      model_.has[s] = gets;
      settle();
    } else if (refused || timeout >= 0) {
      expectCode(mustReturn(s, what), kMdbLockTimeout, what, s);
      // A writer that gave up may let held-back readers in.
      settle();
    } else {
      model_.waits[s] = waits;
      quiet();
    }
  }

  void lockShared(int s, int timeout) {
    note("shared+ " + std::to_string(s) + " t=" + std::to_string(timeout));
    const bool goes = model_.gateOpen();
    start(s, [this, s, timeout] { return lock().lockShared(timeout, std::uint32_t(s)); });
    maybeWaiting(s, goes, false, timeout, Waits::ForShared, Has::Shared, "lockShared");
  }

  void lockExclusive(int s, int timeout) {
    note("excl+ " + std::to_string(s) + " t=" + std::to_string(timeout));
    const bool goes = model_.exclusiveGoes();
    start(s, [this, timeout] { return lock().lockExclusive(timeout); });
    maybeWaiting(s, goes, false, timeout, Waits::ForExclusive, Has::Exclusive, "lockExclusive");
  }

  void upgrade(int s, int timeout) {
    note("upgrade " + std::to_string(s) + " t=" + std::to_string(timeout));
    const bool refused = model_.count(Waits::ForUpgrade) > 0;
    const bool goes = !refused && model_.upgradeGoes();
    start(s, [this, s, timeout] { return lock().upgrade(timeout, std::uint32_t(s)); });
    maybeWaiting(s, goes, refused, timeout, Waits::ForUpgrade, Has::Exclusive, "upgrade");
  }

  // Session s's shared hold, given back on worker `on`'s thread.
  void unlockShared(int s, int on) {
    note("shared- " + std::to_string(s) + " on " + std::to_string(on));
    start(on, [this, s] {
      lock().unlockShared(std::uint32_t(s));
      return 0;
    });
    mustReturn(on, "unlockShared");
    model_.has[s] = Has::Nothing;
    settle();
  }

  void unlockExclusive(int s) {
    note("excl- " + std::to_string(s));
    start(s, [this] {
      lock().unlockExclusive();
      return 0;
    });
    mustReturn(s, "unlockExclusive");
    model_.has[s] = Has::Nothing;
    settle();
  }

  // Lets in whatever must go in now: a waiting upgrader once it is the only
  // holder; else one waiting writer once nothing is held; else, with the
  // gate open, every waiting reader.
  void settle() {
    for (int s = 0; s < threads(); ++s) {
      if (model_.waits[s] == Waits::ForUpgrade && model_.upgradeGoes()) {
        expectCode(mustReturn(s, "a waiting upgrade"), kMdbOk, "a waiting upgrade", s);
        note("  in: upgrader " + std::to_string(s));
        model_.waits[s] = Waits::No;
        model_.has[s] = Has::Exclusive;
        return;
      }
    }
    if (model_.exclusiveGoes() && model_.count(Waits::ForExclusive) > 0) {
      const int s = firstToReturn([this](int w) { return model_.waits[w] == Waits::ForExclusive; },
                                  "no waiting writer got the free hold");
      if (s >= 0) {
        expectCode(mustReturn(s, "a waiting lockExclusive"), kMdbOk, "a waiting lockExclusive", s);
        note("  in: writer " + std::to_string(s));
        model_.waits[s] = Waits::No;
        model_.has[s] = Has::Exclusive;
      }
      return;
    }
    if (!model_.gateOpen()) return;
    for (int s = 0; s < threads(); ++s) {
      if (model_.waits[s] == Waits::ForShared) {
        expectCode(mustReturn(s, "a waiting lockShared"), kMdbOk, "a waiting lockShared", s);
        note("  in: reader " + std::to_string(s));
        model_.waits[s] = Waits::No;
        model_.has[s] = Has::Shared;
      }
    }
  }

  Model model_;
};

TEST(DbLockModel, RandomInterleavingsKeepEveryPromise) { qvtest::runLockModelSeeds<DbLockRun>(); }

// The one order the step-by-step run cannot make: a reader that a writer
// holds back while the writer waits with a time-out must get in when that
// writer gives up, though another reader still holds the database.
TEST(DbLock, ReadersHeldBackByAWriterThatGivesUpGoIn) {
  auto* lock = new mdb::DbLock;
  qvtest::SteppedThreads threads(2);
  ASSERT_EQ(lock->lockShared(-1, 0), kMdbOk);
  threads.start(0, [&] { return lock->lockExclusive(200); });
  std::this_thread::sleep_for(20ms);  // let the writer close the gate
  threads.start(1, [&] { return lock->lockShared(-1, 1); });
  const bool gaveUp = threads.waitDone(0, kMustReturn);
  EXPECT_TRUE(gaveUp);
  const bool readerIn = gaveUp && threads.waitDone(1, kMustReturn);
  if (!readerIn) {
    ADD_FAILURE() << "the held-back reader is still waiting";
    threads.abandon();  // with the hold it waits on
    return;
  }
  EXPECT_EQ(threads.result(0), kMdbLockTimeout);
  EXPECT_EQ(threads.result(1), kMdbOk);
  lock->unlockShared(1);
  lock->unlockShared(0);
  EXPECT_EQ(lock->lockExclusive(0), kMdbOk);
  lock->unlockExclusive();
  delete lock;
}

}  // namespace
