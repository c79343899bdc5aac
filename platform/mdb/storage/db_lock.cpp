// The database hold over reader slots and a gate.
//
// A reader adds one to its slot and then reads the gate; a writer closes the
// gate (under the mutex) and then reads the slots. Every one of these is
// sequentially consistent, so of a reader and a writer that meet, at least
// one sees the other: the reader finds the gate closed and takes its add
// back, or the writer finds the reader counted and waits for it to leave.
//
// The writer adds the slots up one by one while readers come and go, and
// the sum is still a true count of the holds: with the gate closed no hold is
// granted, so the only adds it can meet are those of readers about to take
// theirs back, which can only make the sum larger for a moment; a sum of zero
// (or of one, for an upgrader that holds one itself) is therefore real.
#include "platform/mdb/storage/db_lock.h"

#include <cassert>
#include <chrono>

#include "host/mdb_cli.h"

namespace mdb {

template <class Pred>
bool DbLock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int timeoutMs,
                     Pred pred) {
  if (timeoutMs < 0) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), pred);
}

std::int64_t DbLock::sharedHolds() const {
  std::int64_t sum = 0;
  for (const Slot& slot : slots_) sum += slot.holds.load();
  return sum;
}

void DbLock::leave(Slot& slot) {
  slot.holds.fetch_sub(1);
  if (gate_.load() >= kWaiting) {
    // A writer or upgrader waits for the readers to leave: tell it under the
    // mutex so that the news cannot fall between its look and its wait.
    std::lock_guard<std::mutex> lk(mutex_);
    writersCv_.notify_all();
  }
}

void DbLock::gaveUp(std::unique_lock<std::mutex>& lk) {
  const std::uint64_t gate = gate_.load() - kWaiting;
  gate_.store(gate);
  lk.unlock();
  // Readers held back by this writer may go on, and a writer that waited
  // behind an upgrader may go in.
  if (gate == 0) readersCv_.notify_all();
  writersCv_.notify_all();
}

int DbLock::lockShared(int timeoutMs, std::uint32_t reader) {
  Slot& slot = slotOf(reader);
  slot.holds.fetch_add(1);
  if (gate_.load() == 0) return kMdbOk;
  // A writer is inside or waits. The time-out counts from here, however
  // often a writer closes the gate again before this reader gets in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto open = [&] { return gate_.load() == 0; };
  do {
    leave(slot);
    std::unique_lock<std::mutex> lk(mutex_);
    if (timeoutMs < 0) {
      readersCv_.wait(lk, open);
    } else if (!readersCv_.wait_until(lk, deadline, open)) {
      return kMdbLockTimeout;
    }
    lk.unlock();
    slot.holds.fetch_add(1);
  } while (gate_.load() != 0);
  return kMdbOk;
}

int DbLock::lockExclusive(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  gate_.fetch_add(kWaiting);
  const bool got = waitFor(writersCv_, lk, timeoutMs, [&] {
    return (gate_.load() & kWriter) == 0 && !upgrading_ && sharedHolds() == 0;
  });
  if (!got) {
    gaveUp(lk);
    return kMdbLockTimeout;
  }
  gate_.store(gate_.load() - kWaiting + kWriter);
  return kMdbOk;
}

int DbLock::upgrade(int timeoutMs, std::uint32_t reader) {
  std::unique_lock<std::mutex> lk(mutex_);
  assert(sharedHolds() > 0 && (gate_.load() & kWriter) == 0);
  if (upgrading_) return kMdbLockTimeout;  // the other upgrader waits for us
  upgrading_ = true;
  gate_.fetch_add(kWaiting);
  // No writer can be inside while the caller holds the shared hold, so only
  // the other holders are waited for.
  const bool got = waitFor(writersCv_, lk, timeoutMs, [&] { return sharedHolds() == 1; });
  upgrading_ = false;
  if (!got) {
    gaveUp(lk);
    return kMdbLockTimeout;
  }
  gate_.store(gate_.load() - kWaiting + kWriter);
  // The caller's own hold, now part of the exclusive one.
  slotOf(reader).holds.fetch_sub(1);
  return kMdbOk;
}

void DbLock::unlockShared(std::uint32_t reader) {
  assert(slotOf(reader).holds.load() > 0);
  leave(slotOf(reader));
}

void DbLock::unlockExclusive() {
  std::lock_guard<std::mutex> lk(mutex_);
  assert((gate_.load() & kWriter) != 0);
  const std::uint64_t gate = gate_.load() - kWriter;
  gate_.store(gate);
  if (gate != 0) {
    writersCv_.notify_all();
  } else {
    readersCv_.notify_all();
  }
}

}  // namespace mdb
