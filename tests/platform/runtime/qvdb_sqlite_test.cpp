// The back-end service with the sqlite driver, on database files in a
// temporary directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "platform/runtime/qvdb/driver.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "tests/platform/runtime/runtime_test_support.h"

namespace {

using qvrt::DataSourceConfig;

class SqliteService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    open(4, 2000);
    IQVDBConnection* conn = service_->getConnection("main");
    ASSERT_NE(conn, nullptr);
    const char* setup[] = {
        "create table kinds (c_integer INTEGER, c_int INT, c_small SMALLINT, c_big BIGINT,"
        " c_num NUMERIC(10,2), c_dec DECIMAL(8), c_numeric NUMERIC, c_real REAL,"
        " c_double DOUBLE PRECISION, c_float FLOAT, c_char CHAR(1), c_character CHARACTER(1),"
        " c_char10 CHAR(10), c_varchar VARCHAR(20), c_varchar1 VARCHAR(1), c_text TEXT,"
        " c_date DATE, c_bool BOOLEAN)",
        "insert into kinds values (7, -8, 9, 5000000000, 1.5, 12345678, 2.25, 0.5, -3.125,"
        " 1e10, 'Y', 'n', 'ten chars', 'twenty', 'v', 'long text', '2024-01-02', 1)",
        "insert into kinds values (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
        " NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
        "create table t (a INTEGER, b TEXT)",
        "insert into t values (1, 'one')",
        "insert into t values (2, 'two')",
    };
    for (const char* sql : setup) ASSERT_EQ(conn->executeUpdate(sql), 0) << sql << log_.all();
    conn->closeConnection();
  }
  void TearDown() override {
    if (service_ != nullptr) service_->Release();
  }

  void open(int pool, int waitMs) {
    if (service_ != nullptr) service_->Release();
    DataSourceConfig source;
    source.name = "main";
    source.driver = "sqlite";
    source.path_or_conninfo = dir_.file("main.db");
    source.pool = pool;
    source.wait_ms = waitMs;
    service_ = qvrt::createQVDBService({source}, &log_);
  }

  int rowsOf(const char* sql) {
    IQVDBConnection* conn = service_->getConnection("main");
    IR4ResultSet* set = conn->executeQuery(sql);
    int rows = -1;
    if (set != nullptr) {
      rows = 0;
      for (; set->isEndOfSet() == 0; set->nextRow()) ++rows;
      set->Release();
    }
    conn->closeConnection();
    return rows;
  }

  qvtest::TempDir dir_;
  qvtest::RecordingLog log_;
  IQVDBService* service_ = nullptr;
};

struct TypeCase {
  const char* expression;  // select list over the first row of kinds
  char type;
  int width;
  int scale;
  const char* text;
  int integer;
  double real;
};

// Declared types decide the letter; expressions without one take it from the
// first row's value.
const TypeCase kSqliteTypes[] = {
    {"c_integer", 'I', 10, 0, "7", 7, 7.0},
    {"c_int", 'I', 10, 0, "-8", -8, -8.0},
    {"c_small", 'I', 10, 0, "9", 9, 9.0},
    {"c_big", 'D', 19, 0, "5000000000", 2147483647, 5000000000.0},
    {"c_num", 'D', 10, 2, "1.50", 1, 1.5},
    {"c_dec", 'D', 8, 0, "12345678", 12345678, 12345678.0},
    {"c_numeric", 'D', 0, 6, "2.250000", 2, 2.25},
    {"c_real", 'D', 15, 6, "0.500000", 0, 0.5},
    {"c_double", 'D', 15, 6, "-3.125000", -3, -3.125},
    {"c_float", 'D', 15, 6, "10000000000.000000", 2147483647, 1e10},
    {"c_char", 'C', 1, 0, "Y", 0, 0.0},
    {"c_character", 'C', 1, 0, "n", 0, 0.0},
    {"c_char10", 'S', 10, 0, "ten chars", 0, 0.0},
    {"c_varchar", 'S', 20, 0, "twenty", 0, 0.0},
    {"c_varchar1", 'S', 1, 0, "v", 0, 0.0},
    {"c_text", 'S', 0, 0, "long text", 0, 0.0},
    {"c_date", 'S', 0, 0, "2024-01-02", 2024, 2024.0},
    {"c_bool", 'I', 1, 0, "1", 1, 1.0},
    {"c_integer + 1", 'I', 10, 0, "8", 8, 8.0},
    {"c_big * 2", 'D', 19, 0, "10000000000", 2147483647, 1e10},
    {"c_real * 3", 'D', 15, 6, "1.500000", 1, 1.5},
    {"c_text || '!'", 'S', 0, 0, "long text!", 0, 0.0},
    {"'42'", 'S', 0, 0, "42", 42, 42.0},
};

