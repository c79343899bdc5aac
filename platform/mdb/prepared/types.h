// Static types of expressions, decided when a statement is parsed. Int4 and
// Int8 follow PostgreSQL: arithmetic on two Int4 values fails past the int32
// range, anything with an Int8 is checked against the int64 range.
#ifndef QVMDB_PLATFORM_MDB_PREPARED_TYPES_H_
#define QVMDB_PLATFORM_MDB_PREPARED_TYPES_H_

#include <cstdint>

namespace mdb {

enum class SqlType : std::uint8_t { Null, Bool, Int4, Int8, Double, Text };

inline bool isNumeric(SqlType t) {
  return t == SqlType::Int4 || t == SqlType::Int8 || t == SqlType::Double;
}
inline bool isInteger(SqlType t) { return t == SqlType::Int4 || t == SqlType::Int8; }

// The wider of two numeric types.
inline SqlType widerNumeric(SqlType a, SqlType b) {
  if (a == SqlType::Double || b == SqlType::Double) return SqlType::Double;
  if (a == SqlType::Int8 || b == SqlType::Int8) return SqlType::Int8;
  return SqlType::Int4;
}

}  // namespace mdb

#endif
