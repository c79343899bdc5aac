// Threads and the reader-writer lock of z_os. Every check is an invariant or
// an ordering shown by flags; sleeps only give the other side a chance.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/z_os.h"

// These tests take a read twice and give reads back on other threads, on
// purpose: the lock analysis is for code that uses the lock, not for its tests.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using namespace std::chrono_literals;

class CountingThread final : public TULDA2::CThread {
 public:
  ~CountingThread() override { Stop(-1); }
  std::atomic<int> rounds{0};
  std::atomic<bool> ignoreStop{false};

 protected:
  int Run() override {
    while (!IsTerminated() || ignoreStop.load()) {
      ++rounds;
      WaitSignal(5);
    }
    return 0;
  }
};

TEST(CThread, StartStopAndStartAgain) {
  CountingThread thread;
  EXPECT_FALSE(thread.IsTerminated());
  ASSERT_EQ(thread.Start(), 0);
  EXPECT_EQ(thread.Start(), -1) << "already running";
  while (thread.rounds.load() == 0) std::this_thread::yield();
  EXPECT_EQ(thread.Stop(-1), 0);
  EXPECT_TRUE(thread.IsTerminated());
  EXPECT_FALSE(thread.IsRunning());
  int after = thread.rounds.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thread.rounds.load(), after) << "the body has ended";

  ASSERT_EQ(thread.Start(), 0) << "a finished thread starts again";
  EXPECT_FALSE(thread.IsTerminated());
  EXPECT_EQ(thread.Stop(-1), 0);
  EXPECT_EQ(thread.Stop(-1), 0) << "stopping a stopped thread is harmless";
}

TEST(CThread, StopTimesOutOnABodyThatDoesNotEnd) {
  CountingThread thread;
  thread.ignoreStop = true;
  ASSERT_EQ(thread.Start(), 0);
  EXPECT_EQ(thread.Stop(30), -1);
  thread.ignoreStop = false;
  EXPECT_EQ(thread.Stop(-1), 0);
}

TEST(CThread, StopOfANeverStartedThread) {
  CountingThread thread;
  EXPECT_EQ(thread.Stop(-1), 0);
}

TEST(CReadWriteLock, WritersExcludeEveryone) {
  TULDA2::CReadWriteLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        if (i < 2) {
          lock.WriteAcquire();
          if (++writers != 1 || readers.load() != 0) broken = true;
          --writers;
          lock.WriteRelease();
        } else {
          lock.ReadAcquire();
          ++readers;
          if (writers.load() != 0) broken = true;
          --readers;
          lock.ReadRelease();
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(broken.load());
}

TEST(CReadWriteLock, WaitingWriterIsNotStarvedByASteadyStreamOfReaders) {
  TULDA2::CReadWriteLock lock;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  // Overlapping readers: at every moment at least one holds the lock.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        lock.ReadAcquire();
        ++reads;
        std::this_thread::sleep_for(1ms);
        lock.ReadRelease();
      }
    });
  }
  while (reads.load() < 20) std::this_thread::yield();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    lock.WriteAcquire();
    written = true;
    lock.WriteRelease();
  });
  // Starved, the writer would get in only once the readers stop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!written.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const bool inTime = written.load();
  stop = true;
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(inTime);
}

// Starts a writer and gives it time to queue up behind the reads held.
std::thread queueWriter(TULDA2::CReadWriteLock& lock, std::atomic<bool>& written) {
  std::thread writer([&lock, &written] {
    lock.WriteAcquire();
    written = true;
    lock.WriteRelease();
  });
  std::this_thread::sleep_for(20ms);
  return writer;
}

TEST(CReadWriteLock, SecondReadOfOneThreadPassesAWaitingWriter) {
  TULDA2::CReadWriteLock lock;
  lock.ReadAcquire();
  std::atomic<bool> written{false};
  std::thread writer = queueWriter(lock, written);
  // A thread that already reads must not wait behind the writer that waits
  // for it.
  lock.ReadAcquire();
  EXPECT_FALSE(written.load());
  lock.ReadRelease();
  EXPECT_FALSE(written.load());
  lock.ReadRelease();
  writer.join();
  EXPECT_TRUE(written.load());
}

