// DemandLimits: which keys a partial table with a limit (max_rows,
// max_bytes) drops from its local copy once it holds more: the least
// recently used, approximately.
//
// The recency is a second chance (clock) bit per key, kept in a table of
// bits indexed by a hash of the key: a local hit sets its keys' bits with a
// relaxed store, and only when a bit is clear, so a hit takes no lock and
// writes nothing once its key is marked. The keys held are queued in the
// order they came in; a key at the front whose bit is set loses the bit and
// goes to the back, one whose bit is clear goes. Two keys that share a bit
// share their second chance: that is the approximation.
//
// A byte limit is held as a number of rows: the rows held when the
// engine's figure for the table first passed it. The engine keeps a table's
// pages when its rows go and fills them again, so from then on the figure
// stays where that step of growth took it.
//
// Threads: touch on any caller's thread, holding nothing; everything else
// under the cache's insertion mutex (CMDBImpl::m_cacheMutex). The tables
// are set once, at start-up, before any query.
#ifndef QVMDB_CACHE_DEMAND_LIMIT_H_
#define QVMDB_CACHE_DEMAND_LIMIT_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/mdb_records.h"
#include "store/table_key.h"

// One table's recency.
class DemandRecency {
 public:
  DemandRecency(int32 maxRows, int32 maxBytes);

  // A local hit of these keys. Any thread, lock-free.
  void touch(const std::vector<KeyValues>& keys);
  // Keys just inserted (or inserted again), each counted as just used.
  void admit(const std::vector<KeyValues>& keys);
  // The keys to drop so that the table, holding `rows` rows in `bytes`
  // bytes, keeps to its limits; never one of `keep` (the keys an insertion
  // has just brought in, which its caller is about to read). The keys given
  // out are no longer tracked.
  std::vector<KeyValues> victims(int32 rows, long long bytes, const std::vector<KeyValues>& keep);
  // The local rows are gone (a partial table emptied): nothing to track.
  void clear();
  // Keys tracked now.
  std::size_t tracked() const { return m_queue.size(); }
  bool limitsBytes() const { return m_maxBytes > 0; }

 private:
  std::atomic<unsigned char>& bitOf(const std::string& joined);

  const int32 m_maxRows;
  const int32 m_maxBytes;
  std::size_t m_mask;
  std::unique_ptr<std::atomic<unsigned char>[]> m_bits;
  std::atomic<unsigned char> m_oneBit{0};
  // The rows the table may hold under its byte limit, learned when the
  // engine's figure first passed it; 0 before.
  long long m_rowsWithinBytes = 0;
  std::deque<KeyValues> m_queue;
  std::unordered_set<std::string> m_held;  // the joined keys of m_queue
};

// Every limited table's recency, by table.
class DemandLimits {
 public:
  // Makes one for each partial table with a limit. At start-up, before any
  // query.
  void configure(TableInfo* tables);
  // The table's recency, or NULL when it has no limit. Any thread.
  DemandRecency* of(const TableInfo* table) const;

 private:
  std::map<const TableInfo*, std::unique_ptr<DemandRecency>> m_tables;
};

#endif  // QVMDB_CACHE_DEMAND_LIMIT_H_
