// The back-end service with the postgresql driver, against the server that
// scripts/pg.sh started (QVMDB_PG_CONNINFO, QVMDB_PG_DIR). Without it the
// tests are skipped, except those that need no server.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/runtime/qvdb/driver.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "tests/platform/runtime/runtime_test_support.h"

namespace {

using qvrt::DataSourceConfig;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

DataSourceConfig pgSource(const std::string& conninfo, int fetchRows, int pool = 4) {
  DataSourceConfig source;
  source.name = "pg";
  source.driver = "postgresql";
  source.path_or_conninfo = conninfo;
  source.pool = pool;
  source.wait_ms = 2000;
  source.fetch_rows = fetchRows;
  return source;
}

// Every case runs in both reading modes: single-row (0) and a cursor with a
// batch small enough that the tables below span several FETCHes.
class PgService : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    conninfo_ = env("QVMDB_PG_CONNINFO");
    if (conninfo_.empty()) GTEST_SKIP() << "QVMDB_PG_CONNINFO not set (start scripts/pg.sh)";
    service_ = qvrt::createQVDBService({pgSource(conninfo_, GetParam())}, &log_);
    conn_ = service_->getConnection("pg");
    ASSERT_NE(conn_, nullptr) << log_.all();
    // Tables of this process only: ctest runs the cases side by side.
    std::string suffix = "_" + std::to_string(GetParam()) + "_" + std::to_string(getpid());
    table_ = "kinds" + suffix;
    numbers_ = "numbers" + suffix;
    run("drop table if exists " + table_);
    run("create table " + table_ +
        " (c_int2 int2, c_int4 int4, c_int8 int8, c_num numeric(10,2), c_num12 numeric(12),"
        " c_numeric numeric, c_real real, c_double double precision, c_char char(1),"
        " c_character character(1), c_char10 char(10), c_varchar varchar(20), c_text text,"
        " c_bool boolean, c_date date, id int4)");
    run("insert into " + table_ +
        " values (-5, 7, 5000000000, 1.5, 123456789012, 2.25, 0.5, -3.125, 'Y', 'n',"
        " 'ten', 'twenty', 'long text', true, '2024-01-02', 1)");
    run("insert into " + table_ +
        " values (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
        " NULL, NULL, NULL, 2)");
    run("drop table if exists " + numbers_);
    run("create table " + numbers_ + " (n int4, s text)");
    run("insert into " + numbers_ + " select g, 'r' || g from generate_series(1, 250) g");
  }
  void TearDown() override {
    if (conn_ != nullptr) {
      conn_->executeUpdate(("drop table if exists " + table_).c_str());
      conn_->executeUpdate(("drop table if exists " + numbers_).c_str());
      conn_->closeConnection();
    }
    if (service_ != nullptr) service_->Release();
  }
  void run(const std::string& sql) {
    ASSERT_EQ(conn_->executeUpdate(sql.c_str()), 0) << sql << log_.all();
  }
  int count(const std::string& sql) {
    IR4ResultSet* set = conn_->executeQuery(sql.c_str());
    if (set == nullptr) return -1;
    int rows = 0;
    for (; set->isEndOfSet() == 0; set->nextRow()) ++rows;
    set->Release();
    return rows;
  }

  std::string conninfo_;
  std::string table_;
  std::string numbers_;
  qvtest::RecordingLog log_;
  IQVDBService* service_ = nullptr;
  IQVDBConnection* conn_ = nullptr;
};

struct TypeCase {
  const char* expression;
  char type;
  int width;
  int scale;
  const char* text;
  int integer;
  double real;
};

