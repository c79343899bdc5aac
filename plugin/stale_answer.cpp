// Answers from a whole table's last good copy while the back-end is down,
// for the tables configured to prefer an old answer to none.
#include "cache/table_state.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_records.h"
#include "plugin/bqs_mdb_impl.h"

IR4ResultSet* CMDBImpl::staleAnswer(int32 session, TableInfo* lpTable, const char* szSelect,
                                    const char* where) {
  // A partial table's local rows are a part of the table: a key it never
  // held would be answered "no row".
  if (!lpTable->bStaleAnswers || lpTable->iCachePolicy != 1) return nullptr;
  if (!TableState::lastGoodKept(*lpTable)) return nullptr;
  IR4ResultSet* set = getSetFromMDB(session, lpTable, szSelect, where);
  if (set == nullptr) return nullptr;
  // Asked again under the read hold the set keeps: a refresh that broke
  // off half-way while this caller waited for the hold has cleared it, and
  // its rows are not a copy of anything.
  if (!TableState::lastGoodKept(*lpTable)) {
    set->Release();
    return nullptr;
  }
  ++lpTable->iStaleAnswers;
  if (TableState::firstStaleAnswer(*lpTable)) {
    report(qvloc::kImplStaleAnswer, kReportBackendRead, "后端不可用, 以最后一次的本地副本应答",
           lpTable->szTableName, where != nullptr ? where : "");
  }
  return set;
}
