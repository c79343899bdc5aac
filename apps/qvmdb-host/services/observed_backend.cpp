/*
 * Wraps a database service in layers: getConnection gives an ObservedConnection, whose
 * executeQuery gives a CountingSet when the watcher wants the query's rows counted. Calls pass
 * down to the inner objects, while counts go up to the service, to the watcher and to two
 * thread-local figures. When memory for a wrapper runs out, the inner object is handed out bare,
 * so observing never costs the plug-in its connection or its rows. Connections and sets have a
 * single owner and delete themselves when given back.
 */
#include "apps/qvmdb-host/services/observed_backend.h"
#include "host/component_ids.h"

#include <cstring>
#include <new>

namespace {

thread_local std::uint64_t t_queries = 0;
// -1 means not known, which keeps it apart from an update that changed 0 rows.
thread_local std::int64_t t_changed = -1;

// A query's set whose rows are counted as they are handed out. Everything
// else goes straight through.
class CountingSet final : public IR4ResultSet {
 public:
  CountingSet(IR4ResultSet* inner, QueryWatcher* watcher, std::atomic<std::int64_t>* rows)
      : m_inner(inner), m_watcher(watcher), m_rows(rows) {
    // A new set already stands on its first row, so that row is counted here and the others in
    // nextRow. For three rows this adds 1, the next two steps add 1 each, and the step onto the
    // end adds nothing: 3. An empty set stays at 0.
    if (m_inner->isEndOfSet() == 0) ++*m_rows;
  }
  int32 QueryInterface(const char* id, void** out) override {
    return m_inner->QueryInterface(id, out);
  }
  // References are not counted: the first Release ends the object, whatever AddRef calls came
  // before it.
  int32 AddRef() override { return 1; }
  int32 Release() override {
    // A set given back before its end, or whose reading failed, was not
    // copied whole.
    const bool whole = !m_failed && m_inner->isEndOfSet() != 0;
    // The order matters: the end of the set is asked for before the inner set is given back, and
    // the watcher is told before this object, which holds its pointer, is deleted.
    m_inner->Release();
    m_watcher->closed(m_rows, whole);
    delete this;
    return 0;
  }
  int32 getColCount() override { return m_inner->getColCount(); }
  const char* getColName(int32 i) override { return m_inner->getColName(i); }
  char getColType(int32 i) override { return m_inner->getColType(i); }
  int32 getColScale(int32 i) override { return m_inner->getColScale(i); }
  int32 getColWidth(int32 i) override { return m_inner->getColWidth(i); }
  int32 findColIndex(const char* name) override { return m_inner->findColIndex(name); }
  const char* getStrByIndex(int32 i) override { return m_inner->getStrByIndex(i); }
  const char* getStrByName(const char* name) override { return m_inner->getStrByName(name); }
  char getCharByIndex(int32 i) override { return m_inner->getCharByIndex(i); }
  char getCharByName(const char* name) override { return m_inner->getCharByName(name); }
  double getDoubleByIndex(int32 i) override { return m_inner->getDoubleByIndex(i); }
  double getDoubleByName(const char* name) override { return m_inner->getDoubleByName(name); }
  int32 getIntByIndex(int32 i) override { return m_inner->getIntByIndex(i); }
  int32 getIntByName(const char* name) override { return m_inner->getIntByName(name); }
  const void* getDataByIndex(int32 i, int32* length) override {
    return m_inner->getDataByIndex(i, length);
  }
  const void* getDataByName(const char* name, int32* length) override {
    return m_inner->getDataByName(name, length);
  }
  int32 reservedOp() override { return m_inner->reservedOp(); }
  int32 nextRow() override {
    int32 result = m_inner->nextRow();
    // The failure is remembered until Release, so a set that failed once is not reported whole
    // even if it later stands at its end.
    if (result != 0) m_failed = true;
    if (m_inner->isEndOfSet() == 0) ++*m_rows;
    return result;
  }
  int32 isEndOfSet() override { return m_inner->isEndOfSet(); }
  int32 isEmptySet() override { return m_inner->isEmptySet(); }
  int32 destroy() override {
    // The object is gone after this, so a caller uses either destroy or Release, not both.
    Release();
    return 0;
  }

