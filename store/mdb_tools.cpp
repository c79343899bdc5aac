/*
 * Copies back-end result sets into tables of the local in-memory database, replaces rows there,
 * reads keys back, and builds the SQL texts for both sides. A table is first described from a
 * result set, which gives its columns and the descriptors that point into them; every copy then
 * goes through copySet, which creates the table if needed, checks the columns, binds one slot per
 * field and lets doInsert store row after row through those slots. replaceRows removes the
 * selected rows and copies the new ones with m_bInTrans set, which holds back the batch commits.
 * The SQL builders return heap texts that the caller frees with delete[].
 */
#include "store/mdb_tools.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "common/bounded_text.h"
#include "common/condition_check.h"
#include "common/fallible_new.h"
#include "common/qv_assert.h"
#include "common/report.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "store/row_feed.h"
#include "store/spare_blocks.h"
#include "store/value_fit.h"

namespace {

// Rows that may stay uncommitted while a whole table is copied: the commit
// comes with the row after them, so a batch holds kBatchRows + 1 rows.
constexpr int32 kBatchRows = 1000;

// Sizes both the stored column name and the buffer it is later compared from, so that a long name
// is bounded the same way on both sides and still matches itself.
constexpr std::size_t kNameCapacity = sizeof(ColumnInfo::szName);

// Formats twice: once without a buffer to learn the length, then into a buffer of exactly that
// length plus the NUL. The argument list is used up by the first pass, hence the second va_start.
// NULL when the format fails or memory runs out, so callers have to check; otherwise the caller
// owns the text and frees it with delete[].
__attribute__((format(printf, 1, 2))) char* newText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) return nullptr;
  char* text = qvalloc::makeBuffer<char>(static_cast<std::size_t>(length) + 1);
  if (text == nullptr) return nullptr;
  va_start(args, format);
  std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, args);
  va_end(args);
  return text;
}

// Walks the linked list and takes the first entry whose name matches exactly, case included.
// Entries without a name are skipped, and a column with no entry gets kMdbNoIndex, as does every
// column when the list is empty.
int32 indexFlagsOf(const IndexInfo* index, const char* column) {
  for (; index != nullptr; index = index->lpNext) {
    if (index->szName != nullptr && std::strcmp(index->szName, column) == 0) return index->iType;
  }
  return kMdbNoIndex;
}

// Both character letters share one engine type, so the local table does not tell them apart; only
// ColumnInfo keeps the letter.
int typeCodeOf(char letter) {
  switch (letter) {
    case qvtype::kInt: return kMdbInt32;
    case qvtype::kDouble: return kMdbDouble;
    case qvtype::kChar:
    case qvtype::kString: return kMdbText;
    default:
      // Refused by bindColumn, so such a table is never filled or read.
      return 0;
  }
}

// Empty when the set's columns are the ones the table was described with
// (count, and name and type letter in order); else what differs first. The
// back-end table may have changed since: copying other columns would write
// past the slots, or leave values of the row before in the missing ones.
std::string columnsDiffer(IR4ResultSet* set, const TableInfo& table) {
  const int32 count = set->getColCount();
  char text[700];
  // The count is settled first, because the loop below indexes pColumns by the set's own column
  // count.
  if (table.pColumns == nullptr || count != table.iFieldNum) {
    std::snprintf(text, sizeof text, "%d columns, local %d", count, table.iFieldNum);
    return text;
  }
  for (int32 i = 0; i < count; ++i) {
    const ColumnInfo& local = table.pColumns[i];
    char name[kNameCapacity];
    copyBounded(name, sizeof name, set->getColName(i));
    const char type = set->getColType(i);
    if (std::strcmp(name, local.szName) != 0 || type != local.cType) {
      std::snprintf(text, sizeof text, "column %d: %.255s %c, local %.255s %c", i + 1, name, type,
                    local.szName, local.cType);
      return text;
    }
  }
  return std::string();
}

}  // namespace

// Starts outside a transaction: copies commit in batches until replaceRows raises the flag for its
// own copy.
CMdbTools::CMdbTools(ILogService* log) : m_lpLog(log), m_bInTrans(0) {}

