// The start-up load of a whole table read in parts by threads of its own
// while a writer changes the back-end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "host/component_ids.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "store/table_parts.h"
#include "tests/support/node_fixture.h"

namespace {

class PartedLoad : public ::testing::TestWithParam<Backend> {};

// A whole table big enough to be read in parts, while a writer moves rows
// from the first part to the last: the local copy holds each row once.
TEST_P(PartedLoad, AWholeTableReadWhileRowsMoveHoldsEachRowOnce) {
  NodeFixture node(GetParam());
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  const bool sqlite = GetParam() == Backend::kSqlite;
  // Past what either back-end reads in one part: 65536 rowids, 1024 blocks.
  const int rows = sqlite ? 70000 : 40000;
  node.backend({"CREATE TABLE big_src (id INTEGER PRIMARY KEY, tag INTEGER, pad VARCHAR(300))",
                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                    std::to_string(rows) + ") INSERT INTO big_src SELECT n, n, " +
                    (sqlite ? "'p'" : "repeat('x', 200)") + " FROM c"});
  // The service itself: the recorder's connections offer no parts.
  node.wrapService = [&node](const char* id, IKnown* service) -> IKnown* {
    return std::strcmp(id, qvid::kQVDB) == 0 ? node.qvdb : service;
  };
  IQVDBConnection* writing = node.qvdb->getConnection("main");
  ASSERT_NE(writing, nullptr) << node.log.all();
  std::atomic<bool> done{false};
  std::atomic<int> moved{0};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      const std::string move =
          sqlite ? "UPDATE big_src SET id = (SELECT max(id) FROM big_src) + 1 WHERE id = "
                   "(SELECT min(id) FROM big_src)"
                 : "UPDATE big_src SET pad = pad || 'y' WHERE id = " + std::to_string(1 + i % rows);
      if (writing->executeUpdate(move.c_str()) == 0) ++moved;
      if (sqlite) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (moved < 10) std::this_thread::yield();
  const int32 started = node.start(
      "<t name=\"BIG\" logic_name=\"main\" type=\"1\"><statement><select>tag"
      "</select><from>big_src</from></statement></t>");
  done = true;
  writer.join();
  writing->closeConnection();
  ASSERT_EQ(started, 0) << node.log.all();
  // The connections the load's parts used are back in the pool.
  const int open = static_cast<qvrt::QVDBService*>(node.qvdb)->openConnections("main");
  std::printf("up to %d parts; %d connections open after the load; %d moves\n", loadParts(), open,
              moved.load());
  if (loadParts() >= 2) {
    EXPECT_GE(open, 3);
  }
  std::vector<int> tags;
  for (const std::string& row : node.localRows("BIG")) tags.push_back(std::stoi(row));
  std::sort(tags.begin(), tags.end());
  ASSERT_EQ(tags.size(), static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) ASSERT_EQ(tags[static_cast<std::size_t>(i)], i + 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, PartedLoad,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
