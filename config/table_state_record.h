// The storage of one table's state: whether its local copy may answer, the
// generation of its local rows, and what its next refresh must do. The
// record sits in the table's configuration record (TableInfo) so that every
// path that has the table has its state without a look-up; its meaning and
// every change of it belong to TableState (cache/table_state.h), the only
// code that may read or write these fields.
#ifndef QVMDB_CONFIG_TABLE_STATE_RECORD_H_
#define QVMDB_CONFIG_TABLE_STATE_RECORD_H_

#include <atomic>

#include "host/qv_base.h"

class TableState;

class TableStateRecord {
 public:
  TableStateRecord() = default;
  TableStateRecord(const TableStateRecord&) = delete;
  TableStateRecord& operator=(const TableStateRecord&) = delete;

 private:
  friend class TableState;
  // The table's word in the status registry, which is the status itself (not
  // a copy of it); NULL until the table is registered, and then the table is
  // set aside. Set on the initialising thread before any query.
  std::atomic<int32>* m_status = nullptr;
  std::atomic<unsigned> m_generation{0};
  std::atomic<unsigned char> m_needsLoad{0};
  std::atomic<unsigned char> m_needsFullRefresh{0};
  std::atomic<unsigned char> m_lastGoodKept{0};
  std::atomic<unsigned char> m_staleLogged{0};
};

#endif  // QVMDB_CONFIG_TABLE_STATE_RECORD_H_