// Fills lpTable->pColumns from the set and returns one descriptor per column, or NULL on failure.
// The caller owns the returned array, but each name in it points into lpTable->pColumns, so the
// descriptors may be used only as long as that array lives. The indexes are looked up in
// lpTable->lpIndexs, which therefore has to be filled beforehand. *count stays 0 unless every
// column was described.
FieldDescriptor* CMdbTools::createDescriptorByResultSet(IR4ResultSet* lpSet, TableInfo* lpTable,
                                                        int32* count) {
  int32 ignored = 0;
  if (count == nullptr) count = &ignored;
  *count = 0;
  QV_REQUIRE(lpSet != nullptr, "lpSet", nullptr);
  QV_REQUIRE(lpTable != nullptr, "lpTable", nullptr);

  const int32 n = lpSet->getColCount();
  if (n <= 0) {
    report(m_lpLog, qvloc::kToolsDescribeGetColCount, kReportDescribeTable, lpTable->szTableName);
    return nullptr;
  }
  FieldDescriptor* fields = qvalloc::makeArray<FieldDescriptor>(n);
  ColumnInfo* columns = qvalloc::makeArray<ColumnInfo>(n);
  if (fields == nullptr || columns == nullptr) {
    delete[] fields;
    delete[] columns;
    return nullptr;
  }
  // The table is described once, at start-up, before any descriptor points
  // into an older array; a second description replaces (and frees) it, so
  // the caller must not keep the older pFields.
  delete[] lpTable->pColumns;
  // From here on the table owns the columns, so the failure exits below free the descriptors
  // alone.
  lpTable->pColumns = columns;

  for (int32 i = 0; i < n; ++i) {
    const char* name = lpSet->getColName(i);
    if (name == nullptr) {
      report(m_lpLog, qvloc::kToolsDescribeGetColName, kReportDescribeTable, lpTable->szTableName);
      delete[] fields;
      return nullptr;
    }
    ColumnInfo& column = columns[i];
    copyBounded(column.szName, kNameCapacity, name);
    column.cType = lpSet->getColType(i);
    column.iWidth = lpSet->getColWidth(i);
    column.iScale = lpSet->getColScale(i);

    FieldDescriptor& field = fields[i];
    // Borrowed from the column just filled, not copied.
    field.name = column.szName;
    field.flags = indexFlagsOf(lpTable->lpIndexs, column.szName);
    field.refTableName = nullptr;
    field.inverseRefFieldName = nullptr;
    if (column.cType == qvtype::kNoColumn) {
      report(m_lpLog, qvloc::kToolsDescribeGetColType, kReportDescribeTable, lpTable->szTableName);
      delete[] fields;
      return nullptr;
    }
    field.type = typeCodeOf(column.cType);
  }
  *count = n;
  return fields;
}

// Creates the table and then sets the index of each column. Returns 0 when done, -1 when an
// argument is bad or the table could not be created, and -2, -3 or -4 when setting an ordered
// index, a hash index or no index failed.
int32 CMdbTools::createTable(int32 session, const char* szTableName, FieldDescriptor* pFields,
                             int32 iFieldsNum) {
  QV_REQUIRE(session >= 0, "session >= 0", -1);
  QV_REQUIRE(szTableName != nullptr, "szTableName", -1);
  QV_REQUIRE(pFields != nullptr, "pFields", -1);
  QV_REQUIRE(iFieldsNum > 0, "iFieldsNum > 0", -1);

  const int created = cli_create_table(session, szTableName, iFieldsNum, pFields);
  // An existing table counts as success, since copySet calls this before every copy. Its indexes
  // are left alone: the loop below runs only for a table created by this very call.
  if (created == kMdbTableExists || created == kMdbTableExistsOther) return 0;
  if (created != kMdbOk) {
    report(m_lpLog, qvloc::kToolsCreateTableCliCreateTable, kReportCreateTable, szTableName,
           NumberText(session).text, NumberText(created).text);
    return -1;
  }
  for (int32 i = 0; i < iFieldsNum; ++i) {
    const int flags = pFields[i].flags;
    // Any flag value other than the two index kinds is passed on as kMdbNoIndex, so the engine is
    // told a definite kind for every column.
    const int kind = (flags == kMdbOrderedIndex || flags == kMdbHashIndex) ? flags : kMdbNoIndex;
    const int altered = cli_alter_index(session, szTableName, pFields[i].name, kind);
    if (altered != kMdbOk) {
      report(m_lpLog, qvloc::kToolsCreateTableCliAlterIndex, kReportCreateTable, szTableName,
             NumberText(session).text, NumberText(altered).text);
      return kind == kMdbOrderedIndex ? -2 : kind == kMdbHashIndex ? -3 : -4;
    }
  }
  return 0;
}