const TypeCase kPgTypes[] = {
    {"c_int2", 'I', 5, 0, "-5", -5, -5.0},
    {"c_int4", 'I', 10, 0, "7", 7, 7.0},
    {"c_int8", 'D', 19, 0, "5000000000", 2147483647, 5000000000.0},
    {"c_num", 'D', 10, 2, "1.50", 1, 1.5},
    {"c_num12", 'D', 12, 0, "123456789012", 2147483647, 123456789012.0},
    {"c_numeric", 'D', 0, 6, "2.25", 2, 2.25},
    {"c_real", 'D', 7, 6, "0.500000", 0, 0.5},
    {"c_double", 'D', 15, 6, "-3.125000", -3, -3.125},
    {"c_char", 'C', 1, 0, "Y", 0, 0.0},
    {"c_character", 'C', 1, 0, "n", 0, 0.0},
    {"c_char10", 'S', 10, 0, "ten       ", 0, 0.0},
    {"c_varchar", 'S', 20, 0, "twenty", 0, 0.0},
    {"c_text", 'S', 0, 0, "long text", 0, 0.0},
    {"c_bool", 'C', 1, 0, "t", 0, 0.0},
    {"c_date", 'S', 0, 0, "2024-01-02", 2024, 2024.0},
    {"c_int4 + 1", 'I', 10, 0, "8", 8, 8.0},
    {"c_int8 * 2", 'D', 19, 0, "10000000000", 2147483647, 1e10},
    {"c_num * 2", 'D', 0, 6, "3.00", 3, 3.0},
    {"c_text || '!'", 'S', 0, 0, "long text!", 0, 0.0},
    {"'x'::char", 'C', 1, 0, "x", 0, 0.0},
    {"count(*) over ()", 'D', 19, 0, "1", 1, 1.0},
};

TEST_P(PgService, ColumnTypesWidthsScalesAndValues) {
  for (const TypeCase& c : kPgTypes) {
    SCOPED_TRACE(c.expression);
    std::string sql =
        std::string("select ") + c.expression + " as v from " + table_ + " where id = 1";
    IR4ResultSet* set = conn_->executeQuery(sql.c_str());
    ASSERT_NE(set, nullptr) << log_.all();
    ASSERT_EQ(set->getColCount(), 1);
    EXPECT_STREQ(set->getColName(0), "v");
    EXPECT_EQ(set->getColType(0), c.type);
    EXPECT_EQ(set->getColWidth(0), c.width);
    EXPECT_EQ(set->getColScale(0), c.scale);
    EXPECT_STREQ(set->getStrByIndex(0), c.text);
    EXPECT_EQ(set->getIntByName("v"), c.integer);
    EXPECT_DOUBLE_EQ(set->getDoubleByIndex(0), c.real);
    EXPECT_EQ(set->getCharByName("v"), c.text[0]);
    set->Release();
  }
}

TEST_P(PgService, NullReadsAsEmptyTextAndZeroAndIsToldApart) {
  IR4ResultSet* set = conn_->executeQuery(("select * from " + table_ + " order by id").c_str());
  ASSERT_NE(set, nullptr) << log_.all();
  IResultSetNulls* nulls = nullsOf(set);
  ASSERT_NE(nulls, nullptr);
  ASSERT_EQ(set->isEndOfSet(), 0);
  for (int32 i = 0; i < set->getColCount(); ++i) EXPECT_EQ(nulls->isNullByIndex(i), 0) << i;
  set->nextRow();
  ASSERT_EQ(set->isEndOfSet(), 0);
  for (int32 i = 0; i + 1 < set->getColCount(); ++i) {
    SCOPED_TRACE(set->getColName(i));
    EXPECT_STREQ(set->getStrByIndex(i), "");
    EXPECT_EQ(set->getIntByIndex(i), 0);
    EXPECT_EQ(set->getDoubleByIndex(i), 0.0);
    EXPECT_EQ(set->getCharByIndex(i), '0');
    EXPECT_EQ(nulls->isNullByIndex(i), 1);
  }
  EXPECT_EQ(nulls->isNullByName("id"), 0);
  EXPECT_EQ(nulls->isNullByName("c_text"), 1);
  EXPECT_EQ(nulls->isNullByIndex(99), 0);
  EXPECT_EQ(set->getColType(99), qvtype::kNoColumn);
  EXPECT_EQ(set->getStrByName("nope"), nullptr);
  set->nextRow();
  EXPECT_EQ(nulls->isNullByName("c_text"), 0);
  set->Release();

  // The empty text and zero are values.
  set = conn_->executeQuery("select ''::text as e, 0 as z, null::int as n");
  ASSERT_NE(set, nullptr) << log_.all();
  nulls = nullsOf(set);
  ASSERT_NE(nulls, nullptr);
  EXPECT_EQ(nulls->isNullByIndex(0), 0);
  EXPECT_EQ(nulls->isNullByIndex(1), 0);
  EXPECT_EQ(nulls->isNullByIndex(2), 1);
  set->Release();
}

