// A back-end database held in memory, the Windows test host's stand-in for
// the runtime's SQLite driver (SQLite has no Windows build here). It
// understands exactly the statement forms that the cache sends for loading,
// keyed reads, refreshes and single-column updates:
//
//   select * | a, b from T [where c = v]   (c may be a number: "1=0")
//   UPDATE T SET c = v WHERE k = w
//
// with v and w integers or '...' texts. Any other text fails (NULL, or -3 from
// executeUpdate), so a statement the host did not expect shows up in its
// checks. Every text received is recorded. Callable from any thread.
#ifndef QVMDB_TESTS_WINDOWS_MEMORY_BACKEND_H_
#define QVMDB_TESTS_WINDOWS_MEMORY_BACKEND_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/qvdb.h"
#include "platform/runtime/qvdb/row_set.h"

namespace wintest {

using Row = std::vector<std::string>;

class MemoryBackend final : public IQVDBService {
 public:
  // Connections are given for `dataSource` only.
  explicit MemoryBackend(std::string dataSource) : m_dataSource(std::move(dataSource)) {}
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;

  void addTable(const std::string& name, std::vector<qvrt::ColumnInfo> columns,
                std::vector<Row> rows);
  // The statement texts received so far, in order.
  std::vector<std::string> statements() const;
  void clearStatements();
  // The back-end rows of a table, in insertion order.
  std::vector<Row> rows(const std::string& table) const;

  // The service counts no references; it lives as long as the host keeps it.
  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  IQVDBConnection* getConnection(const char* dataSource) override;

  // What a connection runs: 0 or -3; a set owned by the caller or NULL.
  int32 runUpdate(const char* sql);
  IR4ResultSet* runQuery(const char* sql);

 private:
  struct Table {
    std::vector<qvrt::ColumnInfo> columns;
    std::vector<Row> rows;
    int column(const std::string& name) const;
  };

  std::string m_dataSource;
  mutable std::mutex m_mutex;
  std::map<std::string, Table> m_tables;
  std::vector<std::string> m_statements;
};

}  // namespace wintest

#endif  // QVMDB_TESTS_WINDOWS_MEMORY_BACKEND_H_
