/*
 * Answers two SQL forms from tables held in memory, in place of a real database. A caller gets a
 * connection from the service, and the connection passes each text to runUpdate or runQuery of the
 * backend that made it. Both record the text, match it against a regular expression and look up
 * the table and columns by exact name. A query copies its rows into a set, which is then read
 * without the lock. The mutex guards the tables and the recorded texts.
 */
#include "tests/windows/memory_backend.h"

#include <cstring>
#include <regex>
#include <utility>

namespace wintest {
namespace {

// Groups: 1 the column list, 2 the table, 3 and 4 the two sides of the condition, both unmatched
// when there is no "where". Ignoring case helps the keywords only, since names are looked up
// exactly later.
const std::regex& selectForm() {
  static const std::regex form(
      R"(^\s*select\s+(.+?)\s+from\s+(\w+)(?:\s+where\s+(\w+)\s*=\s*('[^']*'|-?\d+))?\s*$)",
      std::regex::icase);
  return form;
}

// Groups: 1 the table, 2 and 3 the column to set and its literal, 4 and 5 the key column and its
// literal. The condition is required.
const std::regex& updateForm() {
  static const std::regex form(
      R"(^\s*update\s+(\w+)\s+set\s+(\w+)\s*=\s*('[^']*'|-?\d+)\s+where\s+(\w+)\s*=\s*('[^']*'|-?\d+)\s*$)",
      std::regex::icase);
  return form;
}

// A literal's value: a quoted text without its quotes, a number as written.
std::string literalValue(const std::string& literal) {
  // 'zwei' with its quotes has 6 characters, so substr(1, 4) gives zwei.
  if (literal.size() >= 2 && literal.front() == '\'') return literal.substr(1, literal.size() - 2);
  return literal;
}

// A forward-only set over rows copied at query time.
class MemoryRowSet final : public qvrt::RowSetBase {
 public:
  MemoryRowSet(std::vector<qvrt::ColumnInfo> columns, std::vector<Row> rows)
      : m_rows(std::move(rows)) {
    columns_ = std::move(columns);
  }
  // The pointer leads into the set's own rows, so it stays good after nextRow, until the set is
  // destroyed.
  const char* getStrByIndex(int32 index) override {
    if (!valid(index) || m_row >= m_rows.size()) return nullptr;
    return m_rows[m_row][static_cast<std::size_t>(index)].c_str();
  }
  double getDoubleByIndex(int32 index) override { return qvrt::textToDouble(getStrByIndex(index)); }
  int32 getIntByIndex(int32 index) override { return qvrt::textToInt(getStrByIndex(index)); }
  int32 nextRow() override {
    // Stops one past the last row. The result is 0 even there, so a reader must ask isEndOfSet.
    if (m_row < m_rows.size()) ++m_row;
    return 0;
  }
  int32 isEndOfSet() override { return m_row >= m_rows.size() ? 1 : 0; }
  int32 isEmptySet() override { return m_rows.empty() ? 1 : 0; }

 private:
  std::vector<Row> m_rows;
  std::size_t m_row = 0;
};

class MemoryConnection final : public IQVDBConnection {
 public:
  explicit MemoryConnection(MemoryBackend* backend) : m_backend(backend) {}
  int32 QueryInterface(const char*, void** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32 AddRef() override { return 1; }
  // AddRef counts nothing, so the first Release or closeConnection destroys the object; call just
  // one of them, once.
  int32 Release() override { return closeConnection(); }
  int32 reservedConn3() override { return 0; }
  int32 executeUpdate(const char* sql) override { return m_backend->runUpdate(sql); }
  IR4ResultSet* executeQuery(const char* sql) override { return m_backend->runQuery(sql); }
  int32 reservedConn6() override { return 0; }
  int32 reservedConn7() override { return 0; }
  int32 closeConnection() override {
    delete this;
    return 0;
  }

 private:
  // Private, so that a connection can only be made with new and ended through closeConnection.
  ~MemoryConnection() = default;
  MemoryBackend* m_backend;
};

}  // namespace

int MemoryBackend::Table::column(const std::string& name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

void MemoryBackend::addTable(const std::string& name, std::vector<qvrt::ColumnInfo> columns,
                             std::vector<Row> rows) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Replaces a table of the same name. Each row needs a value for every column, because statements
  // index rows by column position.
  m_tables[name] = Table{std::move(columns), std::move(rows)};
}

std::vector<std::string> MemoryBackend::statements() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_statements;
}

void MemoryBackend::clearStatements() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_statements.clear();
}

