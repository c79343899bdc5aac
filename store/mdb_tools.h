// CMdbTools: between back-end result sets and the local engine. Describes and
// creates local tables, copies rows in batches, replaces the rows of a
// condition, binds statement columns to value slots, and builds every SQL
// text of the system. It opens no session itself.
//
// Thread safety: shared by all threads without a lock. Its only changing
// member, m_bInTrans, is set only inside replaceRows, whose caller holds the
// cache's write lock.
#ifndef QVMDB_STORE_MDB_TOOLS_H_
#define QVMDB_STORE_MDB_TOOLS_H_

#include <string>
#include <vector>

#include "config/mdb_records.h"
#include "host/log_service.h"
#include "host/mdb_cli.h"
#include "host/result_set.h"
#include "store/table_key.h"
#include "store/value_fit.h"

// Value slots: one 8-byte slot per column, bound once to a statement and
// refilled for every row. Integers and doubles live in the slot itself; a
// text column's slot points to its own zero-filled 2001-byte buffer.
union QvValue {
  int32 iValue;
  double dValue;
  char* szValue;
  unsigned char raw[8];
};
static_assert(sizeof(QvValue) == 8, "value slots are 8 bytes");

// Size of a bound text buffer: the longest text and its NUL.
constexpr int kTextBufferSize = kMdbMaxText + 1;

// What a copy binds beside the value slots, and the value that stopped it.
struct CopyContext {
  const ColumnInfo* columns = nullptr;  // local descriptions (scales); NULL: the set's
  int* nulls = nullptr;                 // NULL indicators bound beside the slots, or NULL: none
  ValueMisfit misfit;                   // column -1 while every value fitted
  // The copy commits nothing, not even in batches: the caller ends the
  // session's transaction.
  bool leaveOpen = false;
  // More parts of the same read, with the set's columns (IQVDBParts),
  // copied alongside it; NULL: none.
  const std::vector<IR4ResultSet*>* moreParts = nullptr;
};

class CMdbTools {
 public:
  // `log` may be NULL: nothing is reported then.
  explicit CMdbTools(ILogService* log);
  CMdbTools(const CMdbTools&) = delete;
  CMdbTools& operator=(const CMdbTools&) = delete;

