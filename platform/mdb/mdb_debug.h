// Engine internals exposed for tests; not part of the call-level interface.
#ifndef QVMDB_PLATFORM_MDB_MDB_DEBUG_H_
#define QVMDB_PLATFORM_MDB_MDB_DEBUG_H_

#include <cstddef>

#include "host/mdb_cli.h"

// Writes how a select statement finds its rows ("hash-eq(id)", "scan
// filter", "ordered-range(score) order" ...) into buf, NUL-terminated and cut
// to size. 0 or a negative code.
MDB_API int mdb_debug_plan(int statement, char* buf, std::size_t size);

// Checks every ordered index of the table for order and shape: 1 sound,
// 0 broken, or a negative code.
MDB_API int mdb_debug_verify_table(int session, const char* table);

// The number of transactions with changes that the session has committed so
// far, or a negative code.
MDB_API int mdb_debug_write_commits(int session);
// The number of statement texts the session has parsed so far (texts whose
// shape it did not hold), or a negative code.
MDB_API int mdb_debug_parses(int session);

#endif
