// The digest of a range of a table's rows, computed by PostgreSQL over its
// rows and by the cache over its local copy of them, the same way: equal
// rows give equal digests, so a range whose digests agree need not be read.
//
// A row's text is its values' texts, each "v" and the text or "n" for a
// NULL, joined by 0x1f, in the bytes of the connection's client encoding
// (what the local copy holds): a number of type "D" fixed at its column's
// scale (as the runtime shows it), every other value as the server's output
// function writes it (a char(n) with its padding, a bool as "t"). A row's
// hash is the first 60 bits of the md5 of its text; a range's digest is its
// row count and the sum of its rows' hashes modulo 2^64, so the order of
// the rows does not matter (no collation to agree on).
//
// A digest that differs only means the range is read in full and compared
// row by row: a value that the two sides write differently costs a read,
// never a difference counted.
#ifndef QVMDB_PLUGIN_RANGE_DIGEST_H_
#define QVMDB_PLUGIN_RANGE_DIGEST_H_

#include <cstdint>
#include <string>

#include "config/mdb_records.h"
#include "host/result_set.h"

struct RangeDigest {
  std::int64_t rows = 0;
  std::uint64_t sum = 0;
  bool operator==(const RangeDigest& other) const { return rows == other.rows && sum == other.sum; }
};

// The md5 of `bytes`, as 32 lower-case hexadecimal digits.
std::string md5Hex(const std::string& bytes);
// The text of the current row of `set` (a local set of the table), as the
// server's query below writes it.
std::string localRowText(IR4ResultSet* set, IResultSetNulls* nulls, const ColumnInfo* columns,
                         int32 count);
// The digest of the rows of `set` from its current row on; false when it
// is NULL or threw. Releases the set.
bool localDigest(IR4ResultSet* set, const ColumnInfo* columns, int32 count, RangeDigest* out);
// PostgreSQL's query of the digest of the rows `selectSql` gives, whose
// columns are `columns`: one row, the count and the sum as texts.
std::string postgresDigestQuery(const std::string& selectSql, const ColumnInfo* columns,
                                int32 count);
// The server's answer to that query; false when it is NULL or not one row
// of two numbers. Releases the set; *bytes gets the bytes of its texts.
bool serverDigest(IR4ResultSet* set, RangeDigest* out, long long* bytes);

#endif  // QVMDB_PLUGIN_RANGE_DIGEST_H_
