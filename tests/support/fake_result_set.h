// A back-end result set held in memory, standing in for the host's database
// service in the store and result-set tests.
#ifndef QVMDB_TESTS_SUPPORT_FAKE_RESULT_SET_H_
#define QVMDB_TESTS_SUPPORT_FAKE_RESULT_SET_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/qvdb.h"
#include "host/result_set.h"

namespace qvtest {

struct FakeColumn {
  std::optional<std::string> name;  // nullopt: getColName gives NULL
  char type;
  int32 width;
  int32 scale;
};

// One cell: its text for getStrByIndex (nullopt: a NULL pointer), its
// numbers, and whether it is an SQL NULL.
struct FakeCell {
  std::optional<std::string> text;
  int32 i = 0;
  double d = 0.0;
  bool null = false;
};
inline FakeCell textCell(std::string text) { return FakeCell{std::move(text), 0, 0.0}; }
inline FakeCell nullCell() { return FakeCell{std::nullopt, 0, 0.0}; }
// An SQL NULL as the runtime's sets read it: "", 0, 0.0, told by the
// extension.
inline FakeCell sqlNull() { return FakeCell{std::string(), 0, 0.0, true}; }
// A back-end reads an integer cell as a double too.
inline FakeCell intCell(int32 v) { return FakeCell{std::to_string(v), v, static_cast<double>(v)}; }
// A number as a back-end shows it: by default its shortest exact decimal
// ("3.25", "10000000000"), or the given text (a driver that prints the
// column's scale shows 3.14159 as "3.14").
inline FakeCell doubleCell(double v, const char* text = nullptr) {
  if (text != nullptr) return FakeCell{std::string(text), 0, v};
  char shown[40];
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(shown, sizeof shown, "%.*g", digits, v);
    if (std::strtod(shown, nullptr) == v) break;
  }
  return FakeCell{std::string(shown), 0, v};
}

// Rows in a vector; the set is positioned on its first row. `onNextRow`, when
// set, runs at every nextRow with the number of rows already read. With
// failNextRowAt, the nextRow that would reach that many rows read fails
// instead, as a statement that failed mid-stream: the set ends there and
// nextRow answers -1. It offers IResultSetNulls unless offersNulls is
// cleared.
class FakeResultSet : public IR4ResultSet {
 public:
  FakeResultSet(std::vector<FakeColumn> columns, std::vector<std::vector<FakeCell>> rows)
      : m_columns(std::move(columns)), m_rows(std::move(rows)), m_nulls(*this) {}
  FakeResultSet(const FakeResultSet& other)
      : onNextRow(other.onNextRow),
        failNextRowAt(other.failNextRowAt),
        releases(other.releases),
        offersNulls(other.offersNulls),
        m_columns(other.m_columns),
        m_rows(other.m_rows),
        m_row(other.m_row),
        m_nulls(*this) {}
  FakeResultSet& operator=(const FakeResultSet& other) {
    onNextRow = other.onNextRow;
    failNextRowAt = other.failNextRowAt;
    releases = other.releases;
    offersNulls = other.offersNulls;
    m_columns = other.m_columns;
    m_rows = other.m_rows;
    m_row = other.m_row;
    return *this;
  }
  virtual ~FakeResultSet() = default;

  std::function<void(std::size_t rowsRead)> onNextRow;
  std::size_t failNextRowAt = 0;
  int releases = 0;
  bool offersNulls = true;

  int32 QueryInterface(const char* id, void** out) override {
    if (!offersNulls || id == nullptr || out == nullptr ||
        std::strcmp(id, kResultSetNullsId) != 0) {
      return 0;
    }
    *out = static_cast<IResultSetNulls*>(&m_nulls);
    return 1;
  }
  int32 AddRef() override { return 0; }
  int32 Release() override {
    ++releases;
    return 0;
  }
  int32 getColCount() override { return static_cast<int32>(m_columns.size()); }
  const char* getColName(int32 i) override {
    if (!column(i) || !m_columns[i].name) return nullptr;
    return m_columns[i].name->c_str();
  }
  char getColType(int32 i) override { return column(i) ? m_columns[i].type : qvtype::kNoColumn; }
  int32 getColScale(int32 i) override { return column(i) ? m_columns[i].scale : 0; }
  int32 getColWidth(int32 i) override { return column(i) ? m_columns[i].width : -1; }
  int32 findColIndex(const char* name) override {
    for (int32 i = 0; name != nullptr && i < getColCount(); ++i) {
      if (m_columns[i].name && *m_columns[i].name == name) return i;
    }
    return -1;
  }
  const char* getStrByIndex(int32 i) override {
    const FakeCell* c = cell(i);
    return c != nullptr && c->text ? c->text->c_str() : nullptr;
  }
  const char* getStrByName(const char* name) override { return getStrByIndex(findColIndex(name)); }
  char getCharByIndex(int32 i) override {
    const char* text = getStrByIndex(i);
    return text != nullptr ? text[0] : '0';
  }
  char getCharByName(const char* name) override { return getCharByIndex(findColIndex(name)); }
  double getDoubleByIndex(int32 i) override {
    const FakeCell* c = cell(i);
    return c != nullptr ? c->d : 0.0;
  }
  double getDoubleByName(const char* name) override { return getDoubleByIndex(findColIndex(name)); }
  int32 getIntByIndex(int32 i) override {
    const FakeCell* c = cell(i);
    return c != nullptr ? c->i : 0;
  }
  int32 getIntByName(const char* name) override { return getIntByIndex(findColIndex(name)); }
  const void* getDataByIndex(int32, int32*) override { return nullptr; }
  const void* getDataByName(const char*, int32*) override { return nullptr; }
  int32 reservedOp() override { return 0; }
  int32 nextRow() override {
    if (failNextRowAt != 0 && m_row + 1 == failNextRowAt) {
      m_row = m_rows.size();
      return -1;
    }
    if (m_row < m_rows.size()) ++m_row;
    if (onNextRow) onNextRow(m_row);
    return 0;
  }
  int32 isEndOfSet() override { return m_row >= m_rows.size() ? 1 : 0; }
  int32 isEmptySet() override { return m_rows.empty() ? 1 : 0; }
  int32 destroy() override { return Release(); }

 private:
  bool column(int32 i) const { return i >= 0 && i < static_cast<int32>(m_columns.size()); }
  const FakeCell* cell(int32 i) const {
    if (!column(i) || m_row >= m_rows.size()) return nullptr;
    const std::vector<FakeCell>& row = m_rows[m_row];
    return i < static_cast<int32>(row.size()) ? &row[i] : nullptr;
  }

  class Nulls final : public IResultSetNulls {
   public:
    explicit Nulls(FakeResultSet& set) : m_set(set) {}
    int32 QueryInterface(const char*, void**) override { return 0; }
    int32 AddRef() override { return 0; }
    int32 Release() override { return 0; }
    int32 isNullByIndex(int32 i) override {
      const FakeCell* c = m_set.cell(i);
      return c != nullptr && c->null ? 1 : 0;
    }
    int32 isNullByName(const char* name) override {
      return isNullByIndex(m_set.findColIndex(name));
    }

   private:
    FakeResultSet& m_set;
  };

  std::vector<FakeColumn> m_columns;
  std::vector<std::vector<FakeCell>> m_rows;
  std::size_t m_row = 0;
  Nulls m_nulls;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_FAKE_RESULT_SET_H_
