// What every driver of the back-end service promises, run over each of them:
// sqlite on a file in a temporary directory, and postgresql in both reading
// modes against the server that scripts/pg.sh started (QVMDB_PG_CONNINFO;
// skipped without it, and in a build without the postgresql driver).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/qvdb/driver.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "tests/platform/runtime/runtime_test_support.h"

namespace {

using qvrt::DataSourceConfig;

// How a set reads one value: its column's letter, width and scale, and the
// value through each getter.
struct Reading {
  char type;
  int width;
  int scale;
  const char* text;
  int integer;
  double real;
};

// The kinds table in SQL's own type names, which both back-ends take; the
// second row is NULL but for its id.
const char kKindsColumns[] =
    "c_integer INTEGER, c_int INT, c_small SMALLINT, c_big BIGINT, c_num NUMERIC(10,2),"
    " c_num12 NUMERIC(12), c_dec DECIMAL(8), c_numeric NUMERIC, c_real REAL,"
    " c_double DOUBLE PRECISION, c_float FLOAT, c_char CHAR(1), c_character CHARACTER(1),"
    " c_char10 CHAR(10), c_varchar VARCHAR(20), c_varchar1 VARCHAR(1), c_text TEXT, c_date DATE,"
    " c_bool BOOLEAN, id INTEGER";
const char kKindsFirstRow[] =
    "7, -8, -5, 5000000000, 1.5, 123456789012, 12345678, 2.25, 0.5, -3.125, 1e10, 'Y', 'n',"
    " 'ten', 'twenty', 'v', 'long text', '2024-01-02', '1', 1";

// A select list over the first row and how each back-end reads it. sqlite:
// declared types decide the letter, expressions without one take it from
// the first row's value. postgresql: the type oid and modifier decide.
struct KindCase {
  const char* expression;
  Reading sqlite;
  Reading pg;
};

const KindCase kKinds[] = {
    {"c_integer", {'I', 10, 0, "7", 7, 7.0}, {'I', 10, 0, "7", 7, 7.0}},
    {"c_int", {'I', 10, 0, "-8", -8, -8.0}, {'I', 10, 0, "-8", -8, -8.0}},
    {"c_small", {'I', 10, 0, "-5", -5, -5.0}, {'I', 5, 0, "-5", -5, -5.0}},
    {"c_big",
     {'D', 19, 0, "5000000000", 2147483647, 5e9},
     {'D', 19, 0, "5000000000", 2147483647, 5e9}},
    {"c_num", {'D', 10, 2, "1.50", 1, 1.5}, {'D', 10, 2, "1.50", 1, 1.5}},
    {"c_num12",
     {'D', 12, 0, "123456789012", 2147483647, 123456789012.0},
     {'D', 12, 0, "123456789012", 2147483647, 123456789012.0}},
    {"c_dec",
     {'D', 8, 0, "12345678", 12345678, 12345678.0},
     {'D', 8, 0, "12345678", 12345678, 12345678.0}},
    {"c_numeric", {'D', 0, 6, "2.250000", 2, 2.25}, {'D', 0, 6, "2.25", 2, 2.25}},
    {"c_real", {'D', 15, 6, "0.500000", 0, 0.5}, {'D', 7, 6, "0.500000", 0, 0.5}},
    {"c_double", {'D', 15, 6, "-3.125000", -3, -3.125}, {'D', 15, 6, "-3.125000", -3, -3.125}},
    {"c_float",
     {'D', 15, 6, "10000000000.000000", 2147483647, 1e10},
     {'D', 15, 6, "10000000000.000000", 2147483647, 1e10}},
    {"c_char", {'C', 1, 0, "Y", 0, 0.0}, {'C', 1, 0, "Y", 0, 0.0}},
    {"c_character", {'C', 1, 0, "n", 0, 0.0}, {'C', 1, 0, "n", 0, 0.0}},
    {"c_char10", {'S', 10, 0, "ten", 0, 0.0}, {'S', 10, 0, "ten       ", 0, 0.0}},
    {"c_varchar", {'S', 20, 0, "twenty", 0, 0.0}, {'S', 20, 0, "twenty", 0, 0.0}},
    {"c_varchar1", {'S', 1, 0, "v", 0, 0.0}, {'S', 1, 0, "v", 0, 0.0}},
    {"c_text", {'S', 0, 0, "long text", 0, 0.0}, {'S', 0, 0, "long text", 0, 0.0}},
    {"c_date", {'S', 0, 0, "2024-01-02", 2024, 2024.0}, {'S', 0, 0, "2024-01-02", 2024, 2024.0}},
    {"c_bool", {'I', 1, 0, "1", 1, 1.0}, {'C', 1, 0, "t", 0, 0.0}},
    {"c_integer + 1", {'I', 10, 0, "8", 8, 8.0}, {'I', 10, 0, "8", 8, 8.0}},
    {"c_big * 2",
     {'D', 19, 0, "10000000000", 2147483647, 1e10},
     {'D', 19, 0, "10000000000", 2147483647, 1e10}},
    {"c_num * 2", {'D', 15, 6, "3.000000", 3, 3.0}, {'D', 0, 6, "3.00", 3, 3.0}},
    {"c_real * 3", {'D', 15, 6, "1.500000", 1, 1.5}, {'D', 15, 6, "1.500000", 1, 1.5}},
    {"c_text || '!'", {'S', 0, 0, "long text!", 0, 0.0}, {'S', 0, 0, "long text!", 0, 0.0}},
    {"'42'", {'S', 0, 0, "42", 42, 42.0}, {'S', 0, 0, "42", 42, 42.0}},
    {"cast('x' as char(1))", {'S', 0, 0, "x", 0, 0.0}, {'C', 1, 0, "x", 0, 0.0}},
    {"count(*) over ()", {'I', 10, 0, "1", 1, 1.0}, {'D', 19, 0, "1", 1, 1.0}},
};

struct Failure {
  const char* sql;  // "N" stands for the numbers table
  int32 code;
  const char* logged;
};

// A back-end as the suite sees it: how to reach it, how it reads SQL's
// type names, and what else differs in its answers.
struct Backend {
  const char* name = "";
  const char* driver = "";
  int fetchRows = 0;  // postgresql: 0 single-row mode, N a cursor of N-row batches
  Reading KindCase::*reading = &KindCase::sqlite;  // its column of kKinds
  int rows = 0;  // of the numbers table: more than one cursor batch
  const char* multiLogged = "";
  bool oneSetAtATime = false;        // a second query during a read is refused
  std::vector<const char*> refused;  // more texts of two statements, its own
  std::vector<Failure> failures;     // more failed statements, its own
  const char* noTableLogged = "";
  const char* timedOutLogged = "";     // a statement past its time-out
  const char* interruptedLogged = "";  // a statement ended by a stop
  // A query over N that fails at its row 150; unsorted, since a sort would
  // meet the failure before the first row is handed out.
  Failure midStream{};
};

Backend sqliteBackend() {
  Backend b;
  b.name = "Sqlite";
  b.driver = "sqlite";
  b.rows = 20000;
  b.multiLogged = "more than one statement";
  b.refused = {"select n from N; not even sql"};
  b.noTableLogged = "no such table";
  b.timedOutLogged = "interrupted";
  b.interruptedLogged = "interrupted";
  // Division by zero is NULL in SQLite; the absolute value of the smallest
  // integer is an error.
  b.midStream = {
      "select case when n = 150 then abs(n - 150 - 9223372036854775807 - 1) else n end"
      " from N",
      qvrt::kErrStatement, "integer overflow"};
  return b;
}

Backend pgBackend(const char* name, int fetchRows) {
  Backend b;
  b.name = name;
  b.driver = "postgresql";
  b.fetchRows = fetchRows;
  b.reading = &KindCase::pg;
  b.rows = 250;
  b.multiLogged = "multiple commands";
  b.oneSetAtATime = true;
  b.failures = {
      {"insert into N values ('not a number')", qvrt::kErrStatement, "invalid input syntax"},
  };
  b.noTableLogged = "does not exist";
  b.timedOutLogged = "statement timeout";
  b.interruptedLogged = "canceling statement";
  b.midStream = {"select case when n = 150 then 1 / (n - 150) else n end from N",
                 qvrt::kErrStatement, "division by zero"};
  return b;
}

const Backend kSqlite = sqliteBackend();
// Every postgresql case runs in both reading modes: single-row, and a cursor
// whose batch is small enough that the numbers table spans several FETCHes.
const Backend kPgSingleRow = pgBackend("PgSingleRow", 0);
const Backend kPgCursor = pgBackend("PgCursor", 100);

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Every "N" of a statement pattern named as the table; patterns hold no
// other capital N.
std::string withTable(const std::string& pattern, const std::string& table) {
  std::string sql;
  for (char c : pattern) {
    if (c == 'N') {
      sql += table;
    } else {
      sql += c;
    }
  }
  return sql;
}

class QvdbDriver : public ::testing::TestWithParam<const Backend*> {
 protected:
  const Backend& backend() const { return *GetParam(); }
  bool isSqlite() const { return std::string(backend().driver) == "sqlite"; }

