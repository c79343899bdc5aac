// A fresh local database per test, and a table record that owns what the
// store tools hang on it.
#ifndef QVMDB_TESTS_SUPPORT_STORE_ENGINE_FIXTURE_H_
#define QVMDB_TESTS_SUPPORT_STORE_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/mdb_records.h"
#include "host/mdb_cli.h"

namespace qvtest {

// A configured table as the loader sees it: name and indexes, plus what
// createDescriptorByResultSet attaches.
struct TableRecord {
  explicit TableRecord(std::string tableName,
                       std::vector<std::pair<std::string, int32>> indexes = {})
      : name(std::move(tableName)) {
    info.szTableName = &name[0];
    // Lists grow at the front, as the configuration reader builds them.
    for (auto& index : indexes) indexNames.push_back(index.first);
    indexRecords.resize(indexes.size());
    IndexInfo* head = nullptr;
    for (std::size_t i = indexes.size(); i-- > 0;) {
      indexRecords[i] = IndexInfo{&indexNames[i][0], indexes[i].second, head};
      head = &indexRecords[i];
    }
    info.lpIndexs = head;
  }
  ~TableRecord() {
    delete[] info.pFields;
    delete[] info.pColumns;
  }
  TableRecord(const TableRecord&) = delete;
  TableRecord& operator=(const TableRecord&) = delete;

  std::string name;
  std::vector<std::string> indexNames;
  std::vector<IndexInfo> indexRecords;
  TableInfo info{};
};

class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    static std::atomic<int> counter{0};
    char pattern[] = "/tmp/qvmdb-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_dbName = "store_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    session = openSession();
    ASSERT_GE(session, 0);
  }
  void TearDown() override {
    for (int s : m_sessions) cli_close(s);
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  // One more session on the same database.
  int openSession() { return openDatabase(m_dbName, 0); }

  // A session on another database of this test, holding at most `sizeLimit`
  // bytes (0: no limit).
  int openDatabase(const std::string& name, std::size_t sizeLimit) {
    const std::string file = m_dir + "/" + name + ".fdb";
    const std::size_t initial = sizeLimit != 0 ? sizeLimit / 4 : 16u << 20;
    int s = cli_create(name.c_str(), file.c_str(), 0, 0, initial, initial, 524288, sizeLimit);
    if (s >= 0) m_sessions.push_back(s);
    return s;
  }
  std::string databaseName(const char* suffix) const { return m_dbName + "_" + suffix; }

  // Rows of `table` as another session sees them, or the engine's negative
  // code when that session cannot read now. The probe never waits.
  int visibleRows(const char* table) {
    if (m_probe < 0) {
      m_probe = openSession();
      if (m_probe < 0) return m_probe;
      cli_set_lock_timeout(m_probe, 0);
    }
    std::string sql = std::string("select * from ") + table;
    int statement = cli_statement(m_probe, sql.c_str());
    if (statement < 0) return statement;
    int rows = cli_fetch(statement, 0);
    cli_free(statement);
    cli_commit(m_probe);
    return rows;
  }

  int session = -1;

 private:
  std::string m_dir;
  std::string m_dbName;
  std::vector<int> m_sessions;
  int m_probe = -1;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_STORE_ENGINE_FIXTURE_H_
