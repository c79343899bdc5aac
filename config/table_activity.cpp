/*
 * Spreads query counts over slots picked per thread, sums them on reading, and stamps refresh
 * times.
 */
#include "config/table_activity.h"

#include <chrono>

std::size_t TableActivity::slotOfThisThread() {
  static std::atomic<std::size_t> next{0};
  // The 33rd thread draws 32, and 32 % 32 shares slot 0; atomic adds keep both threads' counts.
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

std::uint64_t TableActivity::hits() const {
  std::uint64_t sum = 0;
  for (const Slot& slot : m_slots) sum += slot.hits.load(std::memory_order_relaxed);
  return sum;
}

std::uint64_t TableActivity::misses() const {
  std::uint64_t sum = 0;
  for (const Slot& slot : m_slots) sum += slot.misses.load(std::memory_order_relaxed);
  return sum;
}

void TableActivity::refreshed() {
  // Wall-clock time: setting the clock back can make a later stamp smaller.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  m_lastRefreshMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                        std::memory_order_relaxed);
}
