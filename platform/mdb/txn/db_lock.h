// The database hold: many sessions share it to read, one holds it alone to
// write. Waiting writers keep new readers out so they cannot starve. A
// holder of the shared hold may upgrade; when a second holder asks to
// upgrade while one already waits, the two could only wait for each other,
// so the second fails at once. Every wait is bounded by the caller's time-out
// (ms, -1 for none). Any thread; a session never takes it twice.
#ifndef QVMDB_PLATFORM_MDB_TXN_DB_LOCK_H_
#define QVMDB_PLATFORM_MDB_TXN_DB_LOCK_H_

#include <condition_variable>
#include <mutex>

namespace mdb {

class DbLock {
 public:
  // 0 or kMdbLockTimeout.
  int lockShared(int timeoutMs);
  int lockExclusive(int timeoutMs);
  // The caller holds the shared hold and keeps it if this fails.
  int upgrade(int timeoutMs);
  void unlockShared();
  void unlockExclusive();

 private:
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lk, int timeoutMs, Pred pred);

  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  bool writer_ = false;
  int writersWaiting_ = 0;
  bool upgrading_ = false;
};

}  // namespace mdb

#endif
