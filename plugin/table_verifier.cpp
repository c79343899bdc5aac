#include "plugin/table_verifier.h"
#include "cache/table_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "cache/refresh_hold.h"
#include "common/bounded_text.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/qvdb.h"
#include "host/result_set.h"
#include "plugin/bqs_mdb_impl.h"
#include "plugin/range_digest.h"
#include "plugin/refresh_retry.h"
#include "store/mdb_tools.h"
#include "store/row_snapshot.h"
#include "store/sys_table.h"

namespace {

const char* const kLocation = qvloc::kVerifierVerify;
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
bool readKeyed(IR4ResultSet* set, const int32* keyColumns, int32 keyCount, KeyedRows* out,
               long long* bytes = nullptr) {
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
        if (bytes != nullptr) *bytes += static_cast<long long>(values[c].text.size());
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

// Whether the table may be compared now: a whole table, local, with a key.
// Its key (and, when `columns` is not NULL, its columns) as they are now:
// both are replaced, with the table's description, under the write lock
// only.
bool comparable(CMDBImpl& impl, TableInfo* table, int32* keyColumns, int32* keyCount,
                std::vector<ColumnInfo>* columns) {
  if (table->iCachePolicy != 1 || TableState::needsRetry(*table) || !TableState::usable(*table)) {
    return false;
  }
  RefreshReadHold hold(impl.m_rwLock);
  *keyCount = table->iKeyNum;
  std::copy(table->aKeyColumns, table->aKeyColumns + kMaxKeyColumns, keyColumns);
  if (columns != nullptr && table->pColumns != nullptr)
    columns->assign(table->pColumns, table->pColumns + table->iFieldNum);
  return *keyCount > 0 && (columns == nullptr || !columns->empty());
}

}  // namespace

TableVerifier::TableVerifier(CMDBImpl& impl, long intervalMs)
    : m_impl(impl), m_intervalMs(std::max(1L, intervalMs)) {}

// Run reads the members: the thread ends before they go.
TableVerifier::~TableVerifier() { Stop(-1); }

bool TableVerifier::compare(CMDBImpl& impl, TableInfo* table, const char* where,
                            std::vector<KeyValues>* differing, long long* bytes) {
  differing->clear();
  int32 keyColumns[kMaxKeyColumns];
  int32 keyCount = 0;
  if (!comparable(impl, table, keyColumns, &keyCount, nullptr)) return false;
  // The back-end first: a refresh that swaps rows in between the two reads
  // leaves the local side the newer, which the second look below sorts out.
  KeyedRows backEnd;
  KeyedRows local;
  if (!readKeyed(impl.getSetFromQVDB(table, "*", where), keyColumns, keyCount, &backEnd, bytes))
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

std::vector<std::string> TableVerifier::keyRanges(CMDBImpl& impl, TableInfo* table,
                                                  int32 rowsPerRange) {
  // The whole table as one range: where it is small, or not to be cut.
  const auto whole = [] { return std::vector<std::string>{std::string()}; };
  if (rowsPerRange <= 0 || table->iRecordCount.load() <= rowsPerRange) return whole();
  const int32 session = impl.getUpdateSession();
  if (session < 0) return whole();
  std::string name;
  char type = 0;
  std::vector<double> values;
  // The set keeps the read hold: the key and the columns stand still.
  if (IR4ResultSet* set = impl.getSetFromMDB(session, table, "*", "")) {
    if (table->iKeyNum > 0) {
      const int32 column = table->aKeyColumns[0];
      name = table->pColumns[column].szName;
      type = table->pColumns[column].cType;
      if (type == qvtype::kInt || type == qvtype::kDouble) {
        values.reserve(static_cast<std::size_t>(std::max(0, table->iRecordCount.load())));
        for (; set->isEndOfSet() == 0; set->nextRow()) {
          values.push_back(type == qvtype::kInt ? set->getIntByIndex(column)
                                                : set->getDoubleByIndex(column));
        }
      }
    }
    set->Release();
  }
  impl.closeUpdateSession(session);
  std::sort(values.begin(), values.end());
  std::vector<std::string> bounds;
  for (std::size_t i = static_cast<std::size_t>(rowsPerRange); i < values.size();
       i += static_cast<std::size_t>(rowsPerRange)) {
    const std::string bound =
        type == qvtype::kInt ? intLiteral(static_cast<int32>(values[i])) : doubleLiteral(values[i]);
    if (bounds.empty() || bound != bounds.back()) bounds.push_back(bound);
  }
  if (bounds.empty()) return whole();
  std::vector<std::string> ranges;
  ranges.push_back(name + " < " + bounds.front());
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    std::string range = name + " >= ";
    range += bounds[i - 1];
    range += " and ";
    range += name;
    range += " < ";
    range += bounds[i];
    ranges.push_back(std::move(range));
  }
  ranges.push_back(name + " >= " + bounds.back());
  return ranges;
}

bool TableVerifier::serverDigests(TableInfo* table) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto known = m_digests.find(table->szLogicName);
    if (known != m_digests.end()) return known->second;
  }
  IQVDBConnection* connection = m_impl.m_lpQVDBSvr->getConnection(table->szLogicName);
  if (connection == nullptr) return false;
  int32 answer = -1;
  if (IR4ResultSet* probe = connection->executeQuery(kKeyDialectProbe)) {
    if (probe->isEndOfSet() == 0) answer = probe->getIntByIndex(0);
    probe->Release();
  }
  connection->closeConnection();
  if (answer < 0) return false;  // asked again at the next range
  std::lock_guard<std::mutex> lock(m_mutex);
  m_digests[table->szLogicName] = answer == 0;
  return answer == 0;
}