TEST_F(SqliteService, ColumnTypesWidthsScalesAndValues) {
  IQVDBConnection* conn = service_->getConnection("main");
  ASSERT_NE(conn, nullptr);
  for (const TypeCase& c : kSqliteTypes) {
    SCOPED_TRACE(c.expression);
    std::string sql = std::string("select ") + c.expression + " as v from kinds where rowid = 1";
    IR4ResultSet* set = conn->executeQuery(sql.c_str());
    ASSERT_NE(set, nullptr) << log_.all();
    ASSERT_EQ(set->getColCount(), 1);
    EXPECT_STREQ(set->getColName(0), "v");
    EXPECT_EQ(set->getColType(0), c.type);
    EXPECT_EQ(set->getColWidth(0), c.width);
    EXPECT_EQ(set->getColScale(0), c.scale);
    EXPECT_STREQ(set->getStrByIndex(0), c.text);
    EXPECT_STREQ(set->getStrByName("v"), c.text);
    EXPECT_EQ(set->getIntByIndex(0), c.integer);
    EXPECT_DOUBLE_EQ(set->getDoubleByName("v"), c.real);
    EXPECT_EQ(set->getCharByIndex(0), c.text[0]);
    set->Release();
  }
  conn->closeConnection();
}

TEST_F(SqliteService, NullReadsAsEmptyTextAndZeroAndIsToldApart) {
  IQVDBConnection* conn = service_->getConnection("main");
  IR4ResultSet* set = conn->executeQuery("select * from kinds where rowid = 2");
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->isEndOfSet(), 0);
  IResultSetNulls* nulls = nullsOf(set);
  ASSERT_NE(nulls, nullptr);
  for (int32 i = 0; i < set->getColCount(); ++i) {
    SCOPED_TRACE(set->getColName(i));
    EXPECT_STREQ(set->getStrByIndex(i), "");
    EXPECT_EQ(set->getIntByIndex(i), 0);
    EXPECT_EQ(set->getDoubleByIndex(i), 0.0);
    EXPECT_EQ(set->getCharByIndex(i), '0');
    EXPECT_EQ(nulls->isNullByIndex(i), 1);
  }
  EXPECT_EQ(nulls->isNullByName("c_text"), 1);
  EXPECT_EQ(nulls->isNullByName("nope"), 0);
  EXPECT_EQ(nulls->isNullByIndex(-1), 0);
  EXPECT_EQ(nulls->Release(), 1);  // a part of the set: nothing ends
  set->destroy();

  // The empty text and zero are values; past the last row nothing is NULL.
  set = conn->executeQuery("select '' as e, 0 as z, 0.0 as r, null as n");
  ASSERT_NE(set, nullptr);
  nulls = nullsOf(set);
  ASSERT_NE(nulls, nullptr);
  EXPECT_EQ(nulls->isNullByIndex(0), 0);
  EXPECT_EQ(nulls->isNullByIndex(1), 0);
  EXPECT_EQ(nulls->isNullByIndex(2), 0);
  EXPECT_EQ(nulls->isNullByIndex(3), 1);
  set->nextRow();
  EXPECT_EQ(nulls->isNullByIndex(3), 0);
  set->destroy();
  conn->closeConnection();
}

