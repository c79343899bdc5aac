// The reader: routing, local reads, on-demand fill of partial tables and its
// shared misses, and answers from a last good copy.
#include "cache/reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/refresh_hold.h"
#include "cache/table_state.h"
#include "common/bounded_text.h"
#include "common/fallible_new.h"
#include "common/qv_assert.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "host/mdb_cli.h"
#include "store/mdb_tools.h"
#include "store/row_snapshot.h"
#include "store/table_key.h"

namespace qvcache {

namespace {

bool isEmptyText(const char* text) { return text == nullptr || text[0] == '\0'; }

// A whole-table read counts the table's rows. Written only when it changes:
// every whole-table read of every thread comes here, and a store each time
// would bounce the line.
void noteRecordCount(TableInfo& table, const char* where, int32 rows) {
  if (isEmptyText(where) && table.iRecordCount.load(std::memory_order_relaxed) != rows)
    table.iRecordCount.store(rows, std::memory_order_relaxed);
}

// insertReplacingKeys: the rows could not be read or the held rows of their
// keys not removed (insertSetInTransaction's failed copy).
constexpr int32 kInsertionFailed = -6;

// The session an on-demand insertion runs on. It never waits for the
// engine's hold: every open local set keeps that hold shared, the caller's
// own among them, and a writer waiting for it would hold back every reader
// of the node meanwhile. Closed on every way out, after an abort, so that
// no exclusive hold outlives the insertion.
struct InsertSession {
  explicit InsertSession(qvcache::CacheContext& cache)
      : impl(cache), session(cache.getUpdateSession()) {
    if (session >= 0) cli_set_lock_timeout(session, 0);
  }
  ~InsertSession() {
    if (session < 0) return;
    cli_abort(session);
    impl.closeUpdateSession(session);
  }
  InsertSession(const InsertSession&) = delete;
  InsertSession& operator=(const InsertSession&) = delete;
  qvcache::CacheContext& impl;
  const int32 session;
};

// Releases a result set on every way out unless it was handed on.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(IR4ResultSet* set) : m_set(set) {}
  ~ReleaseOnExit() {
    if (m_set != nullptr) m_set->Release();
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  // The set, no longer released here.
  IR4ResultSet* handOver() {
    IR4ResultSet* set = m_set;
    m_set = nullptr;
    return set;
  }
  void releaseNow() {
    if (m_set != nullptr) m_set->Release();
    m_set = nullptr;
  }

 private:
  IR4ResultSet* m_set;
};

enum class KeyClaim {
  kTaken,         // the exclusive hold is the insertion's, no local row selected
  kBusy,          // the hold is not free now
  kRefused,       // the local engine cannot run the condition
  kAlreadyLocal,  // the hold is taken, but local rows are selected already
};

// The key's local selection on the insertion's session. Fetched for update,
// it takes the engine's exclusive hold before any back-end row is consumed,
// shows that the engine runs the condition, and counts the rows it selects
// once the insertion is in.
class KeySelection {
 public:
  KeySelection(int32 session, const char* table, const char* where)
      : m_session(session), m_table(table), m_where(where) {}
  ~KeySelection() {
    if (m_statement >= 0) cli_free(m_statement);
  }
  KeySelection(const KeySelection&) = delete;
  KeySelection& operator=(const KeySelection&) = delete;

  KeyClaim claim(CMdbTools& tools) {
    char* text = tools.getLocalSelectSql(m_table, m_where);
    if (text == nullptr) return KeyClaim::kBusy;
    m_statement = cli_statement(m_session, text);
    delete[] text;
    const int32 selected = m_statement >= 0 ? cli_fetch(m_statement, 1) : m_statement;
    if (selected == kMdbLockTimeout) return KeyClaim::kBusy;
    if (selected < 0) {
      m_code = selected;
      return KeyClaim::kRefused;
    }
    return selected == 0 ? KeyClaim::kTaken : KeyClaim::kAlreadyLocal;
  }
  // Rows the condition selects now, inside the insertion's transaction; a
  // negative code when the fetch fails.
  int32 countNow() { return cli_fetch(m_statement, 0); }
  // The engine's code for a refused condition.
  int32 code() const { return m_code; }