  void SetUp() override {
    if (isSqlite()) {
      ASSERT_FALSE(dir_.path().empty());
      location_ = dir_.file("main.db");
    } else {
      if (!qvrt::postgresDriverBuilt()) GTEST_SKIP() << "this build has no postgresql driver";
      location_ = env("QVMDB_PG_CONNINFO");
      if (location_.empty()) GTEST_SKIP() << "QVMDB_PG_CONNINFO not set (start scripts/pg.sh)";
    }
    open(4, 2000);
    conn_ = service_->getConnection("main");
    ASSERT_NE(conn_, nullptr) << log_.all();
    // Tables of this process only: ctest runs the cases side by side on one
    // server.
    const std::string suffix = std::string("_") + backend().name + "_" + std::to_string(getpid());
    kinds_ = "kinds" + suffix;
    numbers_ = "numbers" + suffix;
    for (const std::string& table : {kinds_, numbers_}) run("drop table if exists " + table);
    run("create table " + kinds_ + " (" + kKindsColumns + ")");
    run("insert into " + kinds_ + " values (" + kKindsFirstRow + ")");
    run("insert into " + kinds_ + " (id) values (2)");
    run("create table " + numbers_ + " (n integer, s text)");
    run("with recursive c(n) as (select 1 union all select n + 1 from c where n < " +
        std::to_string(backend().rows) + ") insert into " + numbers_ +
        " select n, 'r' || n from c");
  }
  void TearDown() override {
    if (conn_ != nullptr) conn_->closeConnection();
    if (service_ == nullptr) return;
    if (!isSqlite()) {
      if (IQVDBConnection* conn = service_->getConnection("main")) {
        for (const std::string& table : {kinds_, numbers_}) {
          conn->executeUpdate(("drop table if exists " + table).c_str());
        }
        conn->closeConnection();
      }
    }
    service_->Release();
  }