TEST_F(SqliteService, OutOfRangeAndUnknownNamesGiveDefaults) {
  IQVDBConnection* conn = service_->getConnection("main");
  IR4ResultSet* set = conn->executeQuery("select a, b from t order by a");
  ASSERT_NE(set, nullptr);
  for (int32 bad : {-1, 2, 1000}) {
    EXPECT_EQ(set->getColName(bad), nullptr);
    EXPECT_EQ(set->getColType(bad), qvtype::kNoColumn);
    EXPECT_EQ(set->getColWidth(bad), -1);
    EXPECT_EQ(set->getStrByIndex(bad), nullptr);
    EXPECT_EQ(set->getIntByIndex(bad), 0);
    EXPECT_EQ(set->getDoubleByIndex(bad), 0.0);
    EXPECT_EQ(set->getCharByIndex(bad), '0');
  }
  EXPECT_EQ(set->findColIndex("nope"), -1);
  EXPECT_EQ(set->findColIndex(nullptr), -1);
  EXPECT_EQ(set->getStrByName("nope"), nullptr);
  EXPECT_EQ(set->getIntByName(nullptr), 0);
  EXPECT_EQ(set->getCharByName("B"), '0');  // names are compared exactly
  int32 length = 77;
  EXPECT_EQ(set->getDataByIndex(0, &length), nullptr);
  EXPECT_EQ(length, 77);
  set->Release();
  conn->closeConnection();
}

TEST_F(SqliteService, SetIsPositionedOnItsFirstRowAndEnds) {
  IQVDBConnection* conn = service_->getConnection("main");
  IR4ResultSet* set = conn->executeQuery("select a, b from t order by a");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->isEmptySet(), 0);
  EXPECT_EQ(set->getIntByName("a"), 1);
  EXPECT_STREQ(set->getStrByName("b"), "one");
  set->nextRow();
  EXPECT_EQ(set->getIntByName("a"), 2);
  EXPECT_EQ(set->isEndOfSet(), 0);
  set->nextRow();
  EXPECT_EQ(set->isEndOfSet(), 1);
  EXPECT_STREQ(set->getStrByName("b"), "");  // past the end: defaults
  set->nextRow();                            // and it stays there
  EXPECT_EQ(set->isEndOfSet(), 1);
  set->Release();

  IR4ResultSet* none = conn->executeQuery("select a from t where a > 100");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->isEmptySet(), 1);
  EXPECT_EQ(none->isEndOfSet(), 1);
  EXPECT_EQ(none->getColType(0), 'I');  // declared type known without a row
  none->Release();
  conn->closeConnection();
}

// A text appended to a condition must never run as a command of its own.
TEST_F(SqliteService, MoreThanOneStatementIsRefusedAndNothingRuns) {
  const char* refused[] = {
      "select a from t where a = 1; drop table t",
      "select a from t where a = 1;drop table t;",
      "select a from t; delete from t",
      "select a from t; -- comment\n delete from t",
      "select a from t; select a from t",
      "select a from t; not even sql",
  };
  const char* refusedUpdates[] = {
      "delete from t where a = 1; drop table t",
      "update t set b = 'x'; delete from t",
      "insert into t values (3, 'three'); drop table t",
  };
  const char* accepted[] = {
      "select a from t;",
      "select a from t ; ;  ",
      "select a from t; -- trailing comment",
      "select a from t /* inside */ ; /* after */",
  };
  IQVDBConnection* conn = service_->getConnection("main");
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    log_.clear();
    EXPECT_EQ(conn->executeQuery(sql), nullptr);
    EXPECT_TRUE(log_.contains("more than one statement")) << log_.all();
    EXPECT_EQ(conn->executeUpdate(sql), qvrt::kErrMultiStatement);
  }
  for (const char* sql : refusedUpdates) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(conn->executeUpdate(sql), qvrt::kErrMultiStatement);
  }
  for (const char* sql : accepted) {
    SCOPED_TRACE(sql);
    IR4ResultSet* set = conn->executeQuery(sql);
    ASSERT_NE(set, nullptr) << log_.all();
    set->Release();
  }
  conn->closeConnection();
  EXPECT_EQ(rowsOf("select a, b from t where b in ('one', 'two')"), 2);
}

