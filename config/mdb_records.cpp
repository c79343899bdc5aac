/*
 * Frees configuration records with the heap texts they own; releasing a table also releases its
 * index and destination lists.
 */
#include "config/mdb_records.h"

void freeIndexList(IndexInfo* head) {
  while (head != nullptr) {
    // The link is read first because the delete below destroys it.
    IndexInfo* next = head->lpNext;
    delete[] head->szName;
    delete head;
    head = next;
  }
}

void freeSyncList(SyncRange* head) {
  while (head != nullptr) {
    SyncRange* next = head->lpNext;
    delete head;
    head = next;
  }
}

void freeTableInfo(TableInfo* table) {
  // Null is accepted here; absent texts need no test, as delete[] ignores null.
  if (table == nullptr) return;
  delete[] table->szTableName;
  delete[] table->szLogicName;
  delete[] table->szSelect;
  delete[] table->szFrom;
  delete[] table->szWhere;
  delete[] table->szSql;
  delete[] table->szKey;
  freeIndexList(table->lpIndexs);
  freeSyncList(table->lpSyncs);
  // The descriptors' names point into pColumns; both go together.
  delete[] table->pFields;
  delete[] table->pColumns;
  delete table;
}
