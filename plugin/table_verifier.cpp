#include "plugin/table_verifier.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "common/bounded_text.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/result_set.h"
#include "plugin/bqs_mdb_impl.h"
#include "plugin/refresh_hold.h"
#include "plugin/refresh_retry.h"
#include "store/row_snapshot.h"
#include "store/sys_table.h"

namespace {

const char* const kLocation = "TableVerifier::verify";
// Differing rows logged one by one per table and pass; the rest are
// counted, and their number logged once.
constexpr int32 kRowsLogged = 10;

struct Value {
  bool null;
  std::string text;
};
using RowValues = std::vector<Value>;
// Rows by their key's literals joined: what both sides are compared by.
using KeyedRows = std::map<std::string, std::pair<KeyValues, RowValues>>;

// The rows of `set` (released here) by key; false when it is NULL or could
// not be read whole.
bool readKeyed(IR4ResultSet* set, const int32* keyColumns, int32 keyCount, KeyedRows* out) {
  if (set == nullptr) return false;
  RowSnapshot rows(keyColumns, keyCount);
  const bool whole = rows.append(set);
  set->Release();
  if (!whole) return false;
  IResultSetNulls* nulls = nullptr;
  void* found = nullptr;
  if (rows.QueryInterface(kResultSetNullsId, &found) != 0)
    nulls = static_cast<IResultSetNulls*>(found);
  const std::vector<KeyValues> keys = rows.keys();
  const int32 columns = rows.getColCount();
  for (const KeyValues& key : keys) {
    if (!key.empty()) {
      RowValues values(static_cast<std::size_t>(columns));
      for (int32 c = 0; c < columns; ++c) {
        values[c].null = nulls != nullptr && nulls->isNullByIndex(c) != 0;
        values[c].text = rows.getStrByIndex(c);
      }
      (*out)[joinedKeyText(key)] = {key, std::move(values)};
    }
    rows.nextRow();
  }
  return true;
}

// Whether the back-end and the local copy show the same value: the same
// text, or the same number written two ways ("1.50" and "1.5").
bool sameValue(const Value& a, const Value& b) {
  if (a.null || b.null) return a.null == b.null;
  if (a.text == b.text) return true;
  char* endA = nullptr;
  char* endB = nullptr;
  const double x = std::strtod(a.text.c_str(), &endA);
  const double y = std::strtod(b.text.c_str(), &endB);
  return !a.text.empty() && !b.text.empty() && *endA == '\0' && *endB == '\0' && x == y;
}

bool sameRow(const RowValues& a, const RowValues& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (!sameValue(a[c], b[c])) return false;
  }
  return true;
}

// The local rows of `where`, read on a session of their own.
bool readLocal(CMDBImpl& impl, TableInfo* table, const char* where, const int32* keyColumns,
               int32 keyCount, KeyedRows* out) {
  const int32 session = impl.getUpdateSession();
  if (session < 0) return false;
  const bool read =
      readKeyed(impl.getSetFromMDB(session, table, "*", where), keyColumns, keyCount, out);
  impl.closeUpdateSession(session);
  return read;
}

}  // namespace

TableVerifier::TableVerifier(CMDBImpl& impl, long intervalMs)
    : m_impl(impl), m_intervalMs(std::max(1L, intervalMs)) {}

// Run reads the members: the thread ends before they go.
TableVerifier::~TableVerifier() { Stop(-1); }

bool TableVerifier::compare(CMDBImpl& impl, TableInfo* table, const char* where,
                            std::vector<KeyValues>* differing) {
  differing->clear();
  if (table->iCachePolicy != 1 || RefreshRetry::needsRetry(*table) ||
      impl.m_lpSysTable->getTableStatus(table->szTableName) != 0) {
    return false;
  }
  // The key is replaced, with the table's description, under the write
  // lock only.
  int32 keyColumns[kMaxKeyColumns];
  int32 keyCount = 0;
  {
    RefreshReadHold hold(impl.m_rwLock);
    keyCount = table->iKeyNum;
    std::copy(table->aKeyColumns, table->aKeyColumns + kMaxKeyColumns, keyColumns);
  }
  if (keyCount == 0) return false;
  // The back-end first: a refresh that swaps rows in between the two reads
  // leaves the local side the newer, which the second look below sorts out.
  KeyedRows backEnd;
  KeyedRows local;
  if (!readKeyed(impl.getSetFromQVDB(table, "*", where), keyColumns, keyCount, &backEnd))
    return false;
  if (!readLocal(impl, table, where, keyColumns, keyCount, &local)) return false;
  for (const auto& entry : backEnd) {
    auto mine = local.find(entry.first);
    if (mine == local.end() || !sameRow(entry.second.second, mine->second.second)) {
      differing->push_back(entry.second.first);
    }
    if (mine != local.end()) local.erase(mine);
  }
  for (const auto& entry : local)
    differing->push_back(entry.second.first);  // gone from the back-end
  return true;
}

int32 TableVerifier::verify(TableInfo* table) {
  std::vector<KeyValues> seen;
  if (!compare(m_impl, table, "", &seen)) return -1;
  ++m_iTablesCompared;
  if (seen.empty()) return 0;
  // A second look at the keys alone, read again on both sides: a write or
  // notice whose refresh was under way during the first is no difference.
  std::vector<KeyValues> confirmed;
  const std::size_t chunk = keysPerStatement(table->iKeyNum);
  for (std::size_t begin = 0; begin < seen.size(); begin += chunk) {
    const std::size_t end = std::min(seen.size(), begin + chunk);
    std::vector<KeyValues> still;
    if (!compare(m_impl, table, keyCondition(*table, seen, begin, end).c_str(), &still)) return -1;
    confirmed.insert(confirmed.end(), still.begin(), still.end());
  }
  if (confirmed.empty()) return 0;

  const int32 count = static_cast<int32>(confirmed.size());
  for (int32 i = 0; i < count && i < kRowsLogged; ++i) {
    std::string key;
    for (const std::string& literal : confirmed[i]) key += (key.empty() ? "" : ",") + literal;
    m_impl.report(kLocation, kReportRefresh, "本地副本与后端不同的行, 按主键修复",
                  table->szTableName, key.c_str());
  }
  if (count > kRowsLogged) {
    m_impl.report(kLocation, kReportRefresh, "本地副本与后端不同的行数", table->szTableName,
                  NumberText(count).text);
  }
  m_iDifferences += count;
  table->iVerifyDifferences += count;
  // A condition that selects no row: the refresh reads back the keys alone.
  m_impl.updateLocalTable(table, "1=0", &confirmed);
  return count;
}

int TableVerifier::Run() {
  while (!IsTerminated()) {
    int32 tables = 0;
    for (TableInfo* t = m_impl.m_lpConfig->m_lpTables; t != nullptr; t = t->lpNext) {
      if (t->iCachePolicy == 1) ++tables;
    }
    if (tables == 0) {
      WaitSignal(m_intervalMs);
      continue;
    }
    const long step = std::max(1L, m_intervalMs / tables);
    for (TableInfo* t = m_impl.m_lpConfig->m_lpTables; t != nullptr && !IsTerminated();
         t = t->lpNext) {
      if (t->iCachePolicy != 1) continue;
      WaitSignal(step);
      if (!IsTerminated()) verify(t);
    }
  }
  return 0;
}