// The copy that commits its own rows and adds them to the table's record count. With bNoData set
// it only makes sure that the table exists.
int32 CMdbTools::insertSetToMdb(int32 session, IR4ResultSet* lpSet, TableInfo* lpTable,
                                unsigned char bNoData,
                                const std::vector<IR4ResultSet*>* moreParts) {
  return copySet(session, lpSet, lpTable, bNoData, false, nullptr, moreParts);
}

// Neither commits nor touches iRecordCount: the caller ends the transaction, and *rows gives it
// the number to add to the count once that has succeeded.
int32 CMdbTools::insertSetInTransaction(int32 session, IR4ResultSet* lpSet, TableInfo* lpTable,
                                        int32* rows) {
  return copySet(session, lpSet, lpTable, 0, true, rows);
}

// The one path of every copy. Returns 0, or the stage that failed: -1 arguments or a table without
// descriptors, -2 creating the table, -7 columns that differ, -4 the insert statement, -5 binding,
// -6 storing the rows. Once the statement has been asked for, a failure sets `result` instead of
// returning, so that the releases at the end run on each of these ways out.
int32 CMdbTools::copySet(int32 session, IR4ResultSet* lpSet, TableInfo* lpTable,
                         unsigned char bNoData, bool leaveOpen, int32* copied,
                         const std::vector<IR4ResultSet*>* moreParts) {
  // Cleared before the checks, so the caller reads 0 after any failure.
  if (copied != nullptr) *copied = 0;
  QV_REQUIRE(session >= 0, "session >= 0", -1);
  QV_REQUIRE(lpSet != nullptr, "lpSet", -1);
  QV_REQUIRE(lpTable != nullptr, "lpTable", -1);

  const char* table = lpTable->szTableName;
  const NumberText sessionText(session);
  if (lpTable->pFields == nullptr) {
    report(m_lpLog, qvloc::kToolsInsertSetDescribe, kReportCopyRows, table, sessionText.text);
    return -1;
  }
  if (createTable(session, table, lpTable->pFields, lpTable->iFieldNum) != 0) {
    report(m_lpLog, qvloc::kToolsInsertSetCreateTable, kReportCopyRows, table, sessionText.text);
    return -2;
  }
  // A call that only creates the table ends here, before its set is compared with the description.
  if (bNoData) return 0;
  const std::string differs = columnsDiffer(lpSet, *lpTable);
  if (!differs.empty()) {
    report(m_lpLog, qvloc::kToolsInsertSetColumnsDiffer, kReportCopyRows, table, sessionText.text,
           differs.c_str());
    return -7;
  }

  int32 result = 0;
  QvValue* slots = nullptr;
  int* nulls = nullptr;
  // May be NULL when memory runs out; getStatement turns that into a negative handle, and the
  // delete[] below accepts it.
  char* sql = getInsertSql(table);
  const int32 statement = getStatement(session, sql);
  if (statement < 0) {
    report(m_lpLog, qvloc::kToolsInsertSetGetStatement, kReportCopyRows, table, sessionText.text);
    result = -4;
  } else {
    slots = qvalloc::makeArray<QvValue>(lpTable->iFieldNum);
    nulls = qvalloc::makeArray<int>(lpTable->iFieldNum);
    if (slots == nullptr || nulls == nullptr ||
        bindColumn(statement, lpTable->iFieldNum, lpTable->pFields, slots, nulls) != 0) {
      report(m_lpLog, qvloc::kToolsInsertSetBindColumn, kReportCopyRows, table, sessionText.text);
      result = -5;
    } else {
      CopyContext context;
      context.columns = lpTable->pColumns;
      context.nulls = nulls;
      context.leaveOpen = leaveOpen;
      context.moreParts = moreParts;
      const int32 rows = doInsert(session, statement, lpSet, lpTable->pFields, slots, &context);
      if (rows < 0) {
        const ValueMisfit& misfit = context.misfit;
        if (misfit.column >= 0) {
          // Never stored as another value: the table, the column and the
          // back-end's own text of the value (of a text too long, its length).
          report(m_lpLog,
                 misfit.tooLong ? qvloc::kToolsInsertSetDoInsertTextTooLong
                                : qvloc::kToolsInsertSetDoInsertValueDoesNotFit,
                 kReportCopyRows, table, lpSet->getColName(misfit.column), misfit.value.c_str());
        }
        report(m_lpLog, qvloc::kToolsInsertSetDoInsert, kReportCopyRows, table, sessionText.text);
        result = -6;
      } else {
        // Said only where the table is left empty: a whole load that finds
        // no row, or a refresh whose selection was all the table had. A miss
        // or a refresh that brings no row otherwise leaves the rows it has.
        if (rows == 0 && !leaveOpen && (m_bInTrans == 0 || lpTable->iRecordCount.load() <= 0)) {
          std::printf("WARNNING:MDB [%s]CACHE IS EMPTY!!!\n", table != nullptr ? table : "");
          std::fflush(stdout);
          report(m_lpLog, qvloc::kToolsInsertSetDoInsertEmptyWarnning, kReportCopyRows, table,
                 sessionText.text);
        }
        if (copied != nullptr) *copied = rows;
        if (!leaveOpen) {
          const int32 before = lpTable->iRecordCount.load();
          // A count of 0 or less is replaced rather than added to: 500 and 20 new rows give 520,
          // while -1 and 20 give 20, not 19.
          lpTable->iRecordCount.store(before > 0 ? before + rows : rows);
        }
      }
    }
  }
  if (statement >= 0) freeStatement(statement);
  delete[] sql;
  if (slots != nullptr) {
    freeTextBuffers(lpTable->iFieldNum, lpTable->pFields, slots);
    delete[] slots;
  }
  delete[] nulls;
  return result;
}

