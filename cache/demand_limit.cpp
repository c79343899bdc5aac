#include "cache/demand_limit.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "common/fallible_new.h"

namespace {

// Bits per limited table: twice the rows allowed keeps most keys on a bit
// of their own; a byte limit alone gets a fixed table.
constexpr std::size_t kFewestBits = 1024;
constexpr std::size_t kMostBits = std::size_t{1} << 22;
constexpr std::size_t kBitsForBytes = std::size_t{1} << 16;

std::size_t bitCount(int32 maxRows) {
  const std::size_t wanted =
      maxRows > 0 ? std::min(kMostBits, std::size_t(maxRows) * 2) : kBitsForBytes;
  std::size_t n = kFewestBits;
  while (n < wanted) n <<= 1;
  return n;
}

}  // namespace

DemandRecency::DemandRecency(int32 maxRows, int32 maxBytes)
    : m_maxRows(maxRows),
      m_maxBytes(maxBytes),
      m_mask(bitCount(maxRows) - 1),
      m_bits(qvalloc::makeArray<std::atomic<unsigned char>>(m_mask + 1)) {}

std::atomic<unsigned char>& DemandRecency::bitOf(const std::string& joined) {
  // Short of memory, every key shares one bit: the order stays first in,
  // first out.
  if (m_bits == nullptr) return m_oneBit;
  return m_bits[std::hash<std::string>{}(joined)&m_mask];
}

void DemandRecency::touch(const std::vector<KeyValues>& keys) {
  for (const KeyValues& key : keys) {
    std::atomic<unsigned char>& bit = bitOf(joinedKeyText(key));
    // Read first: a key hit again and again writes its line once.
    if (bit.load(std::memory_order_relaxed) == 0) bit.store(1, std::memory_order_relaxed);
  }
}

void DemandRecency::admit(const std::vector<KeyValues>& keys) {
  for (const KeyValues& key : keys) {
    if (key.empty()) continue;  // a row with a NULL in its key has none
    std::string joined = joinedKeyText(key);
    bitOf(joined).store(1, std::memory_order_relaxed);
    if (m_held.insert(std::move(joined)).second) m_queue.push_back(key);
  }
}

std::vector<KeyValues> DemandRecency::victims(int32 rows, long long bytes,
                                              const std::vector<KeyValues>& keep) {
  long long allowed = m_maxRows > 0 ? m_maxRows : std::numeric_limits<long long>::max();
  if (m_maxBytes > 0 && bytes > m_maxBytes) {
    // The engine grows a table by pages and index steps and keeps them when
    // rows go, using them again for the next rows: its figure never comes
    // down, but stops growing while the rows do. So the rows held before
    // the insertion that took it past the limit are as many as it holds
    // from then on.
    const long long before =
        std::max(1LL, static_cast<long long>(rows) - static_cast<long long>(keep.size()));
    if (m_rowsWithinBytes == 0 || before < m_rowsWithinBytes) m_rowsWithinBytes = before;
  }
  if (m_rowsWithinBytes > 0) allowed = std::min(allowed, m_rowsWithinBytes);
  std::vector<KeyValues> out;
  if (rows <= allowed) return out;
  const std::size_t excess = static_cast<std::size_t>(rows - allowed);
  std::set<std::string> kept;
  for (const KeyValues& key : keep) kept.insert(joinedKeyText(key));
  // Every key gets at most its one second chance: two rounds see them all.
  for (std::size_t looked = 0, most = 2 * m_queue.size() + 1;
       out.size() < excess && !m_queue.empty() && looked < most; ++looked) {
    KeyValues key = std::move(m_queue.front());
    m_queue.pop_front();
    std::string joined = joinedKeyText(key);
    std::atomic<unsigned char>& bit = bitOf(joined);
    if (kept.count(joined) != 0 || bit.load(std::memory_order_relaxed) != 0) {
      bit.store(0, std::memory_order_relaxed);
      m_queue.push_back(std::move(key));
      continue;
    }
    m_held.erase(joined);
    out.push_back(std::move(key));
  }
  return out;
}

void DemandRecency::clear() {
  m_queue.clear();
  m_held.clear();
}

void DemandLimits::configure(TableInfo* tables) {
  m_tables.clear();
  for (TableInfo* t = tables; t != nullptr; t = t->lpNext) {
    if (t->iCachePolicy == 0 && (t->iMaxRows > 0 || t->iMaxBytes > 0)) {
      // Short of memory, the table keeps no limit, as before one was set.
      std::unique_ptr<DemandRecency> recency(
          qvalloc::make<DemandRecency>(t->iMaxRows, t->iMaxBytes));
      if (recency != nullptr) m_tables[t] = std::move(recency);
    }
  }
}

DemandRecency* DemandLimits::of(const TableInfo* table) const {
  auto found = m_tables.find(table);
  return found != m_tables.end() ? found->second.get() : nullptr;
}