int32 TableVerifier::digestsAgree(TableInfo* table, const std::string& range) {
  int32 keyColumns[kMaxKeyColumns];
  int32 keyCount = 0;
  std::vector<ColumnInfo> columns;
  if (!comparable(m_impl, table, keyColumns, &keyCount, &columns) || !serverDigests(table))
    return -1;
  const int32 count = static_cast<int32>(columns.size());
  // The back-end first, as compare reads it: a refresh between the two
  // digests makes them differ, and the rows compared then sort it out.
  std::string query;
  {
    TableInfo* statement =
        m_impl.m_lpTools->createTableInfo(table->szSelect, table->szFrom, table->szWhere);
    char* select =
        statement != nullptr ? m_impl.m_lpTools->getSelectSql(statement, range.c_str()) : nullptr;
    if (select != nullptr) query = postgresDigestQuery(select, columns.data(), count);
    delete[] select;
    freeTableInfo(statement);
  }
  if (query.empty()) return -1;
  IQVDBConnection* connection = m_impl.m_lpQVDBSvr->getConnection(table->szLogicName);
  if (connection == nullptr) return -1;
  RangeDigest server;
  long long bytes = 0;
  const bool served = serverDigest(connection->executeQuery(query.c_str()), &server, &bytes);
  connection->closeConnection();
  m_llBackEndBytes += bytes;
  if (!served) return -1;
  const int32 session = m_impl.getUpdateSession();
  if (session < 0) return -1;
  RangeDigest local;
  const bool read = localDigest(m_impl.getSetFromMDB(session, table, "*", range.c_str()),
                                columns.data(), count, &local);
  m_impl.closeUpdateSession(session);
  if (!read) return -1;
  return server == local ? 1 : 0;
}

int32 TableVerifier::verifyRange(TableInfo* table, const std::string& range) {
  if (digestsAgree(table, range) == 1) {
    ++m_iRangesAgreed;
    return 0;
  }
  ++m_iRangesRead;
  return repair(table, range);
}

int32 TableVerifier::verify(TableInfo* table) {
  int32 repaired = 0;
  for (const std::string& range : keyRanges(m_impl, table, kRowsPerStep)) {
    const int32 one = verifyRange(table, range);
    if (one < 0) return -1;
    repaired += one;
  }
  ++m_iTablesCompared;
  return repaired;
}

int32 TableVerifier::repair(TableInfo* table, const std::string& range) {
  std::vector<KeyValues> seen;
  long long bytes = 0;
  const bool compared = compare(m_impl, table, range.c_str(), &seen, &bytes);
  m_llBackEndBytes += bytes;
  if (!compared) return -1;
  if (seen.empty()) return 0;
  // A second look at the keys alone, read again on both sides: a write or
  // notice whose refresh was under way during the first is no difference.
  std::vector<KeyValues> confirmed;
  const std::size_t chunk = keysPerStatement(table->iKeyNum);
  for (std::size_t begin = 0; begin < seen.size(); begin += chunk) {
    const std::size_t end = std::min(seen.size(), begin + chunk);
    std::vector<KeyValues> still;
    bytes = 0;
    const bool again =
        compare(m_impl, table, keyCondition(*table, seen, begin, end).c_str(), &still, &bytes);
    m_llBackEndBytes += bytes;
    if (!again) return -1;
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
    // The steps of this pass, from the tables' sizes now: the pass takes
    // about the interval however the tables grow meanwhile.
    long steps = 0;
    for (TableInfo* t = m_impl.m_lpConfig->m_lpTables; t != nullptr; t = t->lpNext) {
      if (t->iCachePolicy == 1) steps += 1 + std::max(0, t->iRecordCount.load()) / kRowsPerStep;
    }
    if (steps == 0) {
      WaitSignal(m_intervalMs);
      continue;
    }
    const long step = std::max(1L, m_intervalMs / steps);
    for (TableInfo* t = m_impl.m_lpConfig->m_lpTables; t != nullptr && !IsTerminated();
         t = t->lpNext) {
      if (t->iCachePolicy != 1) continue;
      WaitSignal(step);
      bool whole = true;
      const std::vector<std::string> ranges = keyRanges(m_impl, t, kRowsPerStep);
      for (std::size_t i = 0; i < ranges.size() && whole && !IsTerminated(); ++i) {
        if (i != 0) WaitSignal(step);
        whole = !IsTerminated() && verifyRange(t, ranges[i]) >= 0;
      }
      if (whole) ++m_iTablesCompared;
    }
  }
  return 0;
}
