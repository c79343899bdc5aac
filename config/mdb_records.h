// The records of the cache configuration model: tables, their indexes and
// columns, and synchronisation destinations.
//
// Texts are heap copies (new char[]) owned by their record; lists are singly
// linked and grow at the front, so they hold their records in the reverse of
// the order in which they were read.
#ifndef QVMDB_CONFIG_MDB_RECORDS_H_
#define QVMDB_CONFIG_MDB_RECORDS_H_

#include <atomic>

#include "config/table_activity.h"
#include "config/table_state_record.h"
#include "host/annotated_mutex.h"
#include "host/mdb_cli.h"
#include "host/qv_base.h"

// One configured index: the column of that exact name gets iType as its
// index flags in the local engine.
struct IndexInfo {
  char* szName;
  int32 iType;  // 1 hash, 2 ordered, 0 any other configured text
  IndexInfo* lpNext;
};

// One synchronisation destination. An AS entry (as_group_name non-empty)
// names the peer "%s#%d" of as_group_name and as_no; a neighbour entry
// carries ar_ospf_name and ar_nbr_name.
struct SyncRange {
  char ar_group_name[33];
  char as_group_name[33];
  int32 as_no;
  SyncRange* lpNext;
  char ar_nbr_name[38];
  char ar_ospf_name[38];
};

// One column of a local table as the back-end described it.
struct ColumnInfo {
  char szName[256];
  char cType;  // type letter: 'C', 'S', 'D', 'I', or another letter
  int32 iWidth;
  int32 iScale;  // decimals when a floating-point value is shown as text
};

// Most columns a table's key may have.
constexpr int32 kMaxKeyColumns = 8;

// One accepted cache table. The configuration fields never change after
// start-up; the loading fields change as the comments say.
struct TableInfo {
  char* szTableName;
  int32 iCachePolicy;  // 0 partial (rows on demand), 1 whole table
  char* szLogicName;   // back-end data source
  char* szSelect;      // select list, "*" when not configured
  char* szFrom;        // from clause; the back-end table of writes
  char* szWhere;       // converted condition, or NULL
  char* szSql;         // the table's back-end select statement
  IndexInfo* lpIndexs;
  SyncRange* lpSyncs;  // own destinations; NULL: the global ones apply
  char* szKey;         // configured key columns ("a" or "a,b"), or NULL
  // Loading fields (iFieldNum, pFields, pColumns): set by the start-up load
  // on the initialising thread before any query runs, and replaced by a
  // refresh that loads the table again (TableState::needsLoad) under the cache's write
  // lock; every other reader holds the cache's read lock.
  int32 iFieldNum;
  FieldDescriptor* pFields;  // new[]; names point into pColumns
  ColumnInfo* pColumns;      // new[]
  // Rows held locally. Written by queries on many threads at once and by the
  // loading and refresh paths, hence atomic.
  std::atomic<int32> iRecordCount;
  // The table's key: column positions in pColumns, the back-end's primary
  // key where it has one, else the configured szKey; iKeyNum 0 when it has
  // neither (refreshes then replace the rows of a condition as a whole).
  // Set with the loading fields, under the same rules.
  int32 iKeyNum;
  int32 aKeyColumns[kMaxKeyColumns];
  TableInfo* lpNext;
  // Usable or set aside, generation, needs load, needs full refresh, last
  // good copy kept: read and changed through TableState only.
  TableStateRecord state;
  // Held by a refresh of the table from before its reads until its rows are
  // in, and by anything else that replaces the table's rows: refreshes of
  // one table run one at a time, so a later one's read is never overwritten
  // by an earlier one's. Taken before the cache's lock.
  qv::Mutex refreshMutex;
  // Configured, for a partial table with a key: the most rows, and the most
  // bytes of the engine's figure for the table, its local copy holds; the
  // least recently used keys go first past them. 0 no limit.
  int32 iMaxRows;
  int32 iMaxBytes;
  // Configured: while a whole table is set aside after a refresh that could
  // not read the back-end, and the back-end cannot answer a query either,
  // the query is answered from the local rows as they were.
  bool bStaleAnswers;
  // Queries answered from the last good copy (TableState::lastGoodKept).
  std::atomic<int32> iStaleAnswers;
  // Rows the background comparison with the back-end found different
  // (each repaired): should stay 0.
  std::atomic<int32> iVerifyDifferences;
  // Its last refresh, notices, repairs, hits and misses, for the figures.
  TableActivity activity;
};

// Releases one record with its texts, indexes, own ranges and arrays. The
// record must not be in a list that is used afterwards.
void freeTableInfo(TableInfo* table);
// Releases a whole list of each kind.
void freeIndexList(IndexInfo* head);
void freeSyncList(SyncRange* head);

#endif  // QVMDB_CONFIG_MDB_RECORDS_H_