// Returns the engine's statement handle, negative on failure. A NULL text is a plain failure too,
// so the result of a SQL builder can be passed in unchecked.
int32 CMdbTools::getStatement(int32 session, const char* sql) {
  QV_REQUIRE(session >= 0, "session >= 0", -1);
  if (sql == nullptr) return -1;
  return cli_statement(session, sql);
}

void CMdbTools::freeStatement(int32 statement) {
  QV_REQUIRE_VOID(statement >= 0, "statement >= 0");
  cli_free(statement);
}

// Ties each field of the statement to its slot in qvBuffer, and to its entry in `nulls` when
// given. Inserts then take their values from these addresses and reads put them there, so both
// arrays must stay where they are while the statement is in use. Returns 0, or -2 for a text
// field, -3 for an integer, -4 for a double and -5 for a bad argument or an unknown type. On
// success the text buffers belong to the caller, who releases them with freeTextBuffers.
int32 CMdbTools::bindColumn(int32 statement, int32 iFieldNum, FieldDescriptor* pFields,
                            QvValue* qvBuffer, int* nulls) {
  QV_REQUIRE(statement >= 0, "statement >= 0", -5);
  QV_REQUIRE(iFieldNum > 0, "iFieldNum > 0", -5);
  QV_REQUIRE(pFields != nullptr, "pFields", -5);
  QV_REQUIRE(qvBuffer != nullptr, "qvBuffer", -5);

  int32 result = 0;
  int32 i = 0;
  // The increment still runs after the field that failed: a failure at field 2 leaves i at 3, so
  // the cleanup below reaches that field's buffer as well.
  for (; i < iFieldNum && result == 0; ++i) {
    const FieldDescriptor& field = pFields[i];
    int* indicator = nulls != nullptr ? &nulls[i] : nullptr;
    switch (field.type) {
      case kMdbInt32:
        if (cli_column(statement, field.name, kMdbInt32, indicator, &qvBuffer[i].iValue) != 0)
          result = -3;
        break;
      case kMdbDouble:
        if (cli_column(statement, field.name, kMdbDouble, indicator, &qvBuffer[i].dValue) != 0)
          result = -4;
        break;
      case kMdbText: {
        char* buffer = newTextBuffer();
        // Stored before the checks, so the cleanup finds the buffer even when the engine refuses
        // the column.
        qvBuffer[i].szValue = buffer;
        if (buffer == nullptr ||
            cli_column(statement, field.name, kMdbText, indicator, buffer) != 0)
          result = -2;
        break;
      }
      case kMdbTextPtr: result = -2; break;
      default: result = -5; break;
    }
  }
  if (result != 0) {
    // Only the text buffers of this call exist so far: fields 0 .. i - 1.
    for (int32 j = 0; j < i; ++j) {
      if (pFields[j].type == kMdbText) {
        freeTextBuffer(qvBuffer[j].szValue);
        qvBuffer[j].szValue = nullptr;
      }
    }
  }
  return result;
}

