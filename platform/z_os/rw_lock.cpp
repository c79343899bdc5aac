// TULDA2::CReadWriteLock: writer-preferring, with re-entrant reads.
//
// Readers come and go on one atomic word and touch the mutex only when a
// writer holds or wants the lock, so that many reading threads do not queue
// on a mutex for every result set. A waiting writer holds back new readers so
// that it cannot starve. A thread that already holds a read on this lock is
// still let in, though: a caller that keeps one result set open while it opens
// a second would otherwise wait for a writer that waits for it.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/z_os.h"

namespace TULDA2 {
namespace {

// Reads held by the calling thread, per lock. Short: a thread holds few.
struct HeldRead {
  const void* lock;
  int count;
};
thread_local std::vector<HeldRead> t_heldReads;

int* heldCount(const void* lock) {
  for (HeldRead& held : t_heldReads) {
    if (held.lock == lock) return &held.count;
  }
  return nullptr;
}

// The word: the number of readers inside, plus kWriterBit while a writer is
// inside, plus kWaitingUnit for every writer that waits.
constexpr unsigned long long kWriterBit = 1ull << 31;
constexpr unsigned long long kReaderMask = kWriterBit - 1;
constexpr unsigned long long kWaitingUnit = 1ull << 32;

}  // namespace

struct CReadWriteLock::Impl {
  std::atomic<unsigned long long> word{0};
  // The mutex and the condition variables serve waiting only; the word is
  // changed under the mutex whenever a waiter may have to be woken.
  std::mutex mutex;
  std::condition_variable readersCv;
  std::condition_variable writersCv;
};

CReadWriteLock::CReadWriteLock() : m_lpImpl(new Impl) {}

CReadWriteLock::~CReadWriteLock() { delete m_lpImpl; }

void CReadWriteLock::ReadAcquire() {
  Impl& impl = *m_lpImpl;
  int* held = heldCount(this);
  unsigned long long word = impl.word.load(std::memory_order_relaxed);
  while (held != nullptr && *held > 0) {
    // Re-entrant read: it passes a waiting writer. A writer inside means
    // this thread's reads were given back by another thread (a result set
    // released elsewhere), so the count is stale and the read waits.
    if ((word & kWriterBit) != 0) {
      *held = 0;
      break;
    }
    if (impl.word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      ++*held;
      return;
    }
  }
  for (;;) {
    if ((word & ~kReaderMask) == 0) {
      if (impl.word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    std::unique_lock<std::mutex> lock(impl.mutex);
    impl.readersCv.wait(lock, [&] {
      return (impl.word.load(std::memory_order_relaxed) & ~kReaderMask) == 0;
    });
    word = impl.word.load(std::memory_order_relaxed);
  }
  if (held != nullptr) {
    ++*held;
  } else {
    t_heldReads.push_back({this, 1});
  }
}

void CReadWriteLock::ReadRelease() {
  Impl& impl = *m_lpImpl;
  int* held = heldCount(this);
  if (held != nullptr && *held > 0) --*held;
  unsigned long long before = impl.word.fetch_sub(1, std::memory_order_release);
  if ((before & kReaderMask) == 1 && before >= kWaitingUnit) {
    // The last reader leaves while a writer waits: wake it, under the mutex
    // so that the wake cannot fall between its check and its wait.
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.writersCv.notify_one();
  }
}

void CReadWriteLock::WriteAcquire() {
  Impl& impl = *m_lpImpl;
  std::unique_lock<std::mutex> lock(impl.mutex);
  impl.word.fetch_add(kWaitingUnit, std::memory_order_relaxed);
  for (;;) {
    unsigned long long word = impl.word.load(std::memory_order_relaxed);
    if ((word & (kReaderMask | kWriterBit)) == 0 &&
        impl.word.compare_exchange_weak(word, word - kWaitingUnit + kWriterBit,
                                        std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    impl.writersCv.wait(lock, [&] {
      return (impl.word.load(std::memory_order_relaxed) & (kReaderMask | kWriterBit)) == 0;
    });
  }
}

void CReadWriteLock::WriteRelease() {
  Impl& impl = *m_lpImpl;
  std::lock_guard<std::mutex> lock(impl.mutex);
  unsigned long long before = impl.word.fetch_sub(kWriterBit, std::memory_order_release);
  if (before >= kWaitingUnit) {
    impl.writersCv.notify_one();
  } else {
    impl.readersCv.notify_all();
  }
}

}  // namespace TULDA2
