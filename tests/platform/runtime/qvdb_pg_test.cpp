// What only the postgresql driver has (the password kept out of the
// configuration, type modifiers, a server that restarts), against the server
// that scripts/pg.sh started (QVMDB_PG_CONNINFO, QVMDB_PG_DIR). Without it
// the tests are skipped, except those that need no server. What every driver
// promises is in qvdb_driver_test.cpp.
#include <gtest/gtest.h>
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