// The field type decides which slots hold a pointer to release; numeric slots are left untouched.
// Released pointers are set to NULL, so no slot keeps the address of a block that went back to the
// spares.
void CMdbTools::freeTextBuffers(int32 iFieldNum, FieldDescriptor* pFields, QvValue* qvBuffer) {
  if (pFields == nullptr || qvBuffer == nullptr) return;
  for (int32 i = 0; i < iFieldNum; ++i) {
    if (pFields[i].type == kMdbText || pFields[i].type == kMdbTextPtr) {
      freeTextBuffer(qvBuffer[i].szValue);
      qvBuffer[i].szValue = nullptr;
    }
  }
}

char* CMdbTools::newTextBuffer() {
  char* buffer = static_cast<char*>(takeSpareBlock(kTextBufferSize));
  // The engine writes each row's text with its NUL; only an empty set is
  // read before that.
  if (buffer != nullptr) buffer[0] = '\0';
  return buffer;
}

// Uses the same size as newTextBuffer, so the block goes back under the size it was taken with.
void CMdbTools::freeTextBuffer(char* buffer) { giveSpareBlock(buffer, kTextBufferSize); }

// Stores the rows of the feed one by one: feed.next fills the slots the statement is bound to, and
// cli_insert stores what they hold. Returns the number of rows, or -1 on any failure. Without an
// open transaction, 2500 rows are committed after row 1001, after row 2002, and once more for the
// last 498; a failure at row 1500 therefore does not undo the first 1001. A NULL `context` means
// no null indicators, a single set and batch commits.
int32 CMdbTools::doInsert(int32 session, int32 statement, IR4ResultSet* lpSet,
                          FieldDescriptor* pFields, QvValue* qvBuffer, CopyContext* context) {
  QV_REQUIRE(session >= 0, "session >= 0", -1);
  QV_REQUIRE(statement >= 0, "statement >= 0", -1);
  QV_REQUIRE(lpSet != nullptr, "lpSet", -1);
  QV_REQUIRE(pFields != nullptr, "pFields", -1);
  QV_REQUIRE(qvBuffer != nullptr, "qvBuffer", -1);

  const int32 n = lpSet->getColCount();
  int32 rows = 0;
  int32 uncommitted = 0;
  bool failed = false;
  RowFeed feed(lpSet, n, pFields, context != nullptr ? context->columns : nullptr,
               context != nullptr ? context->moreParts : nullptr);
  int* nulls = context != nullptr ? context->nulls : nullptr;
  const bool leaveOpen = context != nullptr && context->leaveOpen;
  while (feed.next(qvBuffer, nulls)) {
    MdbRowId rowId = 0;
    if (cli_insert(statement, &rowId) != kMdbOk) {
      failed = true;
      break;
    }
    ++rows;
    ++uncommitted;
    // Held back in two cases: replaceRows needs its removal and its new rows in one commit, and
    // insertSetInTransaction leaves the commit to its caller.
    if (!m_bInTrans && !leaveOpen && uncommitted > kBatchRows) {
      if (cli_commit(session) != kMdbOk) {
        failed = true;
        break;
      }
      uncommitted = 0;
    }
  }
  // feed.next returns false both at the end of the rows and on an error, so only this check tells
  // a whole copy from one cut short. The misfit is handed up because copySet reports the column
  // and the value.
  if (feed.failed()) {
    failed = true;
    if (context != nullptr && feed.misfit().column >= 0) context->misfit = feed.misfit();
  }
  if (!leaveOpen && uncommitted > 0 && cli_commit(session) != kMdbOk) failed = true;
  return failed ? -1 : rows;
}

