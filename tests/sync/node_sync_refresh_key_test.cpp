// Refreshes by key through a peer: two nodes over the in-process reliable
// transport and one back-end. Whatever a write on one node changed, and
// however the local engine reads its condition, the other node's copy ends
// as the back-end's, row for row, with no key held twice.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "tests/support/random_writes.h"
#include "tests/sync/sync_peers.h"

namespace {

using peers::Rows;
using peers::sorted;

const char* kSyncs = "<syncs><r as_group_name=\"app\" first=\"1\" last=\"2\"/></syncs>";

class PeerRefreshByKey : public ::testing::TestWithParam<Backend> {
 protected:
  // Starts both nodes over `tablesXml`, the back-end made already.
  void startBoth(const std::string& tablesXml) {
    for (int i = 0; i < 2; ++i) {
      nodes[i]->pubXml = peers::pubOf(i + 1);
      wiring.wire(*nodes[i]);
      ASSERT_EQ(nodes[i]->start(tablesXml, peers::argsOf(peers::Mode::kReliable), kSyncs), 0);
    }
    for (NodeFixture* node : nodes) node->impl->onEvent(1, nullptr);
  }
  bool settle() { return wiring.settle({&a, &b}, peers::Mode::kReliable); }

  // Fails the test unless both nodes hold the back-end's rows of `table`
  // exactly, each key once (the key is the first column).
  void expectBothAsBackEnd(const std::string& table, const std::string& when) {
    const Rows backEnd = sorted(a.backendRows("select * from " + table, true));
    for (NodeFixture* node : nodes) {
      const char* which = node == &a ? "writer" : "peer";
      const Rows local = sorted(node->localRows(table, nullptr, true));
      EXPECT_EQ(local, backEnd) << when << " on the " << which;
      std::map<std::string, int> keys;
      for (const std::string& row : local) ++keys[row.substr(0, row.find('|'))];
      for (const auto& key : keys) EXPECT_EQ(key.second, 1) << when << ": " << key.first;
    }
  }

  peers::Wiring wiring{peers::Wire::kInProcess};
  NodeFixture a{GetParam()};
  NodeFixture b{a};
  NodeFixture* nodes[2] = {&a, &b};
};

// A row that only the back-end's reading of the condition selects, and that
// the write moves out of it: the peer is told its key.
TEST_P(PeerRefreshByKey, ANoticeNamesTheKeysTheWriteChanged) {
  if (!a.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  a.backend({"CREATE TABLE client (id INTEGER PRIMARY KEY, name VARCHAR(20), n INTEGER)",
             "CREATE TABLE pair (code VARCHAR(8), name VARCHAR(20))",
             "CREATE TABLE note (txt VARCHAR(8), n INTEGER)",
             "INSERT INTO client VALUES (1, 'alice', 1)",
             "INSERT INTO client VALUES (2, 'Anna', 2)", "INSERT INTO client VALUES (3, 'bob', 3)",
             "INSERT INTO note VALUES ('ab', 1)"});
  ASSERT_NO_FATAL_FAILURE(
      startBoth(qvtest::RandomWrites::config() +
                "<t name=\"note\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
                "<from>note</from></statement></t>"));
  const bool sqlite = a.backendRows("select case when 'A' like 'a' then 1 else 0 end")[0] == "1";
  const struct {
    const char* table;
    const char* set;
    const char* where;
    std::string announced;  // the peer's refresh condition
  } cases[] = {
      {"client", "name='zed'", "name like 'a%'",
       sqlite ? "(name like 'a%'\n) or (id in (1, 2))" : "(name like 'a%'\n) or (id in (1))"},
      // Nothing selected before the write: the condition alone.
      {"client", "n=0", "name like 'q%'", "name like 'q%'"},
      {"client", "n=n+1", "id = 3", "(id = 3\n) or (id in (3))"},
      // Without a key: the condition alone.
      {"note", "n=2", "txt like 'a%'", "txt like 'a%'"},
  };
  for (const auto& c : cases) {
    b.log.clear();
    ASSERT_EQ(a.impl->Update(c.table, c.set, c.where), 0) << c.where;
    ASSERT_TRUE(settle());
    expectBothAsBackEnd(c.table, c.where);
    const std::vector<qvtest::RecordingLog::Entry> refreshes =
        b.log.at(qvloc::kImplUpdateLocalTable);
    ASSERT_FALSE(refreshes.empty()) << c.where;
    EXPECT_EQ(refreshes[0].values, (Rows{std::string("缓存表[") + c.table + "]满足条件[" +
                                         c.announced + "]的记录开始同步"}))
        << c.where;
  }
}

// More keys than one statement takes: a notice for each further chunk.
TEST_P(PeerRefreshByKey, ManyKeysAreAnnouncedInChunks) {
  if (!a.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  std::vector<std::string> statements = {
      "CREATE TABLE client (id INTEGER PRIMARY KEY, name VARCHAR(20), region VARCHAR(10), "
      "n INTEGER)",
      "CREATE TABLE pair (code VARCHAR(8), name VARCHAR(20), region VARCHAR(10), n INTEGER)"};
  for (int i = 1; i <= 1200; ++i) {
    statements.push_back("INSERT INTO client VALUES (" + std::to_string(i) + ", 'c', 'NE', 0)");
  }
  a.backend(statements);
  ASSERT_NO_FATAL_FAILURE(startBoth(qvtest::RandomWrites::config()));
  b.log.clear();
  ASSERT_EQ(a.impl->Update("client", "region='NW'", "region='NE'"), 0);
  ASSERT_TRUE(settle());
  expectBothAsBackEnd("client", "1200 keys");
  const std::vector<qvtest::RecordingLog::Entry> refreshes = b.log.at(qvloc::kImplUpdateLocalTable);
  ASSERT_EQ(refreshes.size(), 6u) << "three notices, each a start and a success";
  EXPECT_EQ(refreshes[0].values[0].find("缓存表[client]满足条件[(region='NE'\n) or (id in (1, "),
            0u);
  for (std::size_t chunk : {2u, 4u}) {
    EXPECT_EQ(refreshes[chunk].values[0].find("缓存表[client]满足条件[id in ("), 0u);
  }
  EXPECT_EQ(a.figures().lost, 0);
}

// Random writes through the first node, their conditions testing the
// columns they change, LIKE in mixed case, NULLs and comments: after each
// one both nodes hold the back-end's rows.
TEST_P(PeerRefreshByKey, RandomWritesKeepBothNodesEqualToTheBackEnd) {
  if (!a.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  qvtest::RandomWrites writes(2101);
  a.backend(writes.tables());
  ASSERT_NO_FATAL_FAILURE(startBoth(qvtest::RandomWrites::config()));
  for (int step = 0; step < 80; ++step) {
    const char* table = step % 2 == 0 ? "client" : "pair";
    std::string what;
    ASSERT_EQ(writes.write(a.impl, table, &what), 0) << what;
    // A copy that stays wrong fails the wait; one notice after another is
    // not waited for in full.
    peers::eventually([&] {
      return sorted(b.localRows(table, nullptr, true)) ==
             sorted(a.backendRows(std::string("select * from ") + table, true));
    });
    expectBothAsBackEnd(table, std::to_string(step) + ": " + what);
    if (HasFailure()) break;
  }
  ASSERT_TRUE(settle());
  expectBothAsBackEnd("client", "at the end");
  expectBothAsBackEnd("pair", "at the end");
  EXPECT_EQ(a.figures().lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, PeerRefreshByKey,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