  // A new service over the same database; the fixture's connection goes
  // back to the old one first.
  void open(int pool, int waitMs, int timeoutMs = 30000) {
    if (conn_ != nullptr) conn_->closeConnection();
    conn_ = nullptr;
    if (service_ != nullptr) service_->Release();
    DataSourceConfig source;
    source.name = "main";
    source.driver = backend().driver;
    source.path_or_conninfo = location_;
    source.pool = pool;
    source.wait_ms = waitMs;
    source.fetch_rows = backend().fetchRows;
    source.statement_timeout_ms = timeoutMs;
    service_ = qvrt::createQVDBService({source}, &log_);
  }
  std::string sql(const std::string& pattern) const { return withTable(pattern, numbers_); }
  void run(const std::string& statement) {
    ASSERT_EQ(conn_->executeUpdate(statement.c_str()), 0) << statement << log_.all();
  }
  int count(const std::string& statement) {
    IR4ResultSet* set = conn_->executeQuery(statement.c_str());
    if (set == nullptr) return -1;
    int rows = 0;
    for (; set->isEndOfSet() == 0; set->nextRow()) ++rows;
    set->Release();
    return rows;
  }
  qvrt::QVDBService* counted() { return static_cast<qvrt::QVDBService*>(service_); }

  qvtest::TempDir dir_;
  qvtest::RecordingLog log_;
  std::string location_;
  std::string kinds_;
  std::string numbers_;
  IQVDBService* service_ = nullptr;
  IQVDBConnection* conn_ = nullptr;
};

TEST_P(QvdbDriver, ColumnTypesWidthsScalesAndValues) {
  for (const KindCase& kind : kKinds) {
    SCOPED_TRACE(kind.expression);
    const Reading& c = kind.*backend().reading;
    std::string query =
        std::string("select ") + kind.expression + " as v from " + kinds_ + " where id = 1";
    IR4ResultSet* set = conn_->executeQuery(query.c_str());
    ASSERT_NE(set, nullptr) << log_.all();
    ASSERT_EQ(set->getColCount(), 1);
    EXPECT_STREQ(set->getColName(0), "v");
    EXPECT_EQ(set->getColType(0), c.type);
    EXPECT_EQ(set->getColWidth(0), c.width);
    EXPECT_EQ(set->getColScale(0), c.scale);
    EXPECT_STREQ(set->getStrByIndex(0), c.text);
    EXPECT_STREQ(set->getStrByName("v"), c.text);
    EXPECT_EQ(set->getIntByIndex(0), c.integer);
    EXPECT_EQ(set->getIntByName("v"), c.integer);
    EXPECT_DOUBLE_EQ(set->getDoubleByIndex(0), c.real);
    EXPECT_DOUBLE_EQ(set->getDoubleByName("v"), c.real);
    EXPECT_EQ(set->getCharByIndex(0), c.text[0]);
    EXPECT_EQ(set->getCharByName("v"), c.text[0]);
    set->Release();
  }
}

TEST_P(QvdbDriver, NullReadsAsEmptyTextAndZeroAndIsToldApart) {
  IR4ResultSet* set = conn_->executeQuery(("select * from " + kinds_ + " order by id").c_str());
  ASSERT_NE(set, nullptr) << log_.all();
  IResultSetNulls* nulls = nullsOf(set);
  ASSERT_NE(nulls, nullptr);
  ASSERT_EQ(set->isEndOfSet(), 0);
  for (int32 i = 0; i < set->getColCount(); ++i) EXPECT_EQ(nulls->isNullByIndex(i), 0) << i;
  set->nextRow();
  ASSERT_EQ(set->isEndOfSet(), 0);
  for (int32 i = 0; i + 1 < set->getColCount(); ++i) {  // all but the id
    SCOPED_TRACE(set->getColName(i));
    EXPECT_STREQ(set->getStrByIndex(i), "");
    EXPECT_EQ(set->getIntByIndex(i), 0);
    EXPECT_EQ(set->getDoubleByIndex(i), 0.0);
    EXPECT_EQ(set->getCharByIndex(i), '0');
    EXPECT_EQ(nulls->isNullByIndex(i), 1);
  }
  EXPECT_EQ(nulls->isNullByName("id"), 0);
  EXPECT_EQ(nulls->isNullByName("c_text"), 1);
  EXPECT_EQ(nulls->isNullByName("nope"), 0);
  EXPECT_EQ(nulls->isNullByIndex(-1), 0);
  EXPECT_EQ(nulls->isNullByIndex(99), 0);
  EXPECT_EQ(nulls->Release(), 1);  // a part of the set: nothing ends
  set->nextRow();                  // past the last row nothing is NULL
  EXPECT_EQ(nulls->isNullByName("c_text"), 0);
  set->destroy();

  // The empty text and zero are values.
  set = conn_->executeQuery("select '' as e, 0 as z, 0.0 as r, null as n");
  ASSERT_NE(set, nullptr) << log_.all();
  nulls = nullsOf(set);
  ASSERT_NE(nulls, nullptr);
  EXPECT_EQ(nulls->isNullByIndex(0), 0);
  EXPECT_EQ(nulls->isNullByIndex(1), 0);
  EXPECT_EQ(nulls->isNullByIndex(2), 0);
  EXPECT_EQ(nulls->isNullByIndex(3), 1);
  set->Release();
}

TEST_P(QvdbDriver, OutOfRangeAndUnknownNamesGiveDefaults) {
  IR4ResultSet* set = conn_->executeQuery(sql("select n, s from N order by n").c_str());
  ASSERT_NE(set, nullptr) << log_.all();
  for (int32 bad : {-1, 2, 1000}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(set->getColName(bad), nullptr);
    EXPECT_EQ(set->getColType(bad), qvtype::kNoColumn);
    EXPECT_EQ(set->getColWidth(bad), -1);
    EXPECT_EQ(set->getColScale(bad), 0);
    EXPECT_EQ(set->getStrByIndex(bad), nullptr);
    EXPECT_EQ(set->getIntByIndex(bad), 0);
    EXPECT_EQ(set->getDoubleByIndex(bad), 0.0);
    EXPECT_EQ(set->getCharByIndex(bad), '0');
  }
  EXPECT_EQ(set->findColIndex("nope"), -1);
  EXPECT_EQ(set->findColIndex(nullptr), -1);
  EXPECT_EQ(set->getStrByName("nope"), nullptr);
  EXPECT_EQ(set->getIntByName(nullptr), 0);
  EXPECT_EQ(set->getCharByName("S"), '0');  // names are compared exactly
  int32 length = 77;
  EXPECT_EQ(set->getDataByIndex(0, &length), nullptr);
  EXPECT_EQ(length, 77);
  set->Release();
}

TEST_P(QvdbDriver, RowsStreamInOrderAcrossBatchesAndEmptySets) {
  IR4ResultSet* set = conn_->executeQuery(sql("select n, s from N order by n").c_str());
  ASSERT_NE(set, nullptr) << log_.all();
  EXPECT_EQ(set->isEmptySet(), 0);  // positioned on its first row
  int expected = 1;
  for (; set->isEndOfSet() == 0; set->nextRow(), ++expected) {
    ASSERT_EQ(set->getIntByIndex(0), expected);
    ASSERT_EQ(std::string(set->getStrByName("s")), "r" + std::to_string(expected));
  }
  EXPECT_EQ(expected, backend().rows + 1);
  EXPECT_STREQ(set->getStrByName("s"), "");  // past the end: defaults
  EXPECT_EQ(set->getIntByIndex(0), 0);
  set->nextRow();  // and it stays there
  EXPECT_EQ(set->isEndOfSet(), 1);
  set->Release();

  IR4ResultSet* none = conn_->executeQuery(sql("select n from N where n < 0").c_str());
  ASSERT_NE(none, nullptr) << log_.all();
  EXPECT_EQ(none->isEmptySet(), 1);
  EXPECT_EQ(none->isEndOfSet(), 1);
  EXPECT_EQ(none->getColType(0), 'I');  // the type is known without a row
  none->Release();
  // The connection is free again for the next statement.
  EXPECT_EQ(count("select 1"), 1);
}

TEST_P(QvdbDriver, SetGivenUpEarlyLeavesTheConnectionUsable) {
  IR4ResultSet* set = conn_->executeQuery(sql("select n from N order by n").c_str());
  ASSERT_NE(set, nullptr) << log_.all();
  set->nextRow();
  EXPECT_EQ(set->getIntByIndex(0), 2);
  IR4ResultSet* second = conn_->executeQuery("select 1");
  if (backend().oneSetAtATime) {
    // The rows share the connection's stream: a second set is refused, not
    // mixed in.
    EXPECT_EQ(second, nullptr);
  } else {
    ASSERT_NE(second, nullptr) << log_.all();
    EXPECT_EQ(second->getIntByIndex(0), 1);
    second->Release();
    EXPECT_EQ(set->getIntByIndex(0), 2);
  }
  set->Release();
  EXPECT_EQ(count(sql("select n from N")), backend().rows);

  // A set still open when the connection goes back reads as ended, and the
  // next borrower of the connection is not disturbed by its rows.
  IR4ResultSet* open = conn_->executeQuery(sql("select n from N order by n").c_str());
  ASSERT_NE(open, nullptr);
  conn_->closeConnection();
  conn_ = nullptr;
  EXPECT_EQ(open->isEndOfSet(), 1);
  EXPECT_STREQ(open->getStrByIndex(0), "");
  open->nextRow();
  EXPECT_EQ(open->isEndOfSet(), 1);
  open->Release();
  conn_ = service_->getConnection("main");
  ASSERT_NE(conn_, nullptr) << log_.all();
  EXPECT_EQ(count("select 1 union all select 2"), 2);
  EXPECT_EQ(count(sql("select n from N")), backend().rows);
}

// The rows before the failure are read, the failure is told to the reader
// and the connection stays usable.
TEST_P(QvdbDriver, FailureWhileRowsAreReadEndsTheSet) {
  const Failure& failure = backend().midStream;
  IR4ResultSet* set = conn_->executeQuery(sql(failure.sql).c_str());
  ASSERT_NE(set, nullptr) << log_.all();
  int read = 0;
  int32 moved = 0;
  for (; set->isEndOfSet() == 0 && moved == 0; moved = set->nextRow()) {
    ASSERT_GT(set->getIntByIndex(0), 0);
    ++read;
  }
  EXPECT_EQ(moved, failure.code);
  EXPECT_GT(read, 0);
  EXPECT_LT(read, 150);
  EXPECT_EQ(set->isEndOfSet(), 1);
  EXPECT_STREQ(set->getStrByIndex(0), "");
  EXPECT_TRUE(log_.contains(failure.logged)) << log_.all();
  set->Release();
  EXPECT_EQ(count(sql("select n from N")), backend().rows);
}

// A text appended to a condition must never run as a command of its own.
TEST_P(QvdbDriver, MoreThanOneStatementIsRefusedAndNothingRuns) {
  std::vector<const char*> refused = {
      "select n from N where n = 1; drop table N",
      "select n from N where n = 1;drop table N;",
      "select 1; delete from N",
      "select n from N; -- comment\n delete from N",
      "select n from N; select n from N",
      "delete from N where n = 1; drop table N",
      "update N set s = 'x'; delete from N",
      "insert into N values (0, 'zero'); drop table N",
  };
  refused.insert(refused.end(), backend().refused.begin(), backend().refused.end());
  for (const char* pattern : refused) {
    SCOPED_TRACE(pattern);
    log_.clear();
    EXPECT_EQ(conn_->executeQuery(sql(pattern).c_str()), nullptr);
    EXPECT_EQ(conn_->executeUpdate(sql(pattern).c_str()), qvrt::kErrMultiStatement);
    EXPECT_TRUE(log_.contains(backend().multiLogged)) << log_.all();
  }
  // One statement with trailing semicolons and comments is still one.
  const char* accepted[] = {
      "select n from N;",
      "select n from N ; ;  ",
      "select n from N; -- trailing comment",
      "select n from N /* inside */ ; /* after */",
  };
  for (const char* pattern : accepted) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(count(sql(pattern)), backend().rows) << log_.all();
  }
  EXPECT_EQ(count(sql("select n from N where s = 'r' || n")), backend().rows);
}

