// The table and row helpers of the synchronisation tests, free of any
// transport (the Windows build compiles the in-process peers' test too).
#ifndef QVMDB_TESTS_SYNC_SYNC_TABLES_H_
#define QVMDB_TESTS_SYNC_SYNC_TABLES_H_

#include <algorithm>
#include <string>
#include <vector>

namespace peers {

using Rows = std::vector<std::string>;

// The rows in text order: peers may hold them in another order.
inline Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Table W over w_src(id, s), with the synchronisation ranges of its own
// that `ownSyncs` gives ("" for none).
inline std::string tables(const std::string& ownSyncs) {
  return "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
         "<from>w_src</from></statement>" +
         ownSyncs + "</t>";
}

}  // namespace peers

#endif  // QVMDB_TESTS_SYNC_SYNC_TABLES_H_
