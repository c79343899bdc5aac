#include "platform/mdb/txn/db_lock.h"

#include <cassert>
#include <chrono>

#include "host/mdb_cli.h"

namespace mdb {

template <class Pred>
bool DbLock::waitFor(std::unique_lock<std::mutex>& lk, int timeoutMs, Pred pred) {
  if (timeoutMs < 0) {
    changed_.wait(lk, pred);
    return true;
  }
  return changed_.wait_for(lk, std::chrono::milliseconds(timeoutMs), pred);
}

int DbLock::lockShared(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (!waitFor(lk, timeoutMs, [&] { return !writer_ && writersWaiting_ == 0; })) {
    return kMdbLockTimeout;
  }
  ++readers_;
  return kMdbOk;
}

int DbLock::lockExclusive(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  ++writersWaiting_;
  const bool got = waitFor(lk, timeoutMs, [&] { return !writer_ && readers_ == 0 && !upgrading_; });
  --writersWaiting_;
  if (!got) {
    lk.unlock();
    changed_.notify_all();  // readers held back by this writer may go on
    return kMdbLockTimeout;
  }
  writer_ = true;
  return kMdbOk;
}

int DbLock::upgrade(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  assert(readers_ > 0 && !writer_);
  if (upgrading_) return kMdbLockTimeout;  // the other upgrader waits for us
  upgrading_ = true;
  ++writersWaiting_;
  const bool got = waitFor(lk, timeoutMs, [&] { return readers_ == 1 && !writer_; });
  --writersWaiting_;
  upgrading_ = false;
  if (!got) {
    lk.unlock();
    changed_.notify_all();
    return kMdbLockTimeout;
  }
  readers_ = 0;
  writer_ = true;
  return kMdbOk;
}

void DbLock::unlockShared() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    assert(readers_ > 0);
    --readers_;
  }
  changed_.notify_all();
}

void DbLock::unlockExclusive() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    assert(writer_);
    writer_ = false;
  }
  changed_.notify_all();
}

}  // namespace mdb
