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

namespace {

using namespace std::chrono_literals;

constexpr auto kMustReturn = 10s;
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

class HoldModelRun {
 public:
  HoldModelRun(int sessions, unsigned seed)
      : lock_(new mdb::DbLock), threads_(sessions), model_(sessions), rng_(seed) {}
  ~HoldModelRun() {
    if (::testing::Test::HasFailure()) {
      threads_.abandon();  // some may wait in the hold for ever
    } else {
      delete lock_;
    }
  }
  HoldModelRun(const HoldModelRun&) = delete;
  HoldModelRun& operator=(const HoldModelRun&) = delete;

  void run(int steps) {
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      runStep();
      checkStillWaiting();
    }
    // Give everything back; what waited goes in meanwhile and is given
    // back in a later round.
    for (int round = 0; round < 10 && busy() && !::testing::Test::HasFailure(); ++round) {
      for (int s = 0; s < threads_.size() && !::testing::Test::HasFailure(); ++s) {
        if (model_.waits[s] != Waits::No) continue;
        if (model_.has[s] == Has::Exclusive) unlockExclusive(s);
        if (model_.has[s] == Has::Shared) unlockShared(s, anyIdle());
      }
    }
    if (busy()) ADD_FAILURE() << "the hold was not given back\n" << trace();
  }

 private:
  void note(const std::string& text) {
    log_.push_back(text);
    if (log_.size() > 60) log_.pop_front();
  }
  std::string trace() const {
    std::string text = "last steps:\n";
    for (const std::string& line : log_) text += line + "\n";
    text += "sessions (has/waits):";
    for (int s = 0; s < threads_.size(); ++s) {
      text += " " + std::to_string(int(model_.has[s])) + "/" + std::to_string(int(model_.waits[s]));
    }
    return text + "\n";
  }

  bool busy() const {
    for (int s = 0; s < threads_.size(); ++s) {
      if (model_.has[s] != Has::Nothing || model_.waits[s] != Waits::No) return true;
    }
    return false;
  }

  std::vector<int> idle() const {
    std::vector<int> result;
    for (int s = 0; s < threads_.size(); ++s) {
      if (model_.waits[s] == Waits::No) result.push_back(s);
    }
    return result;
  }
  int anyIdle() {
    const std::vector<int> free = idle();
    return free[rng_() % free.size()];
  }

  // Collects the call's result, which must come within kMustReturn.
  int mustReturn(int t, const char* what) {
    if (!threads_.waitDone(t, kMustReturn)) {
      ADD_FAILURE() << what << " on thread " << t << " should have returned\n" << trace();
      return -1000;
    }
    return threads_.result(t);
  }
  void expectCode(int got, int want, const char* what, int s) {
    if (got != want) {
      ADD_FAILURE() << what << " of session " << s << " gave " << got << ", not " << want << "\n"
                    << trace();
    }
  }

  // Lets a call that must wait get as far as its wait.
  void quiet() {
    if (!threads_.waitQuiet(kMustReturn)) {
      ADD_FAILURE() << "a thread never came to rest\n" << trace();
    }
  }

  void checkStillWaiting() {
    for (int s = 0; s < threads_.size(); ++s) {
      if (model_.waits[s] != Waits::No && threads_.done(s)) {
        ADD_FAILURE() << "session " << s << " returned " << threads_.result(s)
                      << " while it should wait\n"
                      << trace();
        return;
      }
    }
  }

  // -1 (no limit) mostly; sometimes 0 or a few ms, which must end in a
  // time-out whenever the call has to wait.
  int pickTimeout() {
    const unsigned pick = rng_() % 4;
    return pick < 2 ? -1 : pick == 2 ? 0 : kShortTimeout;
  }