 private:
  ~CountingSet() = default;
  IR4ResultSet* m_inner;
  QueryWatcher* m_watcher;
  std::atomic<std::int64_t>* m_rows;
  bool m_failed = false;
};

class ObservedConnection final : public IQVDBConnection {
 public:
  ObservedConnection(ObservedBackEnd* service, IQVDBConnection* inner)
      : m_service(service), m_inner(inner) {}
  // A read in parts would pass the watcher by: its rows are counted per
  // query, and the parts are not queries of this connection.
  int32 QueryInterface(const char* id, void** out) override {
    // Only refused while a watcher is set; `out` is then left as the caller had it. Without a
    // watcher the inner connection answers.
    if (id != nullptr && std::strcmp(id, kQVDBPartsId) == 0 && m_service->watcher() != nullptr) {
      return 0;
    }
    return m_inner->QueryInterface(id, out);
  }
  int32 AddRef() override { return 1; }
  // Releasing is closing: both close the inner connection and delete this object, so only one of
  // them may be called.
  int32 Release() override { return closeConnection(); }
  int32 reservedConn3() override { return m_inner->reservedConn3(); }
  int32 executeUpdate(const char* sql) override {
    m_service->countUpdate();
    // Cleared before the statement runs, so that a failed update does not leave the figure of an
    // earlier one: after an update of 5 rows, a failing one reads as -1, not 5.
    ObservedBackEnd::noteChangedRows(-1);
    const int32 result = m_inner->executeUpdate(sql);
    // The count is asked for only after a success, and stays -1 when the connection offers no
    // IQVDBChanges.
    IQVDBChanges* changes = result == 0 ? changesOf(m_inner) : nullptr;
    if (changes != nullptr) ObservedBackEnd::noteChangedRows(changes->lastChangedRows());
    return result;
  }
  IR4ResultSet* executeQuery(const char* sql) override {
    // Counted before it runs, so queries that fail are in the figure too.
    m_service->countQuery();
    IR4ResultSet* set = m_inner->executeQuery(sql);
    // Read once, after the query ran, and handed to the set: opened and closed thus reach the same
    // watcher even if watch changes it in between.
    QueryWatcher* watcher = m_service->watcher();
    if (set == nullptr || watcher == nullptr) return set;
    std::atomic<std::int64_t>* rows = watcher->opened(sql);
    if (rows == nullptr) return set;
    IR4ResultSet* counted = new (std::nothrow) CountingSet(set, watcher, rows);
    if (counted == nullptr) {
      // The bare set cannot report its own end, so the table that opened has just started is ended
      // here, as not whole.
      watcher->closed(rows, false);
      return set;
    }
    return counted;
  }
  int32 reservedConn6() override { return m_inner->reservedConn6(); }
  int32 reservedConn7() override { return m_inner->reservedConn7(); }
  int32 closeConnection() override {
    int32 result = m_inner->closeConnection();
    delete this;
    return result;
  }

 private:
  ~ObservedConnection() = default;
  ObservedBackEnd* m_service;
  IQVDBConnection* m_inner;
};

}  // namespace

ObservedBackEnd::ObservedBackEnd(IQVDBService* inner) : m_inner(inner) {}

std::uint64_t ObservedBackEnd::queriesOnThisThread() { return t_queries; }

std::int64_t ObservedBackEnd::changedRowsOnThisThread() { return t_changed; }

void ObservedBackEnd::forgetChangedRows() { t_changed = -1; }

// Every negative figure becomes -1, so readers have one value to test for.
void ObservedBackEnd::noteChangedRows(std::int64_t rows) { t_changed = rows < 0 ? -1 : rows; }

void ObservedBackEnd::countQuery() {
  // The service's total is atomic because connections on several threads share it; the thread's
  // own figure needs no such care.
  ++m_queries;
  ++t_queries;
}

ObservedBackEnd::~ObservedBackEnd() {
  if (m_inner != nullptr) m_inner->Release();
}

int32 ObservedBackEnd::QueryInterface(const char* id, void** out) {
  if (id != nullptr && std::strcmp(id, kQVDBSourcesId) == 0 && m_inner != nullptr) {
    // The caller gets the inner service's own interface, so what it does through it does not pass
    // this object's counters.
    return m_inner->QueryInterface(id, out);
  }
  return CountedService::QueryInterface(id, out);
}

IQVDBConnection* ObservedBackEnd::getConnection(const char* dataSource) {
  IQVDBConnection* inner = m_inner != nullptr ? m_inner->getConnection(dataSource) : nullptr;
  if (inner == nullptr) return nullptr;
  // The connection keeps a plain pointer to this service and takes no reference, so the service
  // must outlive its connections.
  IQVDBConnection* observed = new (std::nothrow) ObservedConnection(this, inner);
  if (observed == nullptr) return inner;
  return observed;
}