// The form for a single selection; the NULL check has to come first, since a std::string cannot be
// built from NULL.
int32 CMdbTools::replaceRows(int32 session, const char* szSQL, TableInfo* lpTable,
                             IR4ResultSet* lpSet) {
  QV_REQUIRE(session >= 0, "session >= 0", -1);
  QV_REQUIRE(szSQL != nullptr, "szSQL", -1);
  return replaceRows(session, std::vector<std::string>{szSQL}, lpTable, lpSet);
}

// Removes the rows of every selection, then copies lpSet in their place. Returns 0; -1, -2 or -3
// when the removal failed, as removeSelected gives them; or -5 and below when the copy failed.
int32 CMdbTools::replaceRows(int32 session, const std::vector<std::string>& selections,
                             TableInfo* lpTable, IR4ResultSet* lpSet) {
  QV_REQUIRE(session >= 0, "session >= 0", -1);
  QV_REQUIRE(!selections.empty(), "szSQL", -1);
  QV_REQUIRE(lpTable != nullptr, "lpTable", -1);
  QV_REQUIRE(lpSet != nullptr, "lpSet", -1);

  int32 removed = 0;
  const int32 failure = removeSelected(session, selections, &removed);
  const int32 before = lpTable->iRecordCount.load();
  // Lowered before the copy, which adds the new rows itself: 100 rows with 3 removed and 2 brought
  // in go to 97 and then 99. It stops at 0 should the count be smaller than what was removed.
  lpTable->iRecordCount.store(before > removed ? before - removed : 0);
  if (failure != 0) {
    if (failure != -1) cli_commit(session);
    return failure;
  }

  // Inside one transaction the removal and the new rows become visible
  // together, at the copy's final commit.
  // Put back on every way out: the caller survives an exception from the
  // copy, and later on-demand copies must commit in batches again.
  struct InTransScope {
    unsigned char& flag;
    const unsigned char saved;
    ~InTransScope() { flag = saved; }
  } scope{m_bInTrans, m_bInTrans};
  // While this is set, doInsert makes no commit between rows, however many there are.
  m_bInTrans = 1;
  const int32 inserted = insertSetToMdb(session, lpSet, lpTable, 0);
  // Shifts copySet's codes past those of the removal, so the caller can tell the two apart:
  // columns that differ, -7 there, come out as -11.
  return inserted != 0 ? inserted - 4 : 0;
}

// Runs each selection and removes what it finds, adding the rows selected to *removed. Stops at
// the first failure: -1 no statement, -2 the fetch failed, -3 the removal failed. A selection that
// finds nothing is no failure, since a new row has no older one to remove. It does not commit;
// that is left to the caller.
int32 CMdbTools::removeSelected(int32 session, const std::vector<std::string>& selections,
                                int32* removed) {
  *removed = 0;
  for (const std::string& selection : selections) {
    const int32 statement = getStatement(session, selection.c_str());
    if (statement < 0) return -1;
    const int32 selected = cli_fetch(statement, 1);
    int32 failure = 0;
    if (selected > 0) {
      *removed += selected;
      const int gone = cli_remove(statement);
      // Running out of rows after the removal is the normal end of a selection, not an error.
      if (gone < 0 && gone != kMdbNoMoreRows) failure = -3;
    } else if (selected < 0) {
      failure = -2;
    }
    freeStatement(statement);
    if (failure != 0) return failure;
  }
  return 0;
}

// Turns the keys into local select texts, each naming at most keysPerStatement keys. If that is
// 100, 250 keys give three selections, for keys 0 to 99, 100 to 199 and 200 to 249. The texts are
// appended to *selections; no keys add none. On false, those built before the failure remain in
// it.
bool CMdbTools::keySelections(const TableInfo& table, const std::vector<KeyValues>& keys,
                              std::vector<std::string>* selections) {
  const std::size_t perStatement = keysPerStatement(table.iKeyNum);
  for (std::size_t begin = 0; begin < keys.size(); begin += perStatement) {
    const std::size_t end = std::min(begin + perStatement, keys.size());
    char* local =
        getLocalSelectSql(table.szTableName, keyCondition(table, keys, begin, end).c_str());
    if (local == nullptr) return false;
    selections->emplace_back(local);
    delete[] local;
  }
  return true;
}