TEST_P(QvdbDriver, UpdateCommitsAndReportsServerErrors) {
  run(sql("insert into N values (0, 'zero')"));
  // A statement that opens a transaction is committed with it.
  EXPECT_EQ(conn_->executeUpdate("begin"), 0) << log_.all();
  IQVDBConnection* other = service_->getConnection("main");
  ASSERT_NE(other, nullptr) << log_.all();
  IR4ResultSet* seen = other->executeQuery(sql("select s from N where n = 0").c_str());
  ASSERT_NE(seen, nullptr) << log_.all();
  EXPECT_STREQ(seen->getStrByIndex(0), "zero");  // committed: visible elsewhere
  seen->Release();
  other->closeConnection();

  std::vector<Failure> failures = {
      {"insert into nowhere values (1)", qvrt::kErrStatement, backend().noTableLogged},
      {"inser into N values (1)", qvrt::kErrStatement, "syntax error"},
      {"", qvrt::kErrArgument, "no statement"},
  };
  failures.insert(failures.end(), backend().failures.begin(), backend().failures.end());
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.sql);
    log_.clear();
    EXPECT_EQ(conn_->executeUpdate(sql(f.sql).c_str()), f.code);
    EXPECT_TRUE(log_.contains(f.logged)) << log_.all();
  }
  EXPECT_EQ(conn_->executeUpdate(nullptr), qvrt::kErrArgument);
  EXPECT_EQ(conn_->executeQuery(nullptr), nullptr);
  EXPECT_EQ(conn_->executeQuery("select * from nowhere"), nullptr);
  // A failed statement leaves no transaction behind.
  EXPECT_EQ(count("select 1"), 1);
  EXPECT_EQ(count(sql("select n from N")), backend().rows + 1);
}