TEST_F(SqliteService, UpdateCommitsAndReportsServerErrors) {
  IQVDBConnection* writer = service_->getConnection("main");
  EXPECT_EQ(writer->executeUpdate("insert into t values (3, 'three')"), 0);
  // A statement that opens a transaction is committed with it.
  EXPECT_EQ(writer->executeUpdate("begin"), 0);
  writer->closeConnection();
  EXPECT_EQ(rowsOf("select a from t"), 3);

  IQVDBConnection* conn = service_->getConnection("main");
  struct {
    const char* sql;
    const char* logged;
  } failures[] = {
      {"insert into nowhere values (1)", "no such table"},
      {"inser into t values (1)", "syntax error"},
      {"", "no statement"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.sql);
    log_.clear();
    EXPECT_LT(conn->executeUpdate(f.sql), 0);
    EXPECT_TRUE(log_.contains(f.logged)) << log_.all();
  }
  EXPECT_LT(conn->executeUpdate(nullptr), 0);
  EXPECT_EQ(conn->executeQuery(nullptr), nullptr);
  conn->closeConnection();
}

TEST_F(SqliteService, RowsAreStreamedInOrder) {
  IQVDBConnection* conn = service_->getConnection("main");
  ASSERT_EQ(conn->executeUpdate("create table big (n INTEGER, s TEXT)"), 0);
  ASSERT_EQ(conn->executeUpdate("with recursive c(n) as (select 1 union all select n + 1 from c"
                                " where n < 20000) insert into big select n, 'r' || n from c"),
            0);
  IR4ResultSet* set = conn->executeQuery("select n, s from big order by n");
  ASSERT_NE(set, nullptr);
  int expected = 1;
  for (; set->isEndOfSet() == 0; set->nextRow(), ++expected) {
    ASSERT_EQ(set->getIntByIndex(0), expected);
    ASSERT_EQ(std::string(set->getStrByIndex(1)), "r" + std::to_string(expected));
  }
  EXPECT_EQ(expected, 20001);
  set->Release();
  conn->closeConnection();
}

TEST_F(SqliteService, SetLeftOpenAtCloseReadsAsEnded) {
  IQVDBConnection* conn = service_->getConnection("main");
  IR4ResultSet* set = conn->executeQuery("select a from t order by a");
  ASSERT_NE(set, nullptr);
  conn->closeConnection();
  EXPECT_EQ(set->isEndOfSet(), 1);
  EXPECT_STREQ(set->getStrByIndex(0), "");
  set->nextRow();
  set->Release();
  EXPECT_EQ(rowsOf("select a from t"), 2);
}