// Reads the keys of the rows that szSQL selects and appends them to *keys as SQL literals, in the
// order of aKeyColumns. szSQL has to deliver every column of the table, as a "select *" does,
// because all of them are bound. Returns 0, -1 for a bad argument or no statement, and -2 when the
// table is not described or the read failed.
int32 CMdbTools::collectKeys(int32 session, const char* szSQL, TableInfo* lpTable,
                             std::vector<KeyValues>* keys) {
  QV_REQUIRE(session >= 0, "session >= 0", -1);
  QV_REQUIRE(szSQL != nullptr, "szSQL", -1);
  QV_REQUIRE(lpTable != nullptr, "lpTable", -1);
  QV_REQUIRE(keys != nullptr, "keys", -1);
  if (lpTable->pFields == nullptr || lpTable->pColumns == nullptr) return -2;

  const int32 statement = getStatement(session, szSQL);
  if (statement < 0) return -1;
  const int32 columns = lpTable->iFieldNum;
  std::vector<QvValue> slots(static_cast<std::size_t>(columns));
  std::vector<int> nulls(static_cast<std::size_t>(columns));
  int32 result = -2;
  if (bindColumn(statement, columns, lpTable->pFields, slots.data(), nulls.data()) == 0) {
    // 0 rows is a good result here; only a negative count is an error.
    if (cli_fetch(statement, 0) >= 0) {
      int moved = 0;
      while ((moved = cli_get_next(statement)) == kMdbOk) {
        KeyValues key;
        for (int32 k = 0; k < lpTable->iKeyNum; ++k) {
          const int32 column = lpTable->aKeyColumns[k];
          // A row with a NULL in any key column is left out altogether: a key made of its other
          // columns alone could match other rows.
          if (nulls[column] == kMdbNullValue) {
            key.clear();
            break;
          }
          switch (lpTable->pFields[column].type) {
            case kMdbInt32: key.push_back(intLiteral(slots[column].iValue)); break;
            case kMdbDouble: key.push_back(doubleLiteral(slots[column].dValue)); break;
            default: key.push_back(textLiteral(slots[column].szValue)); break;
          }
        }
        if (!key.empty()) keys->push_back(std::move(key));
      }
      // Only this end proves that all rows were read. After any other code the result stays -2,
      // while the keys gathered so far remain in *keys.
      if (moved == kMdbNoMoreRows) result = 0;
    }
    freeTextBuffers(columns, lpTable->pFields, slots.data());
  }
  freeStatement(statement);
  // Nothing was written; the commit ends the transaction of the read. It would also commit
  // whatever the caller still had open on this session, so this must not be called in the middle
  // of a copy made by insertSetInTransaction.
  cli_commit(session);
  return result;
}

// Names no columns or values: they come from the slots that bindColumn ties to the statement.
char* CMdbTools::getInsertSql(const char* szTableName) {
  QV_REQUIRE(szTableName != nullptr, "szTableName", nullptr);
  return newText("insert into %s", szTableName);
}

// Only a NULL `where` leaves the condition out. An empty text is not taken as none, unlike in the
// select builders below.
char* CMdbTools::getUpdateSql(const char* szTableName, const char* szSet, const char* where) {
  QV_REQUIRE(szTableName != nullptr, "szTableName", nullptr);
  QV_REQUIRE(szSet != nullptr, "szSet", nullptr);
  if (where != nullptr) return newText("UPDATE %s SET %s WHERE %s", szTableName, szSet, where);
  return newText("UPDATE %s SET %s", szTableName, szSet);
}

// A NULL `where` gives a statement that deletes every row of the table.
char* CMdbTools::getDeleteSql(const char* szTableName, const char* where) {
  QV_REQUIRE(szTableName != nullptr, "szTableName", nullptr);
  if (where != nullptr) return newText("DELETE FROM %s WHERE %s", szTableName, where);
  return newText("DELETE FROM %s", szTableName);
}