TEST_P(QvdbDriver, ConnectionTellsTheRowsItsLastUpdateChanged) {
  IQVDBChanges* changes = changesOf(conn_);
  ASSERT_NE(changes, nullptr);
  void* none = nullptr;
  EXPECT_EQ(changes->QueryInterface(kQVDBChangesId, &none), 0);
  struct Case {
    const char* sql;  // "N" stands for the numbers table
    int32 code;
    int64 changed;
  };
  // Each after the one before: a failure must not leave the earlier count.
  const Case cases[] = {
      {"update N set s = 'two' where n <= 2", 0, 2},
      {"update N set s = 'none' where n < 0", 0, 0},
      {"update N set s = 'two' where n <= 2", 0, 2},
      {"update nowhere set s = 'x'", qvrt::kErrStatement, -1},
      {"delete from N where n = 1", 0, 1},
      {"insert into N values (0, 'zero')", 0, 1},
      {"create index N_s on N (s)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(conn_->executeUpdate(sql(c.sql).c_str()), c.code) << log_.all();
    EXPECT_EQ(changes->lastChangedRows(), c.changed);
  }
}

TEST_P(QvdbDriver, PoolIsBoundedAndWaitsForAReturn) {
  open(2, 100);
  IQVDBConnection* first = service_->getConnection("main");
  IQVDBConnection* second = service_->getConnection("main");
  ASSERT_NE(first, nullptr) << log_.all();
  ASSERT_NE(second, nullptr) << log_.all();
  EXPECT_EQ(service_->getConnection("main"), nullptr);  // all in use past wait_ms
  EXPECT_TRUE(log_.contains("no free connection"));
  second->closeConnection();
  IQVDBConnection* again = service_->getConnection("main");
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(counted()->openConnections("main"), 2);
  first->closeConnection();
  again->closeConnection();

  // A waiter is served by a connection given back by another thread.
  open(1, 10000);
  IQVDBConnection* held = service_->getConnection("main");
  ASSERT_NE(held, nullptr) << log_.all();
  std::atomic<bool> served{false};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    IQVDBConnection* conn = service_->getConnection("main");
    served = conn != nullptr;
    if (conn != nullptr) conn->closeConnection();
    done = true;
  });
  while (counted()->waitingFor("main") == 0 && !done) std::this_thread::yield();
  EXPECT_FALSE(done) << "served while the only connection was held";
  held->closeConnection();
  waiter.join();
  EXPECT_TRUE(served) << log_.all();
  EXPECT_EQ(counted()->openConnections("main"), 1);
}

