// Column types and the record layout of a table, plus the reader that
// indexes use to see a column's value in a row. Immutable once a table is
// created; any thread may read it.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_SCHEMA_H_
#define QVMDB_PLATFORM_MDB_STORAGE_SCHEMA_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/mdb/storage/row_store.h"
#include "platform/mdb/storage/text_ref.h"

namespace mdb {

enum class ColType : std::uint8_t { Int32, Double, Text };

struct Column {
  std::string name;   // as created
  std::string lower;  // ASCII lower case, for case-insensitive look-up
  ColType type;
  std::uint32_t offset;  // inside the record
};

inline std::int32_t loadInt32(const std::uint8_t* row, std::uint32_t offset) {
  std::int32_t v;
  std::memcpy(&v, row + offset, 4);
  return v;
}
inline double loadDouble(const std::uint8_t* row, std::uint32_t offset) {
  double v;
  std::memcpy(&v, row + offset, 8);
  return v;
}

// One column of a row store, for indexes.
struct ColumnReader {
  const RowStore* rows;
  std::uint32_t offset;
  ColType type;

  std::int32_t int32(std::uint32_t slot) const { return loadInt32(rows->row(slot), offset); }
  double dbl(std::uint32_t slot) const { return loadDouble(rows->row(slot), offset); }
  TextView text(std::uint32_t slot) const { return readTextRef(rows->row(slot) + offset); }
};

// A probe value already converted to the column's type.
struct ColumnKey {
  std::int32_t i = 0;
  double d = 0;
  TextView t{nullptr, 0};
};

// -0.0 and 0.0 are one value for equality, hashing and ordering.
inline double canonicalDouble(double d) { return d == 0 ? 0.0 : d; }

// Doubles order as PostgreSQL orders them: NaN equals NaN and is above every
// number.
inline int compareDouble(double a, double b) {
  const bool an = a != a, bn = b != b;
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace mdb

#endif
