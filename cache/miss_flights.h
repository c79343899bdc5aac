// MissFlights: callers that miss the same key of a partial table at once
// share one back-end read. The first caller of a (table, select list,
// condition) leads: it reads and caches as a lone caller would, then lands
// its flight with what it got. The others wait for the landing and answer
// from the local copy (the rows were inserted) or from a copy of the
// leader's back-end rows (they were not: the engine's hold was busy, the
// table changed meanwhile); the leader's rows are never read twice.
//
// A condition written two ways ("id=5", "id = 5") is two flights.
//
// Threads: any caller's; leaders and followers meet under one mutex, held
// only to join, land and copy, never across a back-end read.
#ifndef QVMDB_CACHE_MISS_FLIGHTS_H_
#define QVMDB_CACHE_MISS_FLIGHTS_H_

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cache/cache_context.h"
#include "host/result_set.h"
#include "store/row_snapshot.h"

class MissFlights {
 public:
  struct Flight;
  // The context makes the followers' copies.
  explicit MissFlights(qvcache::CacheContext& context) : m_context(context) {}
  MissFlights(const MissFlights&) = delete;
  MissFlights& operator=(const MissFlights&) = delete;

  // What a follower found when its flight landed.
  enum class Landing {
    kLocal,   // the leader's answer was local: read the local copy
    kRows,    // the leader's back-end rows, copied for the follower
    kNothing  // the leader got nothing, or the wait ran out: read alone
  };

  // The flight of `key` to join: *leads true for its first caller, which
  // must land it. NULL when memory is short (the caller reads alone).
  std::shared_ptr<Flight> join(const std::string& key, bool* leads);
  // The leader's landing with its answer (may be NULL): a back-end answer
  // is read into memory and handed back as a copy, its rows kept for the
  // followers. Returns the leader's own answer (NULL when that was NULL, or
  // its rows could not be kept: then the leader reads again alone).
  IR4ResultSet* land(const std::shared_ptr<Flight>& flight, const std::string& key,
                     IR4ResultSet* answer);
  // A follower's wait, up to `waitMs`; with kRows, *rows is the copy
  // (owned by the caller, a back-end set).
  Landing await(const std::shared_ptr<Flight>& flight, long waitMs, IR4ResultSet** rows);

 private:
  // An owned copy of `rows` as a back-end answer, or NULL. Under m_mutex:
  // the copy reads `rows` from its first row.
  IR4ResultSet* copyOf(RowSnapshot& rows);

  qvcache::CacheContext& m_context;
  std::mutex m_mutex;
  std::condition_variable m_landed;
  // The flights in the air, by key.
  std::map<std::string, std::shared_ptr<Flight>> m_flights;
};

// The shared key of a miss.
std::string missKey(const void* table, const char* select, const char* where);

#endif  // QVMDB_CACHE_MISS_FLIGHTS_H_
