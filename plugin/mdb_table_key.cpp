// A table's key: learnt from the back-end's primary key, or taken from the
// configuration. Refreshes replace rows by it (see updateLocalTable).
#include <cctype>
#include <string>
#include <vector>

#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_records.h"
#include "host/mdb_cli.h"
#include "plugin/bqs_mdb_impl.h"
#include "store/table_key.h"

namespace {

bool sameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

// The names of the first column of every row of `set`, or false when the
// back-end refused the query.
bool readNames(IR4ResultSet* set, std::vector<std::string>* names) {
  if (set == nullptr) return false;
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    const char* name = set->getStrByIndex(0);
    if (name != nullptr && name[0] != '\0') names->emplace_back(name);
  }
  set->Release();
  return true;
}

// Positions of `names` among the table's columns (names compared as the
// engine compares them, ignoring case), or false when one is missing or
// there are too many.
bool keyPositions(const TableInfo& table, const std::vector<std::string>& names,
                  int32 positions[kMaxKeyColumns]) {
  if (names.empty() || names.size() > static_cast<std::size_t>(kMaxKeyColumns)) return false;
  for (std::size_t k = 0; k < names.size(); ++k) {
    positions[k] = -1;
    for (int32 i = 0; i < table.iFieldNum && positions[k] < 0; ++i) {
      if (sameName(table.pColumns[i].szName, names[k].c_str())) positions[k] = i;
    }
    if (positions[k] < 0) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> CMDBImpl::backEndKeyNames(TableInfo* lpTable) {
  std::vector<std::string> names;
  if (lpTable == nullptr || m_lpQVDBSvr == nullptr || !isPlainTableName(lpTable->szFrom))
    return names;
  IQVDBConnection* connection = m_lpQVDBSvr->getConnection(lpTable->szLogicName);
  if (connection == nullptr) return names;
  // Each back-end refuses the other's key query (and logs it): the probe,
  // which both answer, says which to ask first.
  bool sqliteFirst = true;
  if (IR4ResultSet* probe = connection->executeQuery(kKeyDialectProbe)) {
    if (probe->isEndOfSet() == 0) sqliteFirst = probe->getIntByIndex(0) == 1;
    probe->Release();
  }
  const std::string sqlite = sqliteKeyQuery(lpTable->szFrom);
  const std::string postgres = postgresKeyQuery(lpTable->szFrom);
  const std::string& first = sqliteFirst ? sqlite : postgres;
  const std::string& second = sqliteFirst ? postgres : sqlite;
  if (!readNames(connection->executeQuery(first.c_str()), &names)) {
    readNames(connection->executeQuery(second.c_str()), &names);
  }
  connection->closeConnection();
  return names;
}

void CMDBImpl::assignTableKey(TableInfo* lpTable, const std::vector<std::string>& keyNames) {
  const char* location = qvloc::kImplAssignTableKey;
  int32 positions[kMaxKeyColumns] = {};
  std::vector<std::string> names = keyNames;
  bool found = keyPositions(*lpTable, names, positions);
  if (!found && lpTable->szKey != nullptr) {
    names = splitKeyNames(lpTable->szKey);
    found = keyPositions(*lpTable, names, positions);
    if (!found)
      report(location, kReportLoadTable, "配置的主键列不在缓存表中", lpTable->szTableName,
             lpTable->szKey);
  }
  lpTable->iKeyNum = 0;
  if (!found) {
    report(location, kReportLoadTable, "缓存表无主键: 按条件整体刷新", lpTable->szTableName);
    return;
  }
  for (std::size_t k = 0; k < names.size(); ++k) lpTable->aKeyColumns[k] = positions[k];
  lpTable->iKeyNum = static_cast<int32>(names.size());
  // A refresh finds its keys' rows through an index: the key's first column
  // gets a hash index unless one is configured for it.
  FieldDescriptor& first = lpTable->pFields[positions[0]];
  if (first.flags == kMdbNoIndex) first.flags = kMdbHashIndex;
}