std::vector<Row> MemoryBackend::rows(const std::string& table) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_tables.find(table);
  // An unknown table looks the same as one without rows.
  return found == m_tables.end() ? std::vector<Row>() : found->second.rows;
}

int32 MemoryBackend::QueryInterface(const char* id, void** out) {
  if (id != nullptr && std::strcmp(id, "com.marovek.tulda.qvdb") == 0) {
    if (out != nullptr) *out = static_cast<IQVDBService*>(this);
    return 1;
  }
  if (out != nullptr) *out = nullptr;
  return 0;
}

IQVDBConnection* MemoryBackend::getConnection(const char* dataSource) {
  if (dataSource == nullptr || m_dataSource != dataSource) return nullptr;
  // The caller must close the connection, and the backend must outlive it.
  return new MemoryConnection(this);
}

int32 MemoryBackend::runUpdate(const char* sql) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Recorded before matching, so refused texts are listed too. NULL becomes "(null)", which fits
  // no form and ends in -3.
  m_statements.emplace_back(sql != nullptr ? sql : "(null)");
  std::smatch parts;
  // The groups in parts point into this string, so it must stay unchanged while they are read.
  const std::string text = m_statements.back();
  if (!std::regex_match(text, parts, updateForm())) return -3;
  auto found = m_tables.find(parts[1].str());
  if (found == m_tables.end()) return -3;
  Table& table = found->second;
  const int target = table.column(parts[2].str());
  const int key = table.column(parts[4].str());
  if (target < 0 || key < 0) return -3;
  const std::string value = literalValue(parts[3].str());
  const std::string keyValue = literalValue(parts[5].str());
  // Values compare as text, so 02 does not match 2. Every matching row changes, and no match still
  // gives 0.
  for (Row& row : table.rows) {
    if (row[static_cast<std::size_t>(key)] == keyValue) row[static_cast<std::size_t>(target)] = value;
  }
  return 0;
}

IR4ResultSet* MemoryBackend::runQuery(const char* sql) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_statements.emplace_back(sql != nullptr ? sql : "(null)");
  std::smatch parts;
  const std::string text = m_statements.back();
  if (!std::regex_match(text, parts, selectForm())) return nullptr;
  auto found = m_tables.find(parts[2].str());
  if (found == m_tables.end()) return nullptr;
  const Table& table = found->second;

  std::vector<int> picked;
  const std::string list = parts[1].str();
  if (list == "*") {
    for (std::size_t i = 0; i < table.columns.size(); ++i) picked.push_back(static_cast<int>(i));
  } else {
    // Each word is taken as a column name, in the order asked: "name, id" picks 1 and then 0 in a
    // table of id and name. One unknown word refuses the whole query.
    static const std::regex name(R"(\w+)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name);
         it != std::sregex_iterator(); ++it) {
      const int index = table.column(it->str());
      if (index < 0) return nullptr;
      picked.push_back(index);
    }
  }
  // The condition compares a column, or a number as in "1=0" (no rows), with
  // a literal.
  int key = -1;
  std::string keyValue;
  bool none = false;
  if (parts[3].matched) {
    const std::string left = parts[3].str();
    keyValue = literalValue(parts[4].str());
    // For "1=0" the texts differ, so none is set; for "1=1" key stays -1 and all rows pass.
    if (std::regex_match(left, std::regex(R"(\d+)"))) {
      none = left != keyValue;
    } else {
      key = table.column(left);
      if (key < 0) return nullptr;
    }
  }

  std::vector<qvrt::ColumnInfo> columns;
  // Filled even when no row matches, so an empty set still describes its columns.
  for (int index : picked) columns.push_back(table.columns[static_cast<std::size_t>(index)]);
  std::vector<Row> rows;
  for (const Row& row : table.rows) {
    if (none) break;
    if (key >= 0 && row[static_cast<std::size_t>(key)] != keyValue) continue;
    Row out;
    for (int index : picked) out.push_back(row[static_cast<std::size_t>(index)]);
    rows.push_back(std::move(out));
  }
  return new MemoryRowSet(std::move(columns), std::move(rows));
}

}  // namespace wintest
