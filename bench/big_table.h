// The SQLite table of 1,000,000 rows that the load and verification
// benchmarks read: an int, a decimal, two texts and one character a row.
#ifndef QVMDB_BENCH_BIG_TABLE_H_
#define QVMDB_BENCH_BIG_TABLE_H_

#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace bench {

// Makes `file` afresh with the table "big" of `columns` (as CREATE TABLE
// takes them after the name) filled.
inline void makeSqliteBigTable(const char* file, const char* columns) {
  std::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file, &db);
  const std::string sql = std::string("CREATE TABLE big ") + columns +
                          ";"
                          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE "
                          "i<999999) "
                          "INSERT INTO big SELECT i, i*0.25, 'name-'||i, 'a somewhat longer note "
                          "for row '||i, CASE WHEN i%2=0 THEN 'Y' ELSE 'N' END FROM n;";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace bench

#endif  // QVMDB_BENCH_BIG_TABLE_H_
