// A back-end service and connection that run nothing, for tests of what the
// plug-in asks of the back-end and gives back to it.
#ifndef QVMDB_TESTS_SUPPORT_FAKE_BACKEND_H_
#define QVMDB_TESTS_SUPPORT_FAKE_BACKEND_H_

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/qvdb.h"

namespace qvtest {

// Refuses every statement (update -1, query NULL) and counts the times it is
// given back; with `events`, each close is also written there as
// "connection closed", in order with the test's other events. Owned by the
// test: Release and closeConnection never destroy it.
class FakeConnection final : public IQVDBConnection {
 public:
  FakeConnection() = default;
  explicit FakeConnection(std::vector<std::string>* events) : m_events(events) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 reservedConn3() override { return 0; }
  int32 executeUpdate(const char*) override { return -1; }
  IR4ResultSet* executeQuery(const char*) override { return nullptr; }
  int32 reservedConn6() override { return 0; }
  int32 reservedConn7() override { return 0; }
  int32 closeConnection() override {
    ++closed;
    if (m_events != nullptr) m_events->push_back("connection closed");
    return 0;
  }
  int closed = 0;

 private:
  std::vector<std::string>* m_events = nullptr;
};

// Knows a fixed set of data sources, hands out its one connection for each
// of them, and keeps every data source asked for ("(NULL)" for NULL). Given
// sources that are down, it offers IQVDBSources, which knows them too,
// though no connection to them can be had.
class FakeQVDB final : public IQVDBService, private IQVDBSources {
 public:
  explicit FakeQVDB(std::set<std::string> known, std::set<std::string> down = {})
      : m_known(std::move(known)), m_down(std::move(down)) {}
  int32 QueryInterface(const char* id, void** out) override {
    if (m_down.empty() || id == nullptr || std::string(id) != kQVDBSourcesId) return 0;
    *out = static_cast<IQVDBSources*>(this);
    return 1;
  }
  int32 hasDataSource(const char* name) override {
    return name != nullptr && (m_known.count(name) != 0 || m_down.count(name) != 0) ? 1 : 0;
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  IQVDBConnection* getConnection(const char* dataSource) override {
    asked.emplace_back(dataSource != nullptr ? dataSource : "(NULL)");
    if (dataSource == nullptr || m_known.count(dataSource) == 0) return nullptr;
    ++opened;
    return &connection;
  }
  std::vector<std::string> asked;
  int opened = 0;
  FakeConnection connection;

 private:
  std::set<std::string> m_known;
  std::set<std::string> m_down;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_FAKE_BACKEND_H_
