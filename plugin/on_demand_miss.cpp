// The on-demand side of a partial table beyond one insertion: misses of
// one key shared by the callers that make them at once, and the limit on
// the rows its local copy holds.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/mdb_cli.h"
#include "plugin/bqs_mdb_impl.h"
#include "store/mdb_tools.h"

namespace {

// A follower waits for its leader at most the back-end's default statement
// time-out: the leader's read is bounded by that, and a follower that
// waited longer would do better reading alone.
constexpr long kLongestWaitMs = 30000;

// Lands the leader's flight on every way out, an exception's included, so
// that no follower waits out its bound for a leader that has gone.
class LandOnExit {
 public:
  LandOnExit(MissFlights& flights, std::shared_ptr<MissFlights::Flight> flight, std::string key)
      : m_flights(flights), m_flight(std::move(flight)), m_key(std::move(key)) {}
  ~LandOnExit() {
    if (m_flight != nullptr) m_flights.land(m_flight, m_key, nullptr);
  }
  LandOnExit(const LandOnExit&) = delete;
  LandOnExit& operator=(const LandOnExit&) = delete;
  IR4ResultSet* land(IR4ResultSet* answer) {
    IR4ResultSet* mine = m_flights.land(m_flight, m_key, answer);
    m_flight = nullptr;
    return mine;
  }

 private:
  MissFlights& m_flights;
  std::shared_ptr<MissFlights::Flight> m_flight;
  const std::string m_key;
};

}  // namespace

IR4ResultSet* CMDBImpl::missOnce(int32 session, TableInfo* lpTable, const char* szSelect,
                                 const char* where, unsigned generation) {
  const std::string key = missKey(lpTable, szSelect, where);
  bool leads = false;
  std::shared_ptr<MissFlights::Flight> flight = m_missFlights.join(key, &leads);
  if (flight == nullptr) return cacheAndGetSet(session, lpTable, szSelect, where, generation);
  if (leads) {
    LandOnExit landing(m_missFlights, flight, key);
    IR4ResultSet* answer = cacheAndGetSet(session, lpTable, szSelect, where, generation);
    const bool had = answer != nullptr;
    answer = landing.land(answer);
    // Rows that could not be kept for the followers: the leader reads alone.
    return answer != nullptr || !had ? answer : getSetFromQVDB(lpTable, szSelect, where);
  }
  IR4ResultSet* rows = nullptr;
  switch (m_missFlights.await(flight, kLongestWaitMs, &rows)) {
    case MissFlights::Landing::kRows: return rows;
    case MissFlights::Landing::kLocal: {
      IR4ResultSet* set = getSetFromMDB(session, lpTable, szSelect, where);
      if (set != nullptr && set->isEmptySet() == 0) return set;
      // Dropped again since (a limit, a refresh): miss it afresh.
      if (set != nullptr) set->Release();
      break;
    }
    case MissFlights::Landing::kNothing: break;
  }
  return cacheAndGetSet(session, lpTable, szSelect, where);
}

int32 CMDBImpl::keepToLimit(int32 session, TableInfo* lpTable,
                            const std::vector<KeyValues>& inserted, int32 rows, int32* evicted) {
  *evicted = 0;
  DemandRecency* recency = m_demandLimits.of(lpTable);
  if (recency == nullptr || lpTable->iKeyNum <= 0) return 0;
  recency->admit(inserted);
  const long long bytes =
      recency->limitsBytes() ? cli_table_memory(session, lpTable->szTableName) : 0;
  const std::vector<KeyValues> victims = recency->victims(rows, bytes, inserted);
  if (victims.empty()) return 0;
  std::vector<std::string> selections;
  if (!m_lpTools->keySelections(*lpTable, victims, &selections) ||
      m_lpTools->removeSelected(session, selections, evicted) != 0) {
    // Undone with the insertion: the keys are still held.
    recency->admit(victims);
    *evicted = 0;
    return -1;
  }
  return 0;
}
