// Readers, writers and refreshes on the same tables at once. Checks
// invariants only: afterwards every local table equals the back-end's rows,
// and no reader ever saw a key twice.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

// With so few keys the eighteen threads keep meeting on the same rows.
constexpr int kKeys = 40;
constexpr int kReaders = 16;
constexpr auto kRunTime = std::chrono::milliseconds(1500);

const char* kTables =
    "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,v</select>"
    "<from>w_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>"
    "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,v</select>"
    "<from>p_src</from></statement><indexs><index name=\"id\" type=\"1\"/></indexs></t>";

TEST(NodeStress, ReadersWritersAndRefreshesKeepTheCopiesExact) {
  NodeFixture node;
  std::vector<std::string> setup = {"CREATE TABLE w_src (id INTEGER, v INTEGER)",
                                    "CREATE TABLE p_src (id INTEGER, v INTEGER)"};
  for (int key = 0; key < kKeys; ++key) {
    setup.push_back("INSERT INTO w_src VALUES (" + std::to_string(key) + ", 0)");
    setup.push_back("INSERT INTO p_src VALUES (" + std::to_string(key) + ", 0)");
  }
  node.backend(setup);
  ASSERT_EQ(node.start(kTables), 0);
  CMDBImpl* cache = node.impl;

  std::atomic<bool> stop{false};
  std::atomic<int> duplicates{0};
  std::atomic<long> reads{0};
  std::atomic<long> writes{0};

  auto reader = [&](int seed) {
    int32 session = cache->getUpdateSession();
    // Inside a lambda a failed ASSERT leaves only this thread's function; the other threads run
    // on.
    ASSERT_GE(session, 0);
    unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
    while (!stop.load()) {
      state = state * 1103515245u + 12345u;
      // The low bits of this generator repeat after a few steps, so the key is taken from the
      // higher ones. The low two bits step through 0, 1, 2, 3 in turn, so each reader tries both
      // tables with both calls in every four rounds.
      int key = static_cast<int>((state >> 8) % kKeys);
      std::string where = "id=" + std::to_string(key);
      const char* table = (state & 1) != 0 ? "W" : "P";
      IR4ResultSet* set = (state & 2) != 0 ? cache->QueryByKey(session, table, "*", where.c_str())
                                           : cache->Query(session, table, "*", where.c_str());
      // A null set is neither counted nor treated as an error; the loop goes back to the stop
      // check.
      if (set == nullptr) continue;
      std::set<int> seen;
      for (; set->isEndOfSet() == 0; set->nextRow()) {
        // insert reports false in second when the id was already in this answer, which would mean
        // that the reader saw a key's rows doubled.
        if (!seen.insert(set->getIntByName("id")).second) ++duplicates;
      }
      set->Release();
      ++reads;
    }
    cache->closeUpdateSession(session);
  };
  auto writer = [&](int seed) {
    unsigned state = static_cast<unsigned>(seed) + 7;
    while (!stop.load()) {
      state = state * 1103515245u + 12345u;
      int key = static_cast<int>((state >> 8) % kKeys);
      std::string where = "id=" + std::to_string(key);
      // True in one round of four, and the third bit then alternates, so refreshes go to P and W
      // in turn. The other three rounds are updates.
      if ((state & 3) == 0) {
        cache->RefreshLocal((state & 4) != 0 ? "W" : "P", where.c_str());
      } else {
        // The result is ignored on purpose of the final check: a failed refresh is found there
        // through the table's status.
        cache->Update((state & 4) != 0 ? "W" : "P", "v=v+1", where.c_str());
      }
      ++writes;
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader, i);
  for (int i = 0; i < 2; ++i) threads.emplace_back(writer, i);
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  // The threads use the session source, counters and stop flag by reference, so all must have
  // ended before the results are compared and the locals go away.
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(writes.load(), 0);

  // A write whose refresh failed leaves its table at status 1; a final
  // refresh of each table must bring both copies back to the back-end's rows.
  for (const char* table : {"W", "P"}) {
    if (node.status(table) != 0) {
      EXPECT_EQ(cache->RefreshLocal(table, nullptr), 0) << table;
    }
  }
  std::vector<std::string> local = node.localRows("W");
  std::vector<std::string> expected = node.backendRows("select id,v from w_src");
  // Neither side promises a row order, so both are sorted before they are compared.
  std::sort(local.begin(), local.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(local, expected);
  // The partial table holds only keys that were asked for, each once and as
  // the back-end has it now.
  std::vector<std::string> partial = node.localRows("P");
  std::set<std::string> keys;
  // The key is the text before the first bar: "12|5" gives "12". Fewer distinct keys than rows
  // means that some key is held twice.
  for (const std::string& row : partial) keys.insert(row.substr(0, row.find('|')));
  EXPECT_EQ(keys.size(), partial.size()) << "a key's rows were inserted twice";
  std::vector<std::string> backEnd = node.backendRows("select id,v from p_src");
  // Checks one direction only, since keys that no thread asked for may be absent from the partial
  // copy.
  for (const std::string& row : partial) {
    EXPECT_NE(std::find(backEnd.begin(), backEnd.end(), row), backEnd.end()) << row;
  }
}

}  // namespace