TEST_P(PgService, RowsStreamAcrossBatchesAndEmptySets) {
  IR4ResultSet* set = conn_->executeQuery(("select n, s from " + numbers_ + " order by n").c_str());
  ASSERT_NE(set, nullptr) << log_.all();
  int expected = 1;
  for (; set->isEndOfSet() == 0; set->nextRow(), ++expected) {
    ASSERT_EQ(set->getIntByIndex(0), expected);
    ASSERT_EQ(std::string(set->getStrByName("s")), "r" + std::to_string(expected));
  }
  EXPECT_EQ(expected, 251);
  set->Release();

  IR4ResultSet* none = conn_->executeQuery(("select n from " + numbers_ + " where n < 0").c_str());
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->isEmptySet(), 1);
  EXPECT_EQ(none->isEndOfSet(), 1);
  EXPECT_EQ(none->getColType(0), 'I');
  none->Release();
  // The connection is free again for the next statement.
  EXPECT_EQ(count("select 1"), 1);
}

TEST_P(PgService, SetGivenUpEarlyLeavesTheConnectionUsable) {
  IR4ResultSet* set = conn_->executeQuery(("select n from " + numbers_ + " order by n").c_str());
  ASSERT_NE(set, nullptr);
  set->nextRow();
  EXPECT_EQ(set->getIntByIndex(0), 2);
  // One stream at a time on a connection: a second is refused, not mixed in.
  EXPECT_EQ(conn_->executeQuery("select 1"), nullptr);
  set->Release();
  EXPECT_EQ(count("select n from " + numbers_), 250);

  // A set still open when the connection goes back reads as ended, and the
  // next borrower of the connection is not disturbed by its rows.
  IR4ResultSet* open = conn_->executeQuery(("select n from " + numbers_).c_str());
  ASSERT_NE(open, nullptr);
  conn_->closeConnection();
  conn_ = nullptr;
  EXPECT_EQ(open->isEndOfSet(), 1);
  EXPECT_STREQ(open->getStrByIndex(0), "");
  open->Release();
  conn_ = service_->getConnection("pg");
  ASSERT_NE(conn_, nullptr);
  EXPECT_EQ(count("select 1 union all select 2"), 2);
}

TEST_P(PgService, MoreThanOneStatementIsRefusedAndNothingRuns) {
  std::string t = numbers_;
  std::string refused[] = {
      "select n from " + t + " where n = 1; drop table " + t,
      "select n from " + t + " where n = 1;drop table " + t + ";",
      "select 1; delete from " + t,
      "delete from " + t + " where n = 1; drop table " + t,
      "update " + t + " set s = 'x'; delete from " + t,
  };
  for (const std::string& sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(conn_->executeQuery(sql.c_str()), nullptr);
    EXPECT_EQ(conn_->executeUpdate(sql.c_str()), qvrt::kErrMultiStatement) << log_.all();
  }
  EXPECT_TRUE(log_.contains("multiple commands")) << log_.all();
  EXPECT_EQ(count("select n from " + t + " where s = 'r' || n"), 250);
  // One statement with a trailing semicolon is still one statement.
  EXPECT_EQ(count("select 1;"), 1);
}