// A condition that never ends: a recursive query in a subquery.
const char kEndless[] =
    "n in (with recursive r(x) as (select 1 union all select x + 1 from r) select x from r"
    " where x < 0)";

TEST_P(QvdbDriver, StatementsEndAtTheirTimeOut) {
  open(2, 2000, 200);
  conn_ = service_->getConnection("main");
  ASSERT_NE(conn_, nullptr) << log_.all();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn_->executeQuery(sql(std::string("select n from N where ") + kEndless).c_str()),
            nullptr);
  EXPECT_NE(
      conn_->executeUpdate(sql(std::string("update N set s = 'x' where ") + kEndless).c_str()), 0);
  // Each ends at its time-out, not at the end of the recursion (never).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(log_.contains(backend().timedOutLogged)) << log_.all();
  // The connection is fine afterwards, and the update changed nothing.
  EXPECT_EQ(count(sql("select n from N where s = 'r' || n")), backend().rows) << log_.all();

  // A reader slower than the time-out: the caller's time is not the
  // statement's, so every row comes.
  log_.clear();
  IR4ResultSet* slow = conn_->executeQuery(sql("select n from N").c_str());
  ASSERT_NE(slow, nullptr) << log_.all();
  int rows = 0;
  for (; slow->isEndOfSet() == 0 && rows < 5; slow->nextRow(), ++rows) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  int32 failed = 0;
  for (; slow->isEndOfSet() == 0; ++rows) failed = failed != 0 ? failed : slow->nextRow();
  slow->Release();
  EXPECT_EQ(failed, 0) << log_.all();
  EXPECT_EQ(rows, backend().rows) << log_.all();

  // Endless rows, each quick to make: the stream ends at the time-out, its
  // rows' steps counted together. A cursor's FETCH is a statement of its
  // own, bounded alone.
  if (backend().fetchRows > 0) return;
  const auto streamStart = std::chrono::steady_clock::now();
  IR4ResultSet* endless = conn_->executeQuery(
      "with recursive r(x) as (select 1 union all select x + 1 from r) select x from r");
  ASSERT_NE(endless, nullptr) << log_.all();
  failed = 0;
  long long streamed = 0;
  while (endless->isEndOfSet() == 0 && failed == 0 &&
         std::chrono::steady_clock::now() - streamStart < std::chrono::seconds(60)) {
    failed = endless->nextRow();
    ++streamed;
  }
  endless->Release();
  EXPECT_EQ(failed, qvrt::kErrStatement) << streamed << " rows; " << log_.all();
  EXPECT_LT(std::chrono::steady_clock::now() - streamStart, std::chrono::seconds(20));
  EXPECT_TRUE(log_.contains(backend().timedOutLogged)) << log_.all();
}

