// Call-level interface of the local in-memory database engine (libmdb).
//
// Sessions and statements are int handles (>= 0); every call returns a
// negative code from the table below on failure and never crashes on a bad
// handle, a bad text or a freed statement.
//
// Sessions and transactions:
//
//        cli_create --> [attached] --first statement--> [in transaction]
//                          ^                                   |
//                          +---- cli_commit / cli_abort -------+
//                          |
//        cli_detach(commit flag: commits first) --> [detached] --cli_close--> gone
//
// A transaction reads under a shared hold of the database and writes under an
// exclusive one; the hold is kept until the transaction ends. Waiting for a
// hold is bounded by the session's lock time-out (cli_set_lock_timeout); past
// it the call fails with kMdbLockTimeout and the transaction stays as it was.
// Committed rows are visible to every session at once; an aborted
// transaction leaves no trace.
//
// Thread safety: different sessions may be used from different threads at the
// same time; one session (and its statements) by one thread at a time.
#ifndef QVMDB_HOST_MDB_CLI_H_
#define QVMDB_HOST_MDB_CLI_H_

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#if defined(MDB_BUILD)
#define MDB_API extern "C" __declspec(dllexport)
#else
#define MDB_API extern "C" __declspec(dllimport)
#endif
#else
#define MDB_API extern "C" __attribute__((visibility("default")))
#endif

// Column type codes.
enum MdbTypeCode : int {
  kMdbInt32 = 4,     // int32_t
  kMdbDouble = 7,    // double
  kMdbText = 9,      // NUL-terminated text in the caller's buffer
  kMdbTextPtr = 10,  // text by pointer (not supported by this engine)
};

// Longest text value, in bytes, without its NUL. The engine never writes more
// than kMdbMaxText + 1 bytes into a bound text buffer.
constexpr int kMdbMaxText = 2000;

// A column of any type may hold SQL NULL. A caller tells and learns which
// value is NULL through a column's indicator, the `length` argument of
// cli_column: this value there means NULL, 0 a value. Where no indicator is
// bound, a NULL reads as 0, 0.0 or the empty text and is never stored.
constexpr int kMdbNullValue = -1;

// Index flags of a column.
enum MdbIndexFlags : int {
  kMdbNoIndex = 0,
  kMdbHashIndex = 1,     // equality and IN
  kMdbOrderedIndex = 2,  // equality, ranges, BETWEEN, ordering
};

// cli_detach modes (flags).
enum MdbDetachMode : int {
  kMdbDetachCommit = 1,       // commit the open transaction first
  kMdbDetachDropContext = 2,  // drop per-session caches (parsed statements)
};

// Result codes.
enum MdbResult : int {
  kMdbOk = 0,
  kMdbBadHandle = -1,    // unknown, closed or freed session or statement
  kMdbBadArgument = -2,  // NULL pointer or value out of range
  kMdbSyntaxError = -3,  // SQL text not understood
  kMdbUnknownTable = -4,
  kMdbUnknownColumn = -5,
  kMdbTypeMismatch = -6,  // bound type differs from the column's type
  kMdbNotBound = -7,      // insert with an unbound column
  kMdbNotFetched = -8,    // get_next/remove before fetch, or remove without update
  kMdbLockTimeout = -9,
  kMdbLimitReached = -10,  // the database's size limit would be passed
  kMdbUnsupported = -11,   // statement or type this engine does not offer
  kMdbOpenFailed = -12,    // database file could not be created
  kMdbNoMoreRows = -13,
  kMdbNotAttached = -14,       // session detached
  kMdbValueTooLong = -15,      // text longer than kMdbMaxText
  kMdbEvalError = -16,         // condition cannot be evaluated (division by zero...)
  kMdbInternal = -17,          // unexpected failure (out of memory)
  kMdbReadOnly = -18,          // write inside a read-only fetch
  kMdbTableExists = -19,       // cli_create_table: already there, same columns
  kMdbTableExistsOther = -20,  // cli_create_table: already there, other columns
  kMdbUnknownParameter = -21,  // cli_parameter: no such :name in the statement
};

// One column of a table, for cli_create_table and cli_describe.
struct FieldDescriptor {
  int type;   // MdbTypeCode
  int flags;  // MdbIndexFlags
  const char* name;
  const char* refTableName;         // unused, NULL
  const char* inverseRefFieldName;  // unused, NULL
};

typedef std::uint64_t MdbRowId;

// Opens database `name` backed by `filePath` (created when missing), or for a
// name already open gives one more session on it. `initSize` is reserved up
// front, `extendStep` is the growth step, `indexSize` the initial index
// reservation, `sizeLimit` the most bytes the database may hold (0: none).
// Returns a session, attached, or a negative code.
MDB_API int cli_create(const char* name, const char* filePath, unsigned commitDelay,
                       int openAttributes, std::size_t initSize, std::size_t extendStep,
                       std::size_t indexSize, std::size_t sizeLimit);
// Re-attaches a detached session. 0 or a negative code.
MDB_API int cli_attach(int session);
// Detaches: with kMdbDetachCommit the open transaction is committed first.
MDB_API int cli_detach(int session, int mode);
// Ends a session; its open transaction is rolled back and its statements
// freed. The database closes with its last session.
MDB_API int cli_close(int session);

// Sets how long calls of this session wait for the database hold (ms; the
// default is 10000; -1 waits without limit).
MDB_API int cli_set_lock_timeout(int session, int milliseconds);

