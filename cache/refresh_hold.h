// The holds a local refresh runs under: the cache's write lock while the
// rows are swapped in, so that no query reads them half replaced, with a
// local session of its own; and a read hold while it reads local rows.
#ifndef QVMDB_CACHE_REFRESH_HOLD_H_
#define QVMDB_CACHE_REFRESH_HOLD_H_

#include "cache/cache_context.h"
#include "host/qv_base.h"
#include "host/thread_annotations.h"
#include "host/z_os.h"

// Given back on every way out (an exception included): the session is
// closed first, then the lock let go. Used on one thread, the refresh's.
class SCOPED_CAPABILITY RefreshHold {
 public:
  // Takes `lock` (the context's cacheLock) for writing; waits for the readers
  // to finish. REQUIRES: the calling thread holds no hold of `lock`.
  RefreshHold(qvcache::CacheContext& context, TULDA2::CReadWriteLock& lock) ACQUIRE(lock)
      : m_context(context), m_lock(lock) {
    m_lock.WriteAcquire();
  }
  ~RefreshHold() RELEASE() {
    if (m_session >= 0) m_context.closeUpdateSession(m_session);
    release();
  }
  RefreshHold(const RefreshHold&) = delete;
  RefreshHold& operator=(const RefreshHold&) = delete;

  // Opens the refresh's session, which the hold then closes; negative when
  // none could be opened. Once per hold.
  int32 openSession() {
    m_session = m_context.getUpdateSession();
    return m_session;
  }
  // Lets the lock go now, before the end of the hold (a refresh that could
  // not start reports after it has let the readers go on).
  void release() RELEASE() {
    if (m_held) m_lock.WriteRelease();
    m_held = false;
  }

 private:
  qvcache::CacheContext& m_context;
  TULDA2::CReadWriteLock& m_lock;
  int32 m_session = -1;
  bool m_held = true;
};

// The cache's lock held shared for a scope, as a local read holds it.
class SCOPED_CAPABILITY RefreshReadHold {
 public:
  explicit RefreshReadHold(TULDA2::CReadWriteLock& lock) ACQUIRE_SHARED(lock) : m_lock(lock) {
    m_lock.ReadAcquire();
  }
  ~RefreshReadHold() RELEASE() { m_lock.ReadRelease(); }
  RefreshReadHold(const RefreshReadHold&) = delete;
  RefreshReadHold& operator=(const RefreshReadHold&) = delete;

 private:
  TULDA2::CReadWriteLock& m_lock;
};

#endif  // QVMDB_CACHE_REFRESH_HOLD_H_
