/*
 * Lets callers that ask for one key at the same time share a single answer. join finds or creates
 * the key's flight, land publishes the leader's result and wakes the waiters, and await turns that
 * result into a follower's own copy. The map holds a flight only until it lands; after that the
 * callers' shared pointers keep its rows alive.
 */
#include "cache/miss_flights.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "common/fallible_new.h"

struct MissFlights::Flight {
  bool landed = false;
  Landing landing = Landing::kNothing;
  // The leader's back-end rows, read again for each follower's copy.
  std::unique_ptr<RowSnapshot> rows;
};

// Rewinds before and after, since append moves the cursor of rows that the next follower reads
// from the start.
IR4ResultSet* MissFlights::copyOf(RowSnapshot& rows) {
  RowSnapshot* copy = RowSnapshot::makeOwned(nullptr, 0);
  if (copy == nullptr) return nullptr;
  rows.rewind();
  const bool whole = copy->append(&rows);
  rows.rewind();
  IR4ResultSet* answer = whole ? m_context.passThroughSet(copy, nullptr) : nullptr;
  if (answer == nullptr) copy->Release();
  return answer;
}

// The NUL separators keep the parts apart: "a" with "bc" and "ab" with "c" differ. NULL and empty
// text give the same key.
std::string missKey(const void* table, const char* select, const char* where) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", table);
  std::string key(address);
  key.push_back('\0');
  key += select != nullptr ? select : "";
  key.push_back('\0');
  key += where != nullptr ? where : "";
  return key;
}

std::shared_ptr<MissFlights::Flight> MissFlights::join(const std::string& key, bool* leads) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_flights.find(key);
  if (found != m_flights.end()) {
    *leads = false;
    return found->second;
  }
  std::shared_ptr<Flight> flight(qvalloc::make<Flight>());
  if (flight == nullptr) return nullptr;
  m_flights.emplace(key, flight);
  *leads = true;
  return flight;
}

IR4ResultSet* MissFlights::land(const std::shared_ptr<Flight>& flight, const std::string& key,
                                IR4ResultSet* answer) {
  Landing landing = Landing::kNothing;
  std::unique_ptr<RowSnapshot> rows;
  if (answer != nullptr && static_cast<IResultSetEx*>(answer)->isBackEndSet() == 0) {
    landing = Landing::kLocal;
  } else if (answer != nullptr) {
    rows.reset(qvalloc::make<RowSnapshot>(nullptr, 0));
    const bool kept = rows != nullptr && rows->append(answer);
    answer->Release();
    answer = nullptr;
    if (kept) {
      // No lock yet: the rows are still this call's own. If this copy fails, followers still get
      // kRows and try theirs.
      answer = copyOf(*rows);
      landing = Landing::kRows;
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // A later miss of the key starts a flight of its own: this one's rows
  // answer only the callers that waited for them.
  m_flights.erase(key);
  flight->landing = landing;
  flight->rows = std::move(rows);
  flight->landed = true;
  m_landed.notify_all();
  return answer;
}

MissFlights::Landing MissFlights::await(const std::shared_ptr<Flight>& flight, long waitMs,
                                        IR4ResultSet** rows) {
  *rows = nullptr;
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate covers a flight landed before the wait began, and spurious wake-ups.
  if (!m_landed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return flight->landed; })) {
    return Landing::kNothing;
  }
  if (flight->landing != Landing::kRows) return flight->landing;
  *rows = copyOf(*flight->rows);
  return *rows != nullptr ? Landing::kRows : Landing::kNothing;
}
