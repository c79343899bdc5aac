// Conversion of a text literal to the type its context gives it, with
// PostgreSQL's input rules: surrounding blanks allowed; integers must be
// whole and in range; doubles as strtod reads them, plus Infinity and NaN.
// Pure; any thread.
#ifndef QVMDB_PLATFORM_MDB_SQL_LITERAL_H_
#define QVMDB_PLATFORM_MDB_SQL_LITERAL_H_

#include "platform/mdb/prepared/types.h"
#include "platform/mdb/prepared/value.h"

namespace mdb {

// Converts a text value in place; false when it does not convert. Non-text
// values and the target Text are left as they are (true).
bool convertLiteral(Value& v, SqlType to);

}  // namespace mdb

#endif