TEST_P(PgService, UpdateCommitsAndReportsServerErrors) {
  run("insert into " + numbers_ + " values (1000, 'extra')");
  IQVDBConnection* other = service_->getConnection("pg");
  ASSERT_NE(other, nullptr);
  IR4ResultSet* seen =
      other->executeQuery(("select s from " + numbers_ + " where n = 1000").c_str());
  ASSERT_NE(seen, nullptr);
  EXPECT_STREQ(seen->getStrByIndex(0), "extra");  // committed: visible elsewhere
  seen->Release();
  other->closeConnection();

  struct {
    std::string sql;
    const char* logged;
  } failures[] = {
      {"insert into nowhere values (1)", "does not exist"},
      {"inser into " + numbers_ + " values (1)", "syntax error"},
      {"insert into " + numbers_ + " values ('not a number')", "invalid input syntax"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.sql);
    log_.clear();
    EXPECT_EQ(conn_->executeUpdate(f.sql.c_str()), qvrt::kErrStatement);
    EXPECT_TRUE(log_.contains(f.logged)) << log_.all();
  }
  EXPECT_EQ(conn_->executeQuery("select * from nowhere"), nullptr);
  // A failed statement leaves no transaction behind.
  EXPECT_EQ(count("select 1"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, PgService, ::testing::Values(0, 100),
                         [](const ::testing::TestParamInfo<int>& mode) {
                           return mode.param == 0 ? std::string("SingleRow")
                                                  : std::string("Cursor");
                         });

// The password never sits in the configuration, and never in the log.
TEST(PgSecrets, ConninfoWithAPasswordIsRefusedWithoutShowingIt) {
  const char* texts[] = {
      "host=127.0.0.1 port=5432 dbname=qv user=qv password=Sup3rSecretValue",
      "postgresql://qv:Sup3rSecretValue@127.0.0.1:5432/qv",
      "host=127.0.0.1 password='Sup3rSecretValue' user=qv",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    qvtest::RecordingLog log;
    IQVDBService* service = qvrt::createQVDBService({pgSource(text, 0)}, &log);
    EXPECT_EQ(service->getConnection("pg"), nullptr);
    EXPECT_TRUE(log.contains("holds a password"));
    EXPECT_FALSE(log.contains("Sup3rSecretValue")) << log.all();
    service->Release();
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PgSecrets, PasswordComesFromThePassfile) {
  std::string conninfo = env("QVMDB_PG_CONNINFO");
  std::string dir = env("QVMDB_PG_DIR");
  if (conninfo.empty() || dir.empty()) GTEST_SKIP() << "QVMDB_PG_CONNINFO/QVMDB_PG_DIR not set";
  std::string passfile = dir + "/pgpass";
  std::string entry = readFile(passfile);
  ASSERT_FALSE(entry.empty());
  std::string password = entry.substr(entry.rfind(':') + 1);
  while (!password.empty() && password.back() == '\n') password.pop_back();
  ASSERT_FALSE(password.empty());
  unsetenv("PGPASSWORD");
  unsetenv("PGPASSFILE");
  std::string asPass = conninfo.substr(0, conninfo.find("user=")) + "user=qvpass";

  qvtest::RecordingLog log;
  DataSourceConfig with = pgSource(asPass, 0, 1);
  with.passfile = passfile;
  DataSourceConfig without = pgSource(asPass, 0, 1);
  without.name = "nopass";
  without.passfile = dir + "/no-such-file";
  IQVDBService* service = qvrt::createQVDBService({with, without}, &log);
  IQVDBConnection* conn = service->getConnection("pg");
  ASSERT_NE(conn, nullptr) << log.all();
  IR4ResultSet* set = conn->executeQuery("select current_user");
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->getStrByIndex(0), "qvpass");
  set->Release();
  conn->closeConnection();
  EXPECT_EQ(service->getConnection("nopass"), nullptr);
  EXPECT_TRUE(log.contains("password")) << log.all();
  EXPECT_FALSE(log.contains(password));
  service->Release();
}

TEST(PgTypeMapping, TypeModifiers) {
  struct {
    unsigned oid;
    int typmod;
    char type;
    int width;
    int scale;
  } cases[] = {
      {1700, ((18 << 16) | 4) + 4, 'D', 18, 4},
      {1700, -1, 'D', 0, 6},
      {1042, 5, 'C', 1, 0},
      {1042, 24, 'S', 20, 0},
      {1042, -1, 'S', 0, 0},
      {1043, -1, 'S', 0, 0},
      {18, -1, 'C', 1, 0},
      {1082, -1, 'S', 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.oid) + "/" + std::to_string(c.typmod));
    qvrt::ColumnInfo info = qvrt::pgColumnFromType(c.oid, c.typmod);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.scale, c.scale);
  }
}

