// What only the sqlite driver and the service's configuration have, on
// database files in a temporary directory. What every driver promises is in
// qvdb_driver_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/runtime/config/config_service.h"
#include "platform/runtime/qvdb/driver.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "tests/platform/runtime/runtime_test_support.h"

namespace {

using qvrt::DataSourceConfig;

// Exercises the path from configuration to a working service: settings are checked or read from an
// element, sources that cannot work are dropped with a log entry, and the service hands out
// connections by source name. The service tests build their configurations in code, the
// configuration tests from XML text or a FakeNode tree, and the last test checks the mapping of
// declared column types alone. Database files live in a TempDir, which must outlive the service
// using them.
TEST(SqliteService, UnknownSourcesAndDriversAreRefused) {
  qvtest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  qvtest::RecordingLog log;
  DataSourceConfig main{"main", "sqlite", dir.file("main.db"), "", 1, 10, 0};
  DataSourceConfig odd{"odd", "oracle", "x", "", 1, 10, 0};
  DataSourceConfig unnamed{"", "sqlite", dir.file("x.db"), "", 1, 10, 0};
  // Two of the three sources are unusable, yet creation still gives a service: a bad source is
  // left out and logged, and does not fail the others.
  IQVDBService* service = qvrt::createQVDBService({main, odd, unnamed}, &log);
  EXPECT_EQ(service->getConnection("other"), nullptr);
  EXPECT_EQ(service->getConnection(nullptr), nullptr);
  EXPECT_EQ(service->getConnection("odd"), nullptr);
  EXPECT_TRUE(log.contains("unknown driver"));
  EXPECT_TRUE(log.contains("empty name"));
  void* self = nullptr;
  EXPECT_EQ(service->QueryInterface(qvrt::kQVDBServiceId, &self), 1);
  // The pointer comes back as void*, so it must be the very address of the interface for a caller
  // to cast it back.
  EXPECT_EQ(self, static_cast<void*>(service));
  service->Release();
}

// A source that is configured but cannot be opened gives no connection, just like an unknown one;
// hasDataSource is what tells the two apart.
TEST(SqliteService, KnowsItsSourcesApartFromWhetherTheyCanBeReached) {
  qvtest::TempDir dir;
  qvtest::RecordingLog log;
  DataSourceConfig later{"later", "sqlite", dir.file("not/yet.db"), "", 1, 10, 0};
  DataSourceConfig odd{"odd", "oracle", "x", "", 1, 10, 0};
  IQVDBService* service = qvrt::createQVDBService({later, odd}, &log);
  // The folder `not` does not exist, so opening fails here, at the first connection, and not when
  // the service is created.
  EXPECT_EQ(service->getConnection("later"), nullptr) << "its folder is not there";
  void* found = nullptr;
  ASSERT_EQ(service->QueryInterface(kQVDBSourcesId, &found), 1);
  auto* sources = static_cast<IQVDBSources*>(found);
  EXPECT_EQ(sources->hasDataSource("later"), 1);
  EXPECT_EQ(sources->hasDataSource("odd"), 0) << "left out";
  EXPECT_EQ(sources->hasDataSource("other"), 0);
  EXPECT_EQ(sources->hasDataSource(nullptr), 0);
  service->Release();
}

TEST(SqliteConfig, EverySettingThatCannotWorkIsNamed) {
  qvtest::TempDir dir;
  // Both pass files hold the same entry, so only their modes differ: 0644 lets group and others
  // read, 0600 only the owner.
  const std::string loose = dir.write("loose.pass", "*:*:*:*:x\n");
  ::chmod(loose.c_str(), 0644);
  const std::string tight = dir.write("tight.pass", "*:*:*:*:x\n");
  ::chmod(tight.c_str(), 0600);
  // One element for each outcome. The first `ok` and `tight` are the two without a fault when the
  // PostgreSQL driver is built; the second `ok` repeats a name.
  const std::string xml =
      "<datasources>"
      "<s name=\"ok\" driver=\"sqlite\" path=\"a.db\"/>"
      "<s name=\"inline\" driver=\"sqlite\" path=\"a.db\" password=\"p\"/>"
      "<s name=\"odd\" driver=\"oracle\"/>"
      "<s name=\"ok\" driver=\"sqlite\" path=\"b.db\"/>"
      "<s driver=\"sqlite\"/>"
      "<s name=\"pgpass\" driver=\"postgresql\" conninfo=\"host=h password=p\"/>"
      "<s name=\"loose\" driver=\"postgresql\" conninfo=\"host=h\" passfile=\"loose.pass\"/>"
      "<s name=\"gone\" driver=\"postgresql\" conninfo=\"host=h\" passfile=\"gone.pass\"/>"
      "<s name=\"tight\" driver=\"postgresql\" conninfo=\"host=h\" passfile=\"tight.pass\"/>"
      "</datasources>";
  IConfigNode* root = qvrt::loadConfigString(xml.c_str());
  ASSERT_NE(root, nullptr);
  // The directory is the base for relative pass files, which is why the messages below carry full
  // paths.
  const std::vector<std::string> problems = qvrt::dataSourceProblems(root, dir.path());
  root->Release();
  const bool pg = qvrt::postgresDriverBuilt();
  // Problems come in document order, so this list must follow the order of the elements above.
  std::vector<std::string> expected = {"data source inline: password= is not accepted",
                                       "data source odd: driver=\"oracle\": unknown driver",
                                       "data source ok: the name is given twice",
                                       "data source (no name=): needs both name= and driver="};
  if (pg) {
    expected.push_back("data source pgpass: driver=\"postgresql\": conninfo holds a password");
    expected.push_back("data source loose: the passfile " + loose + " may be read by others");
    expected.push_back("data source gone: the passfile " + dir.file("gone.pass") +
                       " does not exist");
  }
  // With the PostgreSQL driver there are 4 + 3 = 7 problems. Without it all four postgresql
  // sources fail, `tight` too, giving 4 + 4 = 8. It has to be an ASSERT, since the loop below
  // indexes `problems` by the length of `expected`.
  ASSERT_EQ(problems.size(), expected.size() + (pg ? 0 : 4));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Only the beginning is compared, so a message may go on with further detail. In a build
    // without PostgreSQL the last four are counted but their text is not looked at.
    EXPECT_EQ(problems[i].substr(0, expected[i].size()), expected[i]) << problems[i];
  }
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
  // Five elements go in and three come out: the nameless one and the one with a password are
  // dropped, so the indexes are 0 main, 1 pg and 2 absolute.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].path_or_conninfo, elsewhere.file("other.db"));
  EXPECT_EQ(read[0].name, "main");
  // A relative path is joined to the base directory passed to readDataSources, not to the working
  // directory.
  EXPECT_EQ(read[0].path_or_conninfo, dir.file("data.db"));
  EXPECT_EQ(read[0].pool, 3);
  EXPECT_EQ(read[0].wait_ms, 50);
  EXPECT_EQ(read[1].driver, "postgresql");
  EXPECT_EQ(read[1].passfile, "/some/.pgpass");
  EXPECT_EQ(read[1].fetch_rows, 500);
  // The refusal is logged, but the password's value must not be.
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
  // Shows that the relative path reached the driver resolved: the table was created in a file
  // inside the temporary directory.
  EXPECT_TRUE(std::filesystem::exists(dir.file("data.db")));
  // The cast gives the null a node pointer's type and so selects the overload that takes a
  // configuration element.
  EXPECT_EQ(qvrt::createQVDBService(static_cast<IConfigNode*>(nullptr), &log), nullptr);
}

// The mapping of declared types on its own, for the names the table above
// does not reach.
TEST(SqliteTypeMapping, DeclaredTypeNames) {
  // Type letter, width and scale expected for each declaration. The 64-bit integers become D with
  // width 19, the digits of 9223372036854775807. A character type of length 1, or CHARACTER with
  // no length, is C; length 3 is already S. Width 0 stands where no length was declared, and
  // numeric(40,35) keeps its width while its scale is cut to kMaxScale.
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
