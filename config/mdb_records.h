// The records of the cache configuration model: tables, their indexes and
// columns, and synchronisation destinations.
//
// Texts are heap copies (new char[]) owned by their record; lists are singly
// linked and grow at the front, so they hold their records in the reverse of
// the order in which they were read.
#ifndef QVMDB_CONFIG_MDB_RECORDS_H_
#define QVMDB_CONFIG_MDB_RECORDS_H_

#include <atomic>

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
  // Loading fields (iFieldNum, pFields, pColumns): set by the start-up load
  // on the initialising thread before any query runs, and replaced by a
  // refresh that loads the table again (bNeedsLoad) under the cache's write
  // lock; every other reader holds the cache's read lock.
  int32 iFieldNum;
  FieldDescriptor* pFields;  // new[]; names point into pColumns
  ColumnInfo* pColumns;      // new[]
  // Rows held locally. Written by queries on many threads at once and by the
  // loading and refresh paths, hence atomic.
  std::atomic<int32> iRecordCount;
  TableInfo* lpNext;
  // Changes of the local rows: raised by every refresh and every on-demand
  // insertion, so that rows fetched from the back-end before a change are
  // never inserted after it.
  std::atomic<unsigned> uGeneration;
  // Set when a load, refresh or on-demand insertion of the table failed, so
  // that rows outside any later refresh's condition may be wrong: the next
  // refresh then replaces every local row (see updateLocalTable) before the
  // table is used locally again. Changed under the cache's write lock or,
  // for insertions, its read hold and cache mutex.
  std::atomic<unsigned char> bNeedsFullRefresh;
  // Set when the table's load failed (at start-up or on a refresh), so that
  // its local table may be missing or half made, or when a copy met other
  // columns than the local table's (the back-end table changed): the next
  // refresh runs the load again (describe, drop, create, copy) in place of
  // replacing rows. Changed at start-up, under the cache's write lock, or,
  // for insertions, its read hold and cache mutex.
  std::atomic<unsigned char> bNeedsLoad;
};

// Releases one record with its texts, indexes, own ranges and arrays. The
// record must not be in a list that is used afterwards.
void freeTableInfo(TableInfo* table);
// Releases a whole list of each kind.
void freeIndexList(IndexInfo* head);
void freeSyncList(SyncRange* head);

#endif  // QVMDB_CONFIG_MDB_RECORDS_H_
