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

// W, a whole table over w_src(id, s), and P, a partial one over
// p_src(id, s); and the ranges of the three nodes app#1 to app#3.
inline const char* const kWholeAndPartial =
    "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
    "<from>w_src</from></statement></t>"
    "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,s</select>"
    "<from>p_src</from></statement></t>";
inline const char* const kThreeNodes =
    "<syncs><r as_group_name=\"app\" first=\"1\" last=\"3\"/></syncs>";

}  // namespace peers

#endif  // QVMDB_TESTS_SYNC_SYNC_TABLES_H_