 private:
  const int32 m_session;
  const char* m_table;
  const char* m_where;
  int32 m_statement = -1;
  int32 m_code = 0;
};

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

Reader::Reader(CacheContext& context, Backend& backend, const DemandLimits& limits)
    : m_context(context),
      m_backend(backend),
      m_limits(limits),
      m_lock(context.cacheLock()),
      m_insertion(context.insertionMutex()),
      m_missFlights(context),
      m_localReads(context) {}

IR4ResultSet* Reader::route(int32 session, TableInfo* lpTable, const char* szSelect,
                            const char* where) {
  if (!TableState::usable(*lpTable) || lpTable->iCachePolicy == 0) {
    IR4ResultSet* set = m_backend.read(lpTable, szSelect, where);
    return set != nullptr ? set : staleAnswer(session, lpTable, szSelect, where);
  }
  return readLocal(session, lpTable, szSelect, where);
}

IR4ResultSet* Reader::routeByKey(int32 session, TableInfo* lpTable, const char* szSelect,
                                 const char* where) {
  if (!TableState::usable(*lpTable)) {
    IR4ResultSet* set = m_backend.read(lpTable, szSelect, where);
    return set != nullptr ? set : staleAnswer(session, lpTable, szSelect, where);
  }
  if (lpTable->iCachePolicy == 1) return readLocal(session, lpTable, szSelect, where);

  // A partial table with a key answers locally only the keys it holds all
  // of: a condition that fixes no set of keys (another column, a range) may
  // select rows that were never fetched, so the back-end answers it.
  bool keyed = false;
  int32 keys = -1;
  DemandRecency* recency = m_limits.of(lpTable);
  std::vector<KeyValues> named;
  {
    // The key is replaced, with the table's description, under the write
    // lock only.
    RefreshReadHold hold(m_lock);
    keyed = lpTable->iKeyNum > 0;
    keys = keysFixedBy(*lpTable, where, recency != nullptr ? &named : nullptr);
  }
  if (keyed && keys < 0) return m_backend.read(lpTable, szSelect, where);

  // Read before the local select: a change of the table after this point
  // means the back-end rows fetched below may already be there, or be stale.
  unsigned generation = TableState::generation(*lpTable);
  int32 held = 0;
  IR4ResultSet* set = readLocal(session, lpTable, szSelect, where, &held);
  if (set == nullptr) return missOnce(session, lpTable, szSelect, where, generation);
  if (set->isEmptySet() != 0) {
    set->Release();
    return missOnce(session, lpTable, szSelect, where, generation);
  }
  if (keyed && held < keys) {
    // Some of the keys are held and some are not: caching the back-end's
    // rows would hold the first ones twice.
    set->Release();
    return m_backend.read(lpTable, szSelect, where);
  }
  if (recency != nullptr) recency->touch(named);
  return set;
}

IR4ResultSet* Reader::readLocal(int32 session, TableInfo* lpTable, const char* szSelect,
                                const char* where, int32* selectedRows) {
  if (session < 0 || lpTable == nullptr || szSelect == nullptr) return nullptr;
  // Held from before the table's description is read: a refresh that loads
  // the table again replaces it (and the local table) under the write lock.
  m_lock.ReadAcquire();
  if (lpTable->pFields == nullptr) {
    m_lock.ReadRelease();
    m_context.report(qvloc::kImplGetSetFromMDB, kReportLocalRead, lpTable->szTableName, szSelect);
    return nullptr;
  }
  int32 selected = 0;
  if (IR4ResultSet* reused = m_localReads.read(session, *lpTable, where, *m_context.storeTools(),
                                               &m_lock, &selected)) {
    noteRecordCount(*lpTable, where, selected);
    if (selectedRows != nullptr) *selectedRows = selected;
    return reused;
  }
  char* text = m_context.storeTools()->getLocalSelectSql(lpTable->szTableName, where);
  int32 statement = text != nullptr ? m_context.storeTools()->getStatement(session, text) : -1;
  QvValue* slots = statement >= 0 ? qvalloc::makeArray<QvValue>(lpTable->iFieldNum) : nullptr;
  // The set tells its NULLs through them (IResultSetNulls).
  int* nulls = slots != nullptr ? qvalloc::makeArray<int>(lpTable->iFieldNum) : nullptr;
  if (nulls == nullptr) {
    if (statement >= 0) m_context.storeTools()->freeStatement(statement);
    if (text != nullptr && statement < 0) {
      // The condition is the caller's text: say which and the engine's code.
      const std::string code = std::to_string(statement);
      m_context.report(qvloc::kImplGetSetFromMDBGetStatement, kReportLocalRead, "本地查询语句出错",
                       lpTable->szTableName, orNull(where), code.c_str());
    }
    m_lock.ReadRelease();
    delete[] slots;
    delete[] text;
    return nullptr;
  }

  IResultSetEx* set = nullptr;
  if (m_context.storeTools()->bindColumn(statement, lpTable->iFieldNum, lpTable->pFields, slots,
                                         nulls) != 0) {
    m_context.report(qvloc::kImplGetSetFromMDBBindColumn, kReportLocalRead, lpTable->szTableName,
                     szSelect);
  } else {
    int32 rows = doSelect(statement);
    if (rows < 0) {
      m_context.report(qvloc::kImplGetSetFromMDBDoSelect, kReportLocalRead, lpTable->szTableName,
                       szSelect);
    } else {
      noteRecordCount(*lpTable, where, rows);
      set = m_context.localSet(session, statement, rows, lpTable, slots, &m_lock, nulls, nullptr);
      if (selectedRows != nullptr) *selectedRows = rows;
      if (set != nullptr && set->getErrorCode() != 0) {
        // Its destruction gives back the statement, the slots and the hold.
        set->Release();
        delete[] text;
        return nullptr;
      }
    }
  }
  if (set == nullptr) {
    cli_commit(session);
    m_context.storeTools()->freeStatement(statement);
    CMdbTools::freeTextBuffers(lpTable->iFieldNum, lpTable->pFields, slots);
    m_lock.ReadRelease();
    delete[] slots;
    delete[] nulls;
  }
  delete[] text;
  return set;
}

int32 Reader::doSelect(int32 statement) {
  try {
    int32 rows = cli_fetch(statement, 0);
    if (rows < 0) return -2;
    int32 moved = cli_get_next(statement);
    if (moved == 0 || moved == kMdbNoMoreRows) return rows;
    return -3;
  } catch (...) {
    m_context.report(qvloc::kImplDoSelectCliFetch, kReportFetchException);
    return -1;
  }
}

bool Reader::checkLocalFields(int32 session, const char* szSelect, TableInfo* lpTable) {
  QV_REQUIRE(session >= 0, "session>=0", false);
  QV_REQUIRE(szSelect != nullptr, "szSelect", false);
  QV_REQUIRE(lpTable != nullptr, "lpTable", false);
  if (std::strcmp(szSelect, "*") == 0) return true;
  FieldDescriptor* described = nullptr;
  int described_count = cli_describe(session, lpTable->szTableName, &described);
  int32 names = 0;
  char** fields = qvcache::Backend::splitSelect(szSelect, &names);
  bool same = described_count >= 0 && fields != nullptr && described_count == names;
  for (int32 i = 0; same && i < names; ++i) {
    same = std::strcmp(fields[i], described[i].name) == 0;
  }
  std::free(described);
  qvcache::Backend::freeFieldList(fields, names);
  return same;
}

int32 Reader::insertReplacingKeys(int32 session, TableInfo* lpTable, IR4ResultSet* set, int32* rows,
                                  int32* removed, std::vector<KeyValues>* keys) {
  *removed = 0;
  if (lpTable->iKeyNum <= 0)
    return m_context.storeTools()->insertSetInTransaction(session, set, lpTable, rows);
  *rows = 0;
  // A key held already under a row that the local reading of the condition
  // does not select (the two engines read it differently, or the held row
  // is older than the back-end's) is replaced, never held twice.
  RowSnapshot fetched(lpTable->aKeyColumns, lpTable->iKeyNum);
  std::vector<std::string> selections;
  if (!fetched.append(set) ||
      !m_context.storeTools()->keySelections(*lpTable, fetched.keys(), &selections) ||
      m_context.storeTools()->removeSelected(session, selections, removed) != 0) {
    return kInsertionFailed;
  }
  if (keys != nullptr) *keys = fetched.keys();
  return m_context.storeTools()->insertSetInTransaction(session, &fetched, lpTable, rows);
}

IR4ResultSet* Reader::cacheAndGetSet(int32 session, TableInfo* lpTable, const char* szSelect,
                                     const char* where, unsigned generation) {
  const char* location = qvloc::kImplCacheAndGetSet;
  const char* table = lpTable->szTableName;
  IR4ResultSet* set = m_backend.read(lpTable, szSelect, where);
  if (set == nullptr) return nullptr;
  // A key the back-end does not hold either leaves nothing to keep.
  if (set->isEmptySet() != 0 || !checkLocalFields(session, szSelect, lpTable)) return set;

  InsertSession insertion(m_context);
  if (insertion.session < 0) {
    m_context.report(location, kReportQueryByKey, "获取内存数据库更新句柄失败", table, szSelect,
                     orNull(where));
    return set;
  }
  ReleaseOnExit pending(set);
  enum class Then { kAnswerFromTheseRows, kReadLocally, kReadBackEndAgain };
  Then then = Then::kAnswerFromTheseRows;
  {
    // No refresh can run while the read hold is kept, and no other insertion
    // while the mutex is: the generation check and the insertion are one step.
    RefreshReadHold hold(m_lock);
    qv::MutexLock guard(m_insertion);
    KeySelection key(insertion.session, table, where);
    if (TableState::generation(*lpTable) != generation || !TableState::usable(*lpTable)) {
      // The table changed since the local select: these rows may be there
      // already (another caller cached the key) or be older than the local
      // ones (a refresh ran). Or a refresh that failed before the caller
      // read the generation left the table to the back-end: caching now
      // would set it back to local answers over rows not known to be right.
      // Answer from them without keeping them.
    } else {
      switch (key.claim(*m_context.storeTools())) {
        case KeyClaim::kBusy:
          // Some local set is open (perhaps the caller's own, which it walks
          // while asking): the table is as good as before, and the next miss
          // tries again.
        case KeyClaim::kAlreadyLocal: break;
        case KeyClaim::kRefused:
          // The caller's local select failed the same way; with nothing
          // inserted, every call of this kind is answered by the back-end.
          if (m_unusableKeys.firstTime('r', table, where)) {
            m_context.report(location, kReportQueryByKey, "内存数据库不能执行该条件, 由数据库应答",
                             table, orNull(where), NumberText(key.code()).text);
          }
          break;
        case KeyClaim::kTaken: {
          int32 rows = 0;
          int32 removed = 0;
          std::vector<KeyValues> keys;
          const int32 inserted =
              insertReplacingKeys(insertion.session, lpTable, set, &rows, &removed, &keys);
          pending.releaseNow();
          // Rows that the local condition does not select all would be
          // fetched and inserted again at the next call.
          const bool selected = inserted == 0 && key.countNow() == rows;
          const int32 held = std::max(0, lpTable->iRecordCount.load() - removed) + rows;
          int32 dropped = 0;
          if (selected && keepToLimit(insertion.session, lpTable, keys, held, &dropped) != 0) {
            // The table as it was; the rows are released already.
            cli_abort(insertion.session);
            then = Then::kReadBackEndAgain;
            break;
          }
          if (inserted == 0 && !selected) {
            cli_abort(insertion.session);
            if (m_unusableKeys.firstTime('d', table, where)) {
              m_context.report(location, kReportQueryByKey,
                               "内存数据库按该条件选出的记录与数据库不同, 不缓存", table,
                               orNull(where));
            }
            then = Then::kReadBackEndAgain;
          } else if (inserted != 0 || cli_commit(insertion.session) != kMdbOk) {
            cli_abort(insertion.session);
            m_context.report(location, kReportQueryByKey, "向缓存表插入数据失败", table, szSelect,
                             orNull(where));
            // Nothing of the key is left in the table, but a key that cannot
            // be copied leaves the table to the back-end until a refresh.
            // Rows of other columns than the local table's: the back-end table
            // changed, and only a load that describes it again brings it back.
            TableState::insertionFailed(*lpTable, inserted == -7);
            then = Then::kReadBackEndAgain;
          } else {
            TableState::inserted(*lpTable);
            lpTable->iRecordCount.store(std::max(0, held - dropped));
            then = Then::kReadLocally;
          }
          break;
        }
      }
    }
    // The engine's hold, taken by the claim, ends with the mutex (a no-op
    // after the commit).
    cli_abort(insertion.session);
  }
  // Outside the hold: a back-end round trip must not hold up refreshes.
  if (then == Then::kReadBackEndAgain) return m_backend.read(lpTable, szSelect, where);
  if (then == Then::kReadLocally) return readLocal(session, lpTable, szSelect, where);
  return pending.handOver();
}

IR4ResultSet* Reader::missOnce(int32 session, TableInfo* lpTable, const char* szSelect,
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
    return answer != nullptr || !had ? answer : m_backend.read(lpTable, szSelect, where);
  }
  IR4ResultSet* rows = nullptr;
  switch (m_missFlights.await(flight, kLongestWaitMs, &rows)) {
    case MissFlights::Landing::kRows: return rows;
    case MissFlights::Landing::kLocal: {
      IR4ResultSet* set = readLocal(session, lpTable, szSelect, where);
      if (set != nullptr && set->isEmptySet() == 0) return set;
      // Dropped again since (a limit, a refresh): miss it afresh.
      if (set != nullptr) set->Release();
      break;
    }
    case MissFlights::Landing::kNothing: break;
  }
  return cacheAndGetSet(session, lpTable, szSelect, where, TableState::generation(*lpTable));
}

int32 Reader::keepToLimit(int32 session, TableInfo* lpTable, const std::vector<KeyValues>& inserted,
                          int32 rows, int32* evicted) {
  *evicted = 0;
  DemandRecency* recency = m_limits.of(lpTable);
  if (recency == nullptr || lpTable->iKeyNum <= 0) return 0;
  recency->admit(inserted);
  const long long bytes =
      recency->limitsBytes() ? cli_table_memory(session, lpTable->szTableName) : 0;
  const std::vector<KeyValues> victims = recency->victims(rows, bytes, inserted);
  if (victims.empty()) return 0;
  std::vector<std::string> selections;
  if (!m_context.storeTools()->keySelections(*lpTable, victims, &selections) ||
      m_context.storeTools()->removeSelected(session, selections, evicted) != 0) {
    // Undone with the insertion: the keys are still held.
    recency->admit(victims);
    *evicted = 0;
    return -1;
  }
  return 0;
}

IR4ResultSet* Reader::staleAnswer(int32 session, TableInfo* lpTable, const char* szSelect,
                                  const char* where) {
  // A partial table's local rows are a part of the table: a key it never
  // held would be answered "no row".
  if (!lpTable->bStaleAnswers || lpTable->iCachePolicy != 1) return nullptr;
  if (!TableState::lastGoodKept(*lpTable)) return nullptr;
  IR4ResultSet* set = readLocal(session, lpTable, szSelect, where);
  if (set == nullptr) return nullptr;
  // Asked again under the read hold the set keeps: a refresh that broke
  // off half-way while this caller waited for the hold has cleared it, and
  // its rows are not a copy of anything.
  if (!TableState::lastGoodKept(*lpTable)) {
    set->Release();
    return nullptr;
  }
  ++lpTable->iStaleAnswers;
  if (TableState::firstStaleAnswer(*lpTable)) {
    m_context.report(qvloc::kImplStaleAnswer, kReportBackendRead,
                     "后端不可用, 以最后一次的本地副本应答", lpTable->szTableName,
                     where != nullptr ? where : "");
  }
  return set;
}

}  // namespace qvcache
