// What one cached table has been through since start-up, for the operator:
// when its rows were last loaded or refreshed, the peers' notices that named
// it and how many of them were applied, the repairs of missed notices that
// read it again, and the queries answered from its local copy (hits) or with
// the back-end asked (misses).
//
// Any thread updates and reads it; every figure is a relaxed atomic, read
// as a snapshot that may be a moment old. The answers are counted on the
// query path, so they are split over slots on cache lines of their own:
// callers on different cores never write the same line.
#ifndef QVMDB_CONFIG_TABLE_ACTIVITY_H_
#define QVMDB_CONFIG_TABLE_ACTIVITY_H_

#include <array>
#include <atomic>
#include <cstdint>

#include "host/qv_base.h"

class TableActivity {
 public:
  // A query was answered: from the local copy alone (hit) or not (miss).
  void answered(bool hit) {
    Slot& slot = m_slots[slotOfThisThread()];
    (hit ? slot.hits : slot.misses).fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t hits() const;
  std::uint64_t misses() const;

  // The table's rows were loaded or refreshed (successfully) now.
  void refreshed();
  // Milliseconds since the epoch of the last refresh; 0: none yet.
  std::int64_t lastRefreshMs() const { return m_lastRefreshMs.load(std::memory_order_relaxed); }

  // Notices of peers that named the table (this node's own left out) and
  // those whose refresh succeeded.
  std::atomic<int32> noticesReceived{0};
  std::atomic<int32> noticesApplied{0};
  // Reloads of the table run because notices of a peer may have been missed
  // (a gap, a peer's restart, an unreadable notice).
  std::atomic<int32> gapRepairs{0};
  // Set when such a reload is due; the receiving worker clears it as it
  // runs the reload.
  std::atomic<bool> repairPending{false};

 private:
  // Enough that the readers of a busy node (a thread per core) each have
  // their own.
  static constexpr std::size_t kSlots = 32;
  // Two lines: some processors fetch lines in pairs, and a neighbour's
  // count would then move with ours.
  struct alignas(128) Slot {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
  };
  // Each thread keeps one slot for every table, taken in turn as threads
  // first count.
  static std::size_t slotOfThisThread();

  std::array<Slot, kSlots> m_slots{};
  std::atomic<std::int64_t> m_lastRefreshMs{0};
};

#endif  // QVMDB_CONFIG_TABLE_ACTIVITY_H_
