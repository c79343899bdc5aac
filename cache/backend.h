// Backend: the cache's reads of the back-end database and the texts they
// send: a table's rows (whole, by condition, by select list), its primary
// key, the keys a write is about to change; and the checks of a caller's
// select list against the configured one.
//
// Threads: any; it keeps no state of its own beyond a per-thread count.
#ifndef QVMDB_CACHE_BACKEND_H_
#define QVMDB_CACHE_BACKEND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cache/cache_context.h"
#include "config/mdb_records.h"
#include "host/qv_base.h"
#include "host/result_set.h"
#include "store/table_key.h"

class RowSnapshot;

namespace qvcache {

class Backend {
 public:
  explicit Backend(CacheContext& context) : m_context(context) {}
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Back-end reads asked for on the calling thread so far: a query that
  // asked none was answered from the local copy alone (a hit).
  static std::uint64_t readsOnThisThread();

  // The table's back-end rows, as a pass-through set the caller releases
  // (which gives the connection back); NULL on failure, reported. `select`
  // NULL: the load's statement (a partial table's selects no row, only its
  // columns); "*": the configured select list; otherwise a list of
  // configured columns. `where` (may be NULL) the condition.
  IR4ResultSet* read(TableInfo* table, const char* select, const char* where);
  // The primary key columns the back-end tells for the table's from
  // clause, in key order; empty when it has none or cannot tell.
  std::vector<std::string> keyNames(TableInfo* table);
  // The keys of the back-end rows that `where` selects, for a write about
  // to change them, into *keys; false for a table without a key, an empty
  // condition, or a back-end that could not be read. Takes the table's
  // refresh mutex (its key may change under it).
  bool keysBeforeWrite(TableInfo* table, const char* where, std::vector<KeyValues>* keys);

  // Reads every row of `set` (may be NULL: a failed read) into `rows` and
  // releases the set, which gives its connection back.
  static bool readAll(RowSnapshot* rows, IR4ResultSet* set);

  // The names of a select list ("a,b"), each a new[] text in a new[] list
  // of *count; NULL for "*", a name longer than 255 characters, or want of
  // memory. freeFieldList releases it (NULL is fine).
  static char** splitSelect(const char* select, int32* count);
  static void freeFieldList(char** fields, int32 count);
  // Whether every one of the names is among the configured table's select
  // list (always, for "*"); false for a table that is not configured.
  bool isLegal(const char* tableName, char** fields, int32 count);

 private:
  CacheContext& m_context;
};

}  // namespace qvcache

#endif  // QVMDB_CACHE_BACKEND_H_