TEST_P(QvdbDriver, AStopEndsTheRunningStatementAndRefusesTheNext) {
  open(2, 2000, 0);  // no time-out: only the stop ends it
  conn_ = service_->getConnection("main");
  ASSERT_NE(conn_, nullptr) << log_.all();
  std::atomic<bool> ended{false};
  IR4ResultSet* endless = nullptr;
  std::thread reader([&] {
    endless = conn_->executeQuery(sql(std::string("select n from N where ") + kEndless).c_str());
    ended = true;
  });
  // Whether the stop comes before the statement starts or while it runs, it
  // ends without a result.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  counted()->interruptStatements();
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(endless, nullptr);
  EXPECT_TRUE(log_.contains(backend().interruptedLogged) || log_.contains("the host is stopping"))
      << log_.all();
  log_.clear();
  EXPECT_EQ(conn_->executeQuery("select 1"), nullptr);
  EXPECT_NE(conn_->executeUpdate(sql("delete from N").c_str()), 0);
  EXPECT_TRUE(log_.contains("the host is stopping")) << log_.all();
}

// A query reads: whatever its text calls, it changes nothing that outlives
// it, neither rows nor sequences nor the session's settings.
TEST_P(QvdbDriver, AQueryChangesNothing) {
  EXPECT_EQ(conn_->executeQuery(sql("delete from N where n > 0 returning n").c_str()), nullptr);
  if (!isSqlite()) {
    const std::string sequence = numbers_ + "_seq";
    run("drop sequence if exists " + sequence);
    run("create sequence " + sequence);
    EXPECT_EQ(conn_->executeQuery(("select setval('" + sequence + "', 42)").c_str()), nullptr);
    EXPECT_EQ(
        count(sql("select n from N where n = 1 and setval('" + sequence + "', 42) > 0").c_str()),
        -1);
    IR4ResultSet* value = conn_->executeQuery(("select last_value from " + sequence).c_str());
    ASSERT_NE(value, nullptr) << log_.all();
    EXPECT_EQ(value->getIntByIndex(0), 1);
    value->Release();
    run("drop sequence " + sequence);
    // A setting changed by a read is gone with the read.
    EXPECT_EQ(count("select set_config('statement_timeout', '1', false)"), 1) << log_.all();
    IR4ResultSet* setting = conn_->executeQuery("select current_setting('statement_timeout')");
    ASSERT_NE(setting, nullptr) << log_.all();
    EXPECT_STREQ(setting->getStrByIndex(0), "30s");
    setting->Release();
  }
  EXPECT_EQ(count(sql("select n from N")), backend().rows);
}

