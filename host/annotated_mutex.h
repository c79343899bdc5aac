// A std::mutex that clang's thread-safety analysis knows as a lock, and its
// scoped guard. libstdc++'s mutex and guards carry no annotations, so members
// under a plain std::mutex cannot be checked; under qv::Mutex they can:
//
//   qv::Mutex m_mutex;
//   int32 m_iCount GUARDED_BY(m_mutex);
//   ...
//   qv::MutexLock lock(m_mutex);
//   m_changed.wait(lock.native(), [this]() REQUIRES(m_mutex) { return m_iCount > 0; });
//
// A predicate lambda runs under the lock but is checked as a function of its
// own, hence REQUIRES on it. Header-only; same cost as std::mutex.
#ifndef QVMDB_HOST_ANNOTATED_MUTEX_H_
#define QVMDB_HOST_ANNOTATED_MUTEX_H_

#include <mutex>

#include "host/thread_annotations.h"

namespace qv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  friend class MutexLock;
  std::mutex m_mutex;
};

// Holds the mutex from construction to destruction; unlock and lock let it
// go and take it again in between (relocking a held guard is a fault).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { m_lock.unlock(); }
  void lock() ACQUIRE() { m_lock.lock(); }

  // The standard lock underneath, for std::condition_variable's waits: they
  // let it go while waiting and hold it again when they return.
  std::unique_lock<std::mutex>& native() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace qv

#endif  // QVMDB_HOST_ANNOTATED_MUTEX_H_