// A server of its own, so that stopping it disturbs no other test.
class PgRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QVMDB_PG_CONNINFO").empty()) GTEST_SKIP() << "QVMDB_PG_CONNINFO not set";
    std::string root = env("QVMDB_SOURCE_DIR");
    if (root.empty()) root = QVMDB_SOURCE_ROOT;
    script_ = root + "/scripts/pg.sh";
    ASSERT_FALSE(dir_.path().empty());
    std::string line = pg("start");
    std::string key = "QVMDB_PG_CONNINFO=";
    size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << line;
    conninfo_ = line.substr(at + key.size(), line.find('\n', at) - at - key.size());
  }
  void TearDown() override {
    if (!conninfo_.empty()) pg("stop");
  }
  std::string pg(const std::string& action) {
    std::string command = "'" + script_ + "' " + action + " '" + dir_.path() + "' 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
      pclose(pipe);
    }
    return output;
  }
  static bool answers(IQVDBConnection* conn) {
    IR4ResultSet* set = conn->executeQuery("select 41 + 1");
    bool ok = set != nullptr && set->getIntByIndex(0) == 42;
    if (set != nullptr) set->Release();
    return ok;
  }

  qvtest::TempDir dir_;
  std::string script_;
  std::string conninfo_;
};

TEST_F(PgRestart, PoolRecoversAfterTheServerComesBack) {
  qvtest::RecordingLog log;
  DataSourceConfig source = pgSource(conninfo_, 0, 2);
  source.wait_ms = 200;
  IQVDBService* service = qvrt::createQVDBService({source}, &log);
  auto* counted = static_cast<qvrt::QVDBService*>(service);
  IQVDBConnection* pooled = service->getConnection("pg");
  IQVDBConnection* held = service->getConnection("pg");
  ASSERT_NE(pooled, nullptr) << log.all();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(answers(pooled));
  pooled->closeConnection();  // idle in the pool across the restart

  pg("stop");
  EXPECT_EQ(service->getConnection("pg"), nullptr);  // server down: no connection, no hang
  EXPECT_EQ(held->executeUpdate("select 1"), qvrt::kErrConnectionLost);
  EXPECT_LE(counted->openConnections("pg"), 2);

  ASSERT_NE(pg("start").find("QVMDB_PG_CONNINFO"), std::string::npos);
  // The idle connection is found dead and replaced; the held one reconnects.
  IQVDBConnection* fresh = service->getConnection("pg");
  ASSERT_NE(fresh, nullptr) << log.all();
  EXPECT_TRUE(answers(fresh));
  EXPECT_TRUE(answers(held));
  fresh->closeConnection();
  held->closeConnection();

  pg("restart");  // same port; nobody holds a connection now
  for (int i = 0; i < 3; ++i) {
    IQVDBConnection* conn = service->getConnection("pg");
    ASSERT_NE(conn, nullptr) << log.all();
    EXPECT_TRUE(answers(conn));
    conn->closeConnection();
  }
  EXPECT_LE(counted->openConnections("pg"), 2);
  service->Release();
}

}  // namespace
