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