TEST_F(SqliteService, PoolIsBoundedAndWaitsForAReturn) {
  open(2, 100);
  IQVDBConnection* first = service_->getConnection("main");
  IQVDBConnection* second = service_->getConnection("main");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(service_->getConnection("main"), nullptr);  // all in use past wait_ms
  EXPECT_TRUE(log_.contains("no free connection"));
  second->closeConnection();
  IQVDBConnection* again = service_->getConnection("main");
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(static_cast<qvrt::QVDBService*>(service_)->openConnections("main"), 2);

  // A waiter is served by a connection given back by another thread.
  open(1, 10000);
  IQVDBConnection* held = service_->getConnection("main");
  ASSERT_NE(held, nullptr);
  std::atomic<bool> served{false};
  std::thread waiter([&] {
    IQVDBConnection* conn = service_->getConnection("main");
    served = conn != nullptr;
    if (conn != nullptr) conn->closeConnection();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held->closeConnection();
  waiter.join();
  EXPECT_TRUE(served);
  first->closeConnection();
  again->closeConnection();
}

TEST_F(SqliteService, UnknownSourcesAndDriversAreRefused) {
  EXPECT_EQ(service_->getConnection("other"), nullptr);
  EXPECT_EQ(service_->getConnection(nullptr), nullptr);
  qvtest::RecordingLog log;
  DataSourceConfig odd{"odd", "oracle", "x", "", 1, 10, 0};
  DataSourceConfig unnamed{"", "sqlite", dir_.file("x.db"), "", 1, 10, 0};
  IQVDBService* service = qvrt::createQVDBService({odd, unnamed}, &log);
  EXPECT_EQ(service->getConnection("odd"), nullptr);
  EXPECT_TRUE(log.contains("unknown driver"));
  EXPECT_TRUE(log.contains("empty name"));
  void* self = nullptr;
  EXPECT_EQ(service->QueryInterface(qvrt::kQVDBServiceId, &self), 1);
  EXPECT_EQ(self, static_cast<void*>(service));
  service->Release();
}

TEST(SqliteConfig, SourcesAreReadFromTheConfigurationElement) {
  qvtest::TempDir dir;
  qvtest::RecordingLog log;
  qvtest::FakeNode root("host");
  qvtest::FakeNode* sources = root.add("datasources");
  sources->add("datasource", {{"name", "main"},
                              {"driver", "sqlite"},
                              {"path", "data.db"},
                              {"pool", "3"},
                              {"wait_ms", "50"}});
  sources->add("datasource", {{"name", "pg"},
                              {"driver", "postgresql"},
                              {"conninfo", "host=127.0.0.1 port=1 dbname=qv user=qv"},
                              {"passfile", "/some/.pgpass"},
                              {"fetch_rows", "500"}});
  sources->add("datasource", {{"driver", "sqlite"}});  // no name
  sources->add("datasource", {{"name", "bad"},
                              {"driver", "postgresql"},
                              {"conninfo", "host=127.0.0.1"},
                              {"password", "hunter2"}});
  // An absolute path in this system's form ("C:\..." on Windows) is kept.
  qvtest::TempDir elsewhere;
  sources->add("datasource",
               {{"name", "absolute"}, {"driver", "sqlite"}, {"path", elsewhere.file("other.db")}});

  std::vector<DataSourceConfig> read = qvrt::readDataSources(&root, &log, dir.path());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].path_or_conninfo, elsewhere.file("other.db"));
  EXPECT_EQ(read[0].name, "main");
  EXPECT_EQ(read[0].path_or_conninfo, dir.file("data.db"));
  EXPECT_EQ(read[0].pool, 3);
  EXPECT_EQ(read[0].wait_ms, 50);
  EXPECT_EQ(read[1].driver, "postgresql");
  EXPECT_EQ(read[1].passfile, "/some/.pgpass");
  EXPECT_EQ(read[1].fetch_rows, 500);
  EXPECT_FALSE(log.contains("hunter2"));
  EXPECT_TRUE(log.contains("password= is not accepted"));

  // The element itself works as well as its parent.
  IQVDBService* service = qvrt::createQVDBService(sources, &log, dir.path());
  ASSERT_NE(service, nullptr);
  IQVDBConnection* conn = service->getConnection("main");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->executeUpdate("create table x (a int)"), 0);
  conn->closeConnection();
  service->Release();
  EXPECT_TRUE(std::filesystem::exists(dir.file("data.db")));
  EXPECT_EQ(qvrt::createQVDBService(static_cast<IConfigNode*>(nullptr), &log), nullptr);
}

// The mapping of declared types on its own, for the names the table above
// does not reach.
TEST(SqliteTypeMapping, DeclaredTypeNames) {
  struct {
    const char* declared;
    char type;
    int width;
    int scale;
  } cases[] = {
      {"int8", 'D', 19, 0},
      {"UNSIGNED BIG INT", 'D', 19, 0},
      {"MEDIUMINT", 'I', 10, 0},
      {"nchar(1)", 'C', 1, 0},
      {"CHARACTER", 'C', 1, 0},
      {"NATIONAL CHARACTER(3)", 'S', 3, 0},
      {"NVARCHAR(100)", 'S', 100, 0},
      {"CLOB", 'S', 0, 0},
      {"BLOB", 'S', 0, 0},
      {"decimal(12, 4)", 'D', 12, 4},
      {"NUMERIC(5)", 'D', 5, 0},
      {"numeric(40,35)", 'D', 40, qvrt::kMaxScale},
      {"DATETIME", 'S', 0, 0},
      {"", 'S', 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    qvrt::ColumnInfo info = qvrt::sqliteColumnFromDecl(c.declared);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.scale, c.scale);
  }
}

}  // namespace