  // A new FieldDescriptor array (new[]) for the columns of `lpSet`, with the
  // count in *count; hangs a new ColumnInfo array on lpTable->pColumns
  // (replacing and freeing an older one). NULL and *count 0 on failure.
  FieldDescriptor* createDescriptorByResultSet(IR4ResultSet* lpSet, TableInfo* lpTable,
                                               int32* count);
  // Creates the local table and its indexes. 0; -1 not created; -2, -3, -4 an
  // index change failed for flags 2, 1, other. An existing table gives 0.
  int32 createTable(int32 session, const char* szTableName, FieldDescriptor* pFields,
                    int32 iFieldsNum);
  // Creates the table when needed and, unless bNoData, copies every row of
  // lpSet into it, NULLs as NULLs. 0; -1 no descriptors; -2 creation
  // failed; -4 no insert statement; -5 slots or binding failed; -6 copying
  // failed (also for a value the table cannot hold, reported with the table,
  // the column and the value); -7 the set's columns are not the table's
  // (count, names and type letters in order, as lpTable->pColumns describes
  // it): nothing is copied. `moreParts` (may be NULL): further sets of the
  // same read, with lpSet's columns, whose rows are copied too.
  int32 insertSetToMdb(int32 session, IR4ResultSet* lpSet, TableInfo* lpTable,
                       unsigned char bNoData,
                       const std::vector<IR4ResultSet*>* moreParts = nullptr);
  // As insertSetToMdb with bNoData 0, inside the session's transaction,
  // which it neither commits (in batches or at the end) nor ends: the caller
  // commits or aborts it, and adds the rows to iRecordCount once they are
  // committed. *rows receives the rows copied. The same codes.
  int32 insertSetInTransaction(int32 session, IR4ResultSet* lpSet, TableInfo* lpTable, int32* rows);
  // cli_statement, or -1 for a NULL text.
  int32 getStatement(int32 session, const char* sql);
  void freeStatement(int32 statement);
  // Binds every field to its slot, allocating text buffers, and, when
  // `nulls` is given (iFieldNum of them), field i to the NULL indicator
  // nulls[i] (host/mdb_cli.h). 0; -2 text column or code 10; -3 integer; -4
  // floating point; -5 other code. On failure the buffers made so far are
  // released and their slots cleared.
  int32 bindColumn(int32 statement, int32 iFieldNum, FieldDescriptor* pFields, QvValue* qvBuffer,
                   int* nulls = nullptr);
  // Releases the text buffers of a slot array bound by bindColumn.
  static void freeTextBuffers(int32 iFieldNum, FieldDescriptor* pFields, QvValue* qvBuffer);
  // One text buffer of kTextBufferSize bytes holding the empty text, as
  // bindColumn makes them; NULL when memory is short. Given back with
  // freeTextBuffer (NULL is ignored), on any thread.
  static char* newTextBuffer();
  static void freeTextBuffer(char* buffer);
  // Copies the rows of lpSet through a bound insert statement, committing
  // after every 1001st row and at the end, unless m_bInTrans (no batches) or
  // the context's leaveOpen (no commit at all). Rows inserted, or -1. A value
  // its column cannot hold as the back-end holds it (a number beyond 32 bits
  // for an "I" column, a number a "D" column cannot show exactly at its
  // scale, a text longer than kMdbMaxText) stops the copy with -1 and, when
  // `context` is given, is described in its misfit. With indicators in
  // `context`, NULLs of a set that tells them (IResultSetNulls) are stored
  // as NULLs.
  int32 doInsert(int32 session, int32 statement, IR4ResultSet* lpSet, FieldDescriptor* pFields,
                 QvValue* qvBuffer, CopyContext* context = nullptr);
  // Removes the local rows that szSQL selects and inserts the rows of lpSet,
  // both visible together. 0; -1 no statement; -2 fetch failed; -3 removal
  // failed; -5, -6, -8, -9, -10, -11 for an insertion result of -1, -2, -4,
  // -5, -6, -7.
  int32 replaceRows(int32 session, const char* szSQL, TableInfo* lpTable, IR4ResultSet* lpSet);
  // The same with the local rows that any of `selections` (local select
  // texts, at least one) selects removed, in their order, in the same
  // transaction.
  int32 replaceRows(int32 session, const std::vector<std::string>& selections, TableInfo* lpTable,
                    IR4ResultSet* lpSet);
  // Removes the local rows that each of `selections` (local select texts)
  // selects, in their order, inside the session's transaction, which it
  // neither commits nor ends; *removed receives the rows selected for
  // removal. 0; -1 no statement; -2 fetch failed; -3 removal failed.
  int32 removeSelected(int32 session, const std::vector<std::string>& selections, int32* removed);
  // The local select texts of the rows of `keys` of `table`, in chunks of
  // keysPerStatement keys, appended to *selections. False when memory is
  // short for a text.
  bool keySelections(const TableInfo& table, const std::vector<KeyValues>& keys,
                     std::vector<std::string>* selections);
  // The keys (lpTable->aKeyColumns) of the local rows that szSQL selects,
  // appended to *keys as literals; a row with a NULL in a key column has
  // none. Ends its read with a commit of the session. 0; -1 no statement;
  // -2 the selection or its binding failed.
  int32 collectKeys(int32 session, const char* szSQL, TableInfo* lpTable,
                    std::vector<KeyValues>* keys);

  // Text builders: new texts (new char[]) owned by the caller, NULL when
  // memory is short. A NULL condition selects the form without WHERE.
  char* getInsertSql(const char* szTableName);
  char* getUpdateSql(const char* szTableName, const char* szSet, const char* where);
  char* getDeleteSql(const char* szTableName, const char* where);
  char* getInsertValuesSql(const char* szTableName, const char* szColList, const char* szValueList);
  char* getLocalSelectSql(const char* szTableName, const char* where);
  char* getSelectSql(TableInfo* lpTable, const char* where);
  // A zeroed TableInfo with copies of the three texts (where only when
  // non-empty), owned by the caller (freeTableInfo); NULL when memory is short.
  TableInfo* createTableInfo(const char* szSelect, const char* szFrom, const char* where);

  unsigned char inTrans() const { return m_bInTrans; }

 private:
  // The body of insertSetToMdb and insertSetInTransaction.
  int32 copySet(int32 session, IR4ResultSet* lpSet, TableInfo* lpTable, unsigned char bNoData,
                bool leaveOpen, int32* rows, const std::vector<IR4ResultSet*>* moreParts = nullptr);

  ILogService* m_lpLog;
  unsigned char m_bInTrans;
};

#endif  // QVMDB_STORE_MDB_TOOLS_H_
