// Shared helpers for the engine tests: a fresh database per test, a table of
// people with known rows, and a way to run a select and see the ids it picks.
#ifndef QVMDB_TESTS_ENGINE_ENGINE_FIXTURE_H_
#define QVMDB_TESTS_ENGINE_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "host/mdb_cli.h"
#include "platform/mdb/mdb_debug.h"

namespace mdbtest {

inline std::string uniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + "_" + std::to_string(counter++) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

struct Person {
  int id;
  const char* name;
  double score;
  int age;
};

// Rows every expression test can reason about.
inline const std::vector<Person>& people() {
  static const std::vector<Person> rows = {
      {1, "alice", 9.5, 30}, {2, "Bob", 7.25, 25},
      {3, "carol", 8.0, 35}, {4, "dave", -1.5, 40},
      {5, "", 0.0, 0},       {6, "O'Neil", 100.0, -5},
      {7, "a%b_c", 3.5, 7},  {8, "\xD5\xC5\xC8\xFD", 2.0, 18},  // GBK for a Chinese name
  };
  return rows;
}

// A database with one session; `people` filled when asked.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbName_ = uniqueName("db");
    session_ = cli_create(dbName_.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
    ASSERT_GE(session_, 0);
  }
  void TearDown() override {
    if (session_ >= 0) {
      EXPECT_EQ(cli_close(session_), kMdbOk);
    }
  }

  void createPeople(int idFlags = kMdbHashIndex, int scoreFlags = 0, int nameFlags = 0) {
    FieldDescriptor f[] = {
        {kMdbInt32, idFlags, "id", nullptr, nullptr},
        {kMdbText, nameFlags, "name", nullptr, nullptr},
        {kMdbDouble, scoreFlags, "score", nullptr, nullptr},
        {kMdbInt32, 0, "age", nullptr, nullptr},
    };
    ASSERT_EQ(cli_create_table(session_, "people", 4, f), kMdbOk);
  }
  void fillPeople() {
    for (const Person& p : people()) insertPerson(p.id, p.name, p.score, p.age);
    ASSERT_EQ(cli_commit(session_), kMdbOk);
  }
  void insertPerson(int id, const char* name, double score, int age) {
    const int st = cli_statement(session_, "insert into people");
    ASSERT_GE(st, 0);
    char text[kMdbMaxText + 1];
    std::snprintf(text, sizeof text, "%s", name);
    ASSERT_EQ(cli_column(st, "id", kMdbInt32, nullptr, &id), kMdbOk);
    ASSERT_EQ(cli_column(st, "name", kMdbText, nullptr, text), kMdbOk);
    ASSERT_EQ(cli_column(st, "score", kMdbDouble, nullptr, &score), kMdbOk);
    ASSERT_EQ(cli_column(st, "age", kMdbInt32, nullptr, &age), kMdbOk);
    ASSERT_EQ(cli_insert(st, nullptr), kMdbOk);
    ASSERT_EQ(cli_free(st), kMdbOk);
  }

  // The ids a select returns, in order, and fetch's count or the code of
  // the call that failed.
  struct Result {
    int code = 0;  // fetch's result or the failing code
    std::vector<int> ids;
  };
  Result select(const std::string& sql, int session = -1) {
    Result r;
    const int st = cli_statement(session < 0 ? session_ : session, sql.c_str());
    if (st < 0) {
      r.code = st;
      return r;
    }
    int id = 0;
    EXPECT_EQ(cli_column(st, "id", kMdbInt32, nullptr, &id), kMdbOk);
    r.code = cli_fetch(st, 0);
    if (r.code >= 0) {
      while (cli_get_next(st) == kMdbOk) r.ids.push_back(id);
      EXPECT_EQ(static_cast<int>(r.ids.size()), r.code) << sql;
    }
    EXPECT_EQ(cli_free(st), kMdbOk);
    return r;
  }
  std::string plan(const std::string& sql) {
    const int st = cli_statement(session_, sql.c_str());
    if (st < 0) return "error " + std::to_string(st);
    char buf[128];
    EXPECT_EQ(mdb_debug_plan(st, buf, sizeof buf), kMdbOk);
    cli_free(st);
    return buf;
  }

  std::string dbName_;
  int session_ = -1;
};

}  // namespace mdbtest

#endif
