// Builds a Shape from a normalised key: syntax, name resolution against the
// database's catalogue and PostgreSQL's typing rules. Errors throw MdbError
// (syntax, unknown table or column, type mismatch, unsupported). Called by
// the session that holds at least the shared hold.
#ifndef QVMDB_PLATFORM_MDB_SQL_PARSER_H_
#define QVMDB_PLATFORM_MDB_SQL_PARSER_H_

#include "platform/mdb/prepared/shape.h"

namespace mdb {

class Database;

// Parentheses, function calls, IN lists, NOT and signs may nest this deep;
// parsing recurses a few frames per level.
constexpr int kMaxExprNesting = 200;
// The most levels of an expression's tree, counting every operator of a
// chain (a + b + c is two levels over its terms): evaluation recurses as
// deep. Well above the nesting, so that 200 levels of nesting with the
// operators around them, and chains of hundreds of terms, are accepted.
constexpr int kMaxExprHeight = 1000;

// Parses `shape.key` (already normalised) into `shape`; does not plan.
void parseShape(Database& db, Shape& shape);

}  // namespace mdb

#endif
