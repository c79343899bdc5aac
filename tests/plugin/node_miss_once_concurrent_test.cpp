// Callers that miss the same key of a partial table at once cause one
// back-end read: the first reads and caches, the others wait for it and
// answer from its rows, whether it could cache them or not.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace {

constexpr int kCallers = 32;

struct MissCase {
  const char* name;
  // A local set of the table stays open meanwhile: the engine's hold is
  // busy, so the first caller cannot cache and the others answer from a
  // copy of its back-end rows.
  bool holdOpenSet;
};

class MissOnce : public ::testing::TestWithParam<MissCase> {};

TEST_P(MissOnce, SameKeyMissedByManyIsReadOnce) {
  NodeFixture node;
  node.backend({"CREATE TABLE acc (id INTEGER PRIMARY KEY, owner INTEGER, note VARCHAR(20))",
                "INSERT INTO acc VALUES (1, 10, 'one'), (42, 420, 'forty-two'), (43, 430, NULL)"});
  ASSERT_EQ(node.start("<t name=\"A\" logic_name=\"main\" type=\"0\"><statement>"
                       "<select>id,owner,note</select><from>acc</from></statement></t>"),
            0);
  const int32 mine = node.impl->getUpdateSession();
  IR4ResultSet* open = nullptr;
  if (GetParam().holdOpenSet) {
    NodeFixture::drain(node.impl->QueryByKey(mine, "A", "*", "id = 1"));
    open = node.impl->QueryByKey(mine, "A", "*", "id = 1");
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(static_cast<IResultSetEx*>(open)->isBackEndSet(), 0);
  }
  // The read of the key is slow, so that every caller misses before it ends.
  std::atomic<int> reads{0};
  node.recorder->onQuery = [&](const std::string& sql, IR4ResultSet* set) {
    if (sql.find("42") != std::string::npos) {
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    return set;
  };

  std::atomic<int> ready{0};
  std::atomic<int> right{0};
  std::atomic<int> local{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      const int32 session = node.impl->getUpdateSession();
      ++ready;
      while (ready.load() < kCallers) std::this_thread::yield();
      IR4ResultSet* set = node.impl->QueryByKey(session, "A", "*", "id = 42");
      if (set != nullptr && static_cast<IResultSetEx*>(set)->isBackEndSet() == 0) ++local;
      if (NodeFixture::drain(set, true) == qvtest::Rows{"42|420|forty-two"}) ++right;
      node.impl->closeUpdateSession(session);
    });
  }
  for (std::thread& caller : callers) caller.join();
  if (open != nullptr) open->Release();

  EXPECT_EQ(reads.load(), 1) << "one back-end read of the key";
  EXPECT_EQ(right.load(), kCallers) << "every caller answered with the key's row";
  if (GetParam().holdOpenSet) {
    EXPECT_EQ(local.load(), 0) << "nothing could be cached while the set was open";
  } else {
    EXPECT_EQ(local.load(), kCallers) << "every caller answered from the cached row";
    EXPECT_EQ(node.localRows("A"), qvtest::Rows{"42|420|forty-two"});
  }
  node.impl->closeUpdateSession(mine);
}

INSTANTIATE_TEST_SUITE_P(Cases, MissOnce,
                         ::testing::Values(MissCase{"Cached", false}, MissCase{"BusyHold", true}),
                         [](const ::testing::TestParamInfo<MissCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
