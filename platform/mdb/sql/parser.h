// Builds a Shape from a normalised key: syntax, name resolution against the
// database's catalogue and PostgreSQL's typing rules. Errors throw MdbError
// (syntax, unknown table or column, type mismatch, unsupported). Called by
// the session that holds at least the shared hold.
#ifndef QVMDB_PLATFORM_MDB_SQL_PARSER_H_
#define QVMDB_PLATFORM_MDB_SQL_PARSER_H_

#include "platform/mdb/sql/shape.h"

namespace mdb {

class Database;

// Expressions may nest this deep; evaluation recurses as deep.
constexpr int kMaxExprHeight = 200;

// Parses `shape.key` (already normalised) into `shape`; does not plan.
void parseShape(Database& db, Shape& shape);

}  // namespace mdb

#endif