// A table read in parts while a writer moves rows from the first part to
// the last and back: every row comes exactly once, as of one moment.
TEST_P(QvdbDriver, PartsHoldEveryRowOnceWhileAWriterMovesRows) {
  const std::string table = numbers_ + "_parts";
  // Enough to be split: rowids past 65536 in SQLite, blocks past 1024 in
  // PostgreSQL.
  const int rows = isSqlite() ? 70000 : 40000;
  run("drop table if exists " + table);
  run("create table " + table + " (id integer primary key, tag integer not null, pad text)");
  run("with recursive c(n) as (select 1 union all select n + 1 from c where n < " +
      std::to_string(rows) + ") insert into " + table + " select n, n, " +
      (isSqlite() ? "'p'" : "repeat('x', 200)") + " from c");
  IQVDBParts* parts = partsOf(conn_);
  ASSERT_NE(parts, nullptr);

  // Each move takes another row of the first part to the last: in SQLite
  // the lowest rowid becomes the highest; in PostgreSQL the row's new
  // version leaves the full first blocks for the last ones.
  auto move = [&](int i) {
    if (isSqlite()) {
      return "update " + table + " set id = (select max(id) from " + table +
             ") + 1 where id = (select min(id) from " + table + ")";
    }
    return "update " + table + " set pad = pad || 'y' where id = " + std::to_string(1 + i % rows);
  };
  IQVDBConnection* writing = service_->getConnection("main");
  ASSERT_NE(writing, nullptr) << log_.all();
  std::atomic<bool> done{false};
  std::atomic<int> moved{0};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      if (writing->executeUpdate(move(i).c_str()) == 0) ++moved;
      // A writer that commits back to back holds a rollback journal's
      // file for most of the time, and readers wait for a gap.
      if (isSqlite()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (moved < 10) std::this_thread::yield();

  // A writer about to commit makes SQLite decline a split (the parts could
  // not all begin at once): asked again, one comes.
  IR4ResultSet* sets[3] = {};
  int32 got = 0;
  for (int attempt = 0; attempt < 50 && got < 2; ++attempt) {
    got = parts->executeQueryInParts("tag", table.c_str(), "tag > 0", 3, sets);
    if (got < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int movedBefore = moved;
  std::vector<std::vector<int>> tags(static_cast<std::size_t>(got));
  std::vector<int32> failures(static_cast<std::size_t>(got), 0);
  std::vector<std::thread> readers;
  for (int32 i = 0; i < got; ++i) {
    readers.emplace_back([&, i] {
      IR4ResultSet* set = sets[i];
      for (int n = 0; set->isEndOfSet() == 0; ++n) {
        tags[i].push_back(set->getIntByIndex(0));
        if (failures[i] == 0) failures[i] = set->nextRow();
        // Slow enough for the writer to commit in between where it can.
        if (n % 4000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      set->Release();
    });
  }
  for (std::thread& reader : readers) reader.join();
  done = true;
  writer.join();
  writing->closeConnection();
  ASSERT_GE(got, 2) << log_.all();
  std::printf("%d parts; %d moves before the read, %d during it\n", got, movedBefore,
              moved - movedBefore);
  std::vector<int> all;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(failures[i], 0) << "part " << i << log_.all();
    EXPECT_FALSE(tags[i].empty()) << "part " << i;
    all.insert(all.end(), tags[i].begin(), tags[i].end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i + 1);

  // Reads that are not split leave nothing behind: a small table, not a
  // table, a table the name does not find; the connection reads on.
  for (const std::string& other :
       {numbers_, std::string("(select 1 as x) s"), std::string("no_such_table")}) {
    EXPECT_EQ(parts->executeQueryInParts("*", other.c_str(), nullptr, 3, sets), 0) << other;
  }
  EXPECT_EQ(count(sql("select n from N")), backend().rows) << log_.all();
  if (isSqlite()) {
    // Connections in WAL mode see the file as of their own moments: never
    // split, said once.
    run("pragma journal_mode = wal");
    log_.clear();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(parts->executeQueryInParts("tag", table.c_str(), nullptr, 3, sets), 0);
    }
    EXPECT_EQ(log_.count(), 1u) << log_.all();
    EXPECT_TRUE(log_.contains("WAL mode")) << log_.all();
  }
  run("drop table " + table);
}

INSTANTIATE_TEST_SUITE_P(Drivers, QvdbDriver,
                         ::testing::Values(&kSqlite, &kPgSingleRow, &kPgCursor),
                         [](const ::testing::TestParamInfo<const Backend*>& instance) {
                           return std::string(instance.param->name);
                         });

}  // namespace