// A thread that holds a read of its own and gives back a read taken on
// another thread (a result set passed to it) counts its own hold as gone.
// Its next read, behind a writer that waits for that very hold, must still
// get in, after a pause at most, and the writer after it.
TEST(CReadWriteLock, HolderThatGaveBackAnothersReadIsNotShutOutByAWaitingWriter) {
  TULDA2::CReadWriteLock lock;
  std::thread other([&] { lock.ReadAcquire(); });
  other.join();
  lock.ReadAcquire();
  lock.ReadRelease();  // the other thread's read, given back here
  std::atomic<bool> written{false};
  std::thread writer = queueWriter(lock, written);
  std::atomic<bool> readAgain{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!readAgain.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (!readAgain.load()) {
      std::fputs("the second read waited for the writer that waits for it\n", stderr);
      std::_Exit(1);
    }
  });
  lock.ReadAcquire();
  readAgain = true;
  EXPECT_FALSE(written.load());
  lock.ReadRelease();
  lock.ReadRelease();
  writer.join();
  watchdog.join();
  EXPECT_TRUE(written.load());
}

// Plain (not atomic) data that writers change and readers check, so that
// ThreadSanitizer sees every order the lock must make. Readers also take a
// second read now and then, and hand some reads over to a thread that only
// gives them back, as result sets passed between threads are.
TEST(CReadWriteLock, DataStaysWholeUnderReentrantAndHandedOverReads) {
  TULDA2::CReadWriteLock lock;
  long data[4] = {0, 0, 0, 0};
  std::atomic<bool> broken{false};
  std::atomic<bool> stop{false};
  std::atomic<int> handedOver{0};
  std::atomic<long> writes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      unsigned seed = static_cast<unsigned>(i) + 1;
      while (!stop.load()) {
        seed = seed * 1103515245u + 12345u;
        const unsigned pick = (seed >> 8) % 16;
        if (i < 2 && pick < 4) {
          lock.WriteAcquire();
          for (long& value : data) ++value;
          ++writes;
          lock.WriteRelease();
          continue;
        }
        lock.ReadAcquire();
        const bool twice = pick % 3 == 0;
        if (twice) lock.ReadAcquire();
        for (long value : data) {
          if (value != data[0]) broken = true;
        }
        if (twice) lock.ReadRelease();
        if (pick == 5) {
          ++handedOver;
        } else {
          lock.ReadRelease();
        }
      }
    });
  }
  // The receiver runs until every worker has ended: one that has not yet
  // seen `stop` may still hand a read over, and a read nobody gives back
  // would keep the next writer out for good.
  std::atomic<bool> workersDone{false};
  std::thread receiver([&] {
    while (!workersDone.load() || handedOver.load() > 0) {
      int expected = handedOver.load();
      if (expected > 0 && handedOver.compare_exchange_strong(expected, expected - 1)) {
        lock.ReadRelease();
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& thread : threads) thread.join();
  workersDone = true;
  receiver.join();
  EXPECT_FALSE(broken.load());
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(data[0], writes.load());
}

// A read taken on one thread and given back on another (a result set
// released elsewhere): the first thread's next read must still wait for a
// writer that is inside.
TEST(CReadWriteLock, ReadGivenBackByAnotherThreadLeavesNoStaleHold) {
  TULDA2::CReadWriteLock lock;
  std::atomic<int> step{0};
  std::atomic<bool> writerInside{false};
  std::atomic<bool> sawWriter{false};
  std::thread reader([&] {
    lock.ReadAcquire();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    lock.ReadAcquire();  // the writer is inside now
    sawWriter = writerInside.load();
    lock.ReadRelease();
  });
  while (step.load() != 1) std::this_thread::yield();
  lock.ReadRelease();  // the reader's hold, given back here
  lock.WriteAcquire();
  writerInside = true;
  step = 2;
  std::this_thread::sleep_for(50ms);
  writerInside = false;
  lock.WriteRelease();
  reader.join();
  EXPECT_FALSE(sawWriter.load());
}

}  // namespace
