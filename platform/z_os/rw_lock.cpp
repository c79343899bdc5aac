// TULDA2::CReadWriteLock: writer-preferring, with re-entrant reads.
//
// A waiting writer holds back new readers so that it cannot starve. A thread
// that already holds a read on this lock is still let in, though: a caller
// that keeps one result set open while it opens a second would otherwise wait
// for a writer that waits for it.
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

}  // namespace

struct CReadWriteLock::Impl {
  std::mutex mutex;
  std::condition_variable readersCv;
  std::condition_variable writersCv;
  // State below is protected by mutex.
  int readers = 0;
  int waitingWriters = 0;
  bool writer = false;
};

CReadWriteLock::CReadWriteLock() : m_lpImpl(new Impl) {}

CReadWriteLock::~CReadWriteLock() { delete m_lpImpl; }

void CReadWriteLock::ReadAcquire() {
  int* held = heldCount(this);
  std::unique_lock<std::mutex> lock(m_lpImpl->mutex);
  if (held != nullptr && *held > 0) {
    // Re-entrant read: no writer can be inside while we hold a read.
    ++m_lpImpl->readers;
  } else {
    m_lpImpl->readersCv.wait(
        lock, [this] { return !m_lpImpl->writer && m_lpImpl->waitingWriters == 0; });
    ++m_lpImpl->readers;
  }
  lock.unlock();
  if (held != nullptr) {
    ++*held;
  } else {
    t_heldReads.push_back({this, 1});
  }
}

void CReadWriteLock::ReadRelease() {
  int* held = heldCount(this);
  if (held != nullptr && *held > 0) --*held;
  std::lock_guard<std::mutex> lock(m_lpImpl->mutex);
  if (m_lpImpl->readers > 0 && --m_lpImpl->readers == 0) {
    m_lpImpl->writersCv.notify_one();
  }
}

void CReadWriteLock::WriteAcquire() {
  std::unique_lock<std::mutex> lock(m_lpImpl->mutex);
  ++m_lpImpl->waitingWriters;
  m_lpImpl->writersCv.wait(lock,
                           [this] { return !m_lpImpl->writer && m_lpImpl->readers == 0; });
  --m_lpImpl->waitingWriters;
  m_lpImpl->writer = true;
}

void CReadWriteLock::WriteRelease() {
  std::lock_guard<std::mutex> lock(m_lpImpl->mutex);
  m_lpImpl->writer = false;
  if (m_lpImpl->waitingWriters > 0) {
    m_lpImpl->writersCv.notify_one();
  } else {
    m_lpImpl->readersCv.notify_all();
  }
}

}  // namespace TULDA2