// Both lists are put in as they stand, so the caller quotes the values and keeps them in the order
// of the columns.
char* CMdbTools::getInsertValuesSql(const char* szTableName, const char* szColList,
                                    const char* szValueList) {
  QV_REQUIRE(szTableName != nullptr, "szTableName", nullptr);
  QV_REQUIRE(szColList != nullptr, "szColList", nullptr);
  QV_REQUIRE(szValueList != nullptr, "szValueList", nullptr);
  return newText("INSERT INTO %s (%s) VALUES (%s)", szTableName, szColList, szValueList);
}

// Here NULL and "" both mean every row.
char* CMdbTools::getLocalSelectSql(const char* szTableName, const char* where) {
  QV_REQUIRE(szTableName != nullptr, "szTableName", nullptr);
  if (where != nullptr && where[0] != '\0')
    return joinTexts({"select * from ", szTableName, " where ", where});
  return joinTexts({"select * from ", szTableName});
}

// Builds the back-end query from the table's configured parts and an optional further condition,
// which may end in an order clause. A configured condition and the further one are joined, either
// alone is used as it is, and with neither there is no where clause.
char* CMdbTools::getSelectSql(TableInfo* lpTable, const char* where) {
  QV_REQUIRE(lpTable != nullptr, "lpTable", nullptr);
  QV_REQUIRE(lpTable->szSelect != nullptr, "szSelect", nullptr);
  QV_REQUIRE(lpTable->szFrom != nullptr, "szFrom", nullptr);
  const char* select = lpTable->szSelect;
  const char* from = lpTable->szFrom;
  const char* configured = lpTable->szWhere;
  const bool hasCondition = where != nullptr && where[0] != '\0';

  if (hasCondition && configured != nullptr) {
    // An order clause must follow the combined condition, not sit inside
    // its parentheses. Only the lower-case form is recognised, and only
    // outside quotes and parentheses: one inside a subquery or a text is part
    // of the expression, and splitting there would let the rest close the
    // parentheses round the condition.
    const long order = topLevelOrderBy(where);
    // `order` is the offset of the "order by" itself, and the character before it has to be a
    // space. For "a=1 order by b" it is 4: the first 3 characters go into the parentheses, and the
    // text from offset 4 follows them, giving "(...) and (a=1) order by b".
    if (order > 0 && std::strncmp(where + order - 1, " order by", 9) == 0) {
      return newText("select %s from %s where (%s) and (%.*s) %s", select, from, configured,
                     static_cast<int>(order - 1), where, where + order);
    }
    // The parentheses keep an "or" on either side from escaping the other condition: without them
    // "x=1" and "a=1 or a=2" would also select rows where only a=2 holds.
    return newText("select %s from %s where (%s) and (%s)", select, from, configured, where);
  }
  // With nothing to combine there are no parentheses, so an order clause in `where` already stands
  // in the right place.
  if (hasCondition) return newText("select %s from %s where %s", select, from, where);
  if (configured != nullptr) return newText("select %s from %s where %s", select, from, configured);
  return newText("select %s from %s", select, from);
}

// Makes a description holding only the query parts, copied from the arguments, enough for
// getSelectSql to work on. The caller owns the result. NULL when an argument is missing or memory
// runs out.
TableInfo* CMdbTools::createTableInfo(const char* szSelect, const char* szFrom, const char* where) {
  QV_REQUIRE(szSelect != nullptr, "szSelect", nullptr);
  QV_REQUIRE(szFrom != nullptr, "szFrom", nullptr);
  TableInfo* table = qvalloc::make<TableInfo>();
  if (table == nullptr) return nullptr;
  table->szSelect = dupText(szSelect);
  table->szFrom = dupText(szFrom);
  bool complete = table->szSelect != nullptr && table->szFrom != nullptr;
  // An empty condition is stored as none, because getSelectSql tests szWhere for NULL only and
  // would otherwise write a "where" with nothing behind it.
  if (complete && where != nullptr && where[0] != '\0') {
    table->szWhere = dupText(where);
    complete = table->szWhere != nullptr;
  }
  if (!complete) {
    delete[] table->szSelect;
    delete[] table->szFrom;
    delete[] table->szWhere;
    delete table;
    return nullptr;
  }
  return table;
}
