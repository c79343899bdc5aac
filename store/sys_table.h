// CSysTable: the registry of cached tables and whether each local copy may be
// used. In memory only. Each record's status word is the table's status
// itself: TableState (cache/table_state.h) routes queries by that word and
// is its only writer in the plug-in, and the table list (and so the host's
// figures and web page) shows it, so the two cannot disagree.
//
// Thread safety: the list is built on the initialising thread before any
// query and never changes afterwards; statuses are read and written by any
// thread as whole 32-bit values without a lock.
#ifndef QVMDB_STORE_SYS_TABLE_H_
#define QVMDB_STORE_SYS_TABLE_H_

#include <atomic>

#include "common/name_index.h"
#include "host/qv_base.h"

// Whether a table's local copy may answer. The plug-in sets and reads it as
// this type; the numbers are what the registry's records and the table list
// show (statusNumber).
enum class TableStatus : int32 {
  kUsable = 0,    // the local copy is current and answers
  kSetAside = 1,  // not loaded yet, or a load or refresh failed: the back-end answers
};

constexpr int32 statusNumber(TableStatus status) { return static_cast<int32>(status); }

struct SysTableItem {
  char szTableName[64];        // up to 63 characters
  std::atomic<int32> iStatus;  // 1: local copy not usable, 0: current
  SysTableItem* lpNext;
};

class CSysTable {
 public:
  CSysTable();
  CSysTable(const CSysTable&) = delete;
  CSysTable& operator=(const CSysTable&) = delete;
  ~CSysTable();

  // The registry needs no preparation in the local database: always 0.
  int32 createSysTable(int32 session);
  // Registers a table with status 1 at the front of the list. 0, or -1 when
  // memory is short or the name is NULL. A name of 64 characters or more is
  // kept cut and is therefore never found again.
  int32 addTable(const char* szTableName);
  // Status of the first record of that exact name; 1 when there is none.
  int32 getTableStatus(const char* szTableName) const;
  // Sets the status of the first matching record: 0, or -1 when there is none.
  int32 setTableStatus(const char* szTableName, int32 iStatus);
  // The same as TableStatus: any number but 0 reads as set aside, and a table
  // that is not registered is set aside.
  TableStatus statusOf(const char* szTableName) const;
  int32 setStatus(const char* szTableName, TableStatus status);
  // The status word of the first record of that exact name, for the table's
  // state to hold; NULL when there is none. Lives as long as the registry.
  std::atomic<int32>* statusWord(const char* szTableName);

 private:
  SysTableItem* m_lpHead;
  // The records by their stored (cut) names, so that every query finds its
  // table's status by hash; of equal names, the one nearest the list's
  // front. Changed only where the list is, and with it.
  NameIndex<SysTableItem> m_byName;
};

#endif  // QVMDB_STORE_SYS_TABLE_H_