// Prepares "select * from T [where C] [order by ...] [limit N]" or
// "insert into T". Returns a statement or a negative code.
//
// A select may name parameters where a literal could stand, outside ORDER BY:
// `:name` (letters, digits, '_'; case-insensitive; a name used twice is one
// parameter). Each takes its type from its place, as a quoted literal there
// would (`id = :id` an integer, `name = :n` a text). The statement is then
// prepared once and fetched again and again, each fetch reading the
// parameters' current values from the caller's variables:
//
//   cli_statement --> [parameters undeclared] --cli_parameter for each name-->
//   [ready] --cli_fetch--> [fetched] --variables changed, cli_fetch--> [fetched] ...
//
// with no text read, no shape looked up and no column bound again. A fetch
// before every parameter is declared fails with kMdbNotBound. When the table
// or its indexes changed since, the fetch prepares the statement again first
// (as for any statement); a parameter whose place then asks for a type its
// variable cannot give fails it with kMdbTypeMismatch.
MDB_API int cli_statement(int session, const char* sql);
// Binds a caller variable to a column: output of a select, input of an insert.
// `var` must stay valid until cli_free; a text variable holds kMdbMaxText + 1
// bytes. `length` is the column's NULL indicator or NULL (none): cli_get_next
// stores kMdbNullValue there for a NULL (`var` then holds 0, 0.0 or the empty
// text) and 0 for a value; cli_insert stores a NULL when it holds
// kMdbNullValue, and reads `var` only otherwise. It must stay valid as long
// as `var`.
MDB_API int cli_column(int statement, const char* column, int type, int* length, void* var);
// Declares the caller's variable for parameter `name` (with or without its
// ':') of a select: read at each cli_fetch, never before. `var` and `length`
// must stay valid until cli_free or the parameter's next declaration, which
// replaces them. `length` is a NULL indicator or NULL: holding kMdbNullValue
// at a fetch, it makes the parameter NULL (which equals nothing, as in SQL).
// Types: kMdbInt32 where the place asks for a number; kMdbDouble where it asks
// for a double; kMdbText anywhere a literal may stand (a NUL-terminated text
// of at most kMdbMaxText bytes, converted at each fetch as a quoted literal
// would be: kMdbTypeMismatch from cli_fetch when it does not convert,
// kMdbValueTooLong when longer). Returns 0, kMdbUnknownParameter,
// kMdbTypeMismatch (the place's type), kMdbBadArgument, kMdbUnsupported
// (kMdbTextPtr). Same thread rules as the statement's other calls.
MDB_API int cli_parameter(int statement, const char* name, int type, int* length, void* var);
// Runs the selection (forUpdate 0: read; 1: the rows may then be removed) and
// returns the number of rows selected. No variable is filled yet.
MDB_API int cli_fetch(int statement, int forUpdate);
// Moves to the next selected row and fills the bound variables and
// indicators: 0, or kMdbNoMoreRows past the last; kMdbNotFetched before a
// fetch, or when the fetching transaction ended (aborted, committed with a
// write, detached) while rows were left.
MDB_API int cli_get_next(int statement);
// Stores one row from the bound variables (and indicators) of an insert
// statement. `rowId` may be NULL.
MDB_API int cli_insert(int statement, MdbRowId* rowId);
// Removes every row selected by the last cli_fetch(.., 1). 0 or a code.
MDB_API int cli_remove(int statement);
// Frees a statement; the handle is invalid afterwards.
MDB_API int cli_free(int statement);

// Ends the session's transaction: its changes become visible to every
// session at once and its hold on the database is let go. Statements stay
// valid but must be fetched again. A transaction that only read is not ended
// under the session's open cursors (fetched rows not yet all delivered by
// cli_get_next): they go on reading their rows, the shared hold is kept, and
// the transaction ends when the last of them delivers its last row or is
// freed, unless the session has fetched or written again in the meantime
// (then its next commit ends it). 0 or a code; 0 with no transaction open.
MDB_API int cli_commit(int session);
// Ends the session's transaction leaving no trace of its changes, and lets
// its hold go. 0 or a code; 0 with no transaction open.
MDB_API int cli_abort(int session);

// Creates a table (0), or kMdbTableExists / kMdbTableExistsOther. Text columns
// hold at most kMdbMaxText bytes.
MDB_API int cli_create_table(int session, const char* table, int fieldCount,
                             const FieldDescriptor* fields);
// Removes a table with its rows and indexes, as part of the session's open
// transaction (an abort brings it back), or committing at once when none is
// open. kMdbUnknownTable when there is no such table. Statements prepared on
// it are prepared again at their next fetch or insert, against whatever table
// then has the name. The memory of its rows is given back when the database
// closes, since such statements may still look at its columns.
MDB_API int cli_drop_table(int session, const char* table);
// Sets a column's index: 0 drops it, 1 makes a hash index, 2 an ordered one.
MDB_API int cli_alter_index(int session, const char* table, const char* column, int flags);
// Describes a table: the column count, and in *fields one malloc'd block (the
// array followed by the names) that the caller releases with free().
MDB_API int cli_describe(int session, const char* table, FieldDescriptor** fields);

// Bytes held by the table's rows and indexes, or a negative code.
MDB_API long long cli_table_memory(int session, const char* table);

#endif  // QVMDB_HOST_MDB_CLI_H_