  void runStep() {
    const std::vector<int> free = idle();
    const int s = free[rng_() % free.size()];
    const bool mayWaitForEver = free.size() > 1;
    const unsigned pick = rng_() % 10;
    int timeout = pickTimeout();
    switch (model_.has[s]) {
      case Has::Nothing:
        if (pick < 6) {
          if (!mayWaitForEver && timeout < 0 && !model_.gateOpen()) timeout = kShortTimeout;
          lockShared(s, timeout);
        } else {
          if (!mayWaitForEver && timeout < 0 && !model_.exclusiveGoes()) timeout = kShortTimeout;
          lockExclusive(s, timeout);
        }
        break;
      case Has::Shared:
        if (pick < 7) {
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
    threads_.start(s, [this, s, timeout] { return lock_->lockShared(timeout, std::uint32_t(s)); });
    maybeWaiting(s, goes, false, timeout, Waits::ForShared, Has::Shared, "lockShared");
  }

  void lockExclusive(int s, int timeout) {
    note("excl+ " + std::to_string(s) + " t=" + std::to_string(timeout));
    const bool goes = model_.exclusiveGoes();
    threads_.start(s, [this, timeout] { return lock_->lockExclusive(timeout); });
    maybeWaiting(s, goes, false, timeout, Waits::ForExclusive, Has::Exclusive, "lockExclusive");
  }

  void upgrade(int s, int timeout) {
    note("upgrade " + std::to_string(s) + " t=" + std::to_string(timeout));
    const bool refused = model_.count(Waits::ForUpgrade) > 0;
    const bool goes = !refused && model_.upgradeGoes();
    threads_.start(s, [this, s, timeout] { return lock_->upgrade(timeout, std::uint32_t(s)); });
    maybeWaiting(s, goes, refused, timeout, Waits::ForUpgrade, Has::Exclusive, "upgrade");
  }

  // Session s's shared hold, given back on worker `on`'s thread.
  void unlockShared(int s, int on) {
    note("shared- " + std::to_string(s) + " on " + std::to_string(on));
    threads_.start(on, [this, s] {
      lock_->unlockShared(std::uint32_t(s));
      return 0;
    });
    mustReturn(on, "unlockShared");
    model_.has[s] = Has::Nothing;
    settle();
  }

  void unlockExclusive(int s) {
    note("excl- " + std::to_string(s));
    threads_.start(s, [this] {
      lock_->unlockExclusive();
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
    for (int s = 0; s < threads_.size(); ++s) {
      if (model_.waits[s] == Waits::ForUpgrade && model_.upgradeGoes()) {
        expectCode(mustReturn(s, "a waiting upgrade"), kMdbOk, "a waiting upgrade", s);
        note("  in: upgrader " + std::to_string(s));
        model_.waits[s] = Waits::No;
        model_.has[s] = Has::Exclusive;
        return;
      }
    }
    if (model_.exclusiveGoes() && model_.count(Waits::ForExclusive) > 0) {
      const auto deadline = std::chrono::steady_clock::now() + kMustReturn;
      for (;;) {
        for (int s = 0; s < threads_.size(); ++s) {
          if (model_.waits[s] == Waits::ForExclusive && threads_.done(s)) {
            expectCode(threads_.result(s), kMdbOk, "a waiting lockExclusive", s);
            note("  in: writer " + std::to_string(s));
            model_.waits[s] = Waits::No;
            model_.has[s] = Has::Exclusive;
            return;
          }
        }
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "no waiting writer got the free hold\n" << trace();
          return;
        }
        std::this_thread::yield();
      }
    }
    if (!model_.gateOpen()) return;
    for (int s = 0; s < threads_.size(); ++s) {
      if (model_.waits[s] == Waits::ForShared) {
        expectCode(mustReturn(s, "a waiting lockShared"), kMdbOk, "a waiting lockShared", s);
        note("  in: reader " + std::to_string(s));
        model_.waits[s] = Waits::No;
        model_.has[s] = Has::Shared;
      }
    }
  }

  mdb::DbLock* lock_;
  qvtest::SteppedThreads threads_;
  Model model_;
  std::mt19937 rng_;
  std::deque<std::string> log_;
};

TEST(DbLockModel, RandomInterleavingsKeepEveryPromise) {
  for (unsigned seed = 1; seed <= 12 && !HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    HoldModelRun run(seed % 2 == 0 ? 3 : 5, seed);
    run.run(400);
  }
}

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
