// A local result set holds the cache's lock for reading from construction to
// destruction: a refresh (a writer) gets the lock only once the set is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/z_os.h"
#include "plugin/mdb_result_set.h"
#include "store/mdb_tools.h"
#include "tests/support/fake_result_set.h"
#include "tests/support/store_engine_fixture.h"

namespace {

using qvtest::EngineTest;
using qvtest::FakeResultSet;
using qvtest::intCell;
using qvtest::TableRecord;

class ResultSetLockTest : public EngineTest {};

// A read hold for the result set to give back, as the cache hands it over.
void holdForTheSet(TULDA2::CReadWriteLock& lock) NO_THREAD_SAFETY_ANALYSIS { lock.ReadAcquire(); }

TEST_F(ResultSetLockTest, WriterWaitsUntilTheSetIsReleased) {
  FakeResultSet backEnd({{"id", 'I', 10, 0}}, {{intCell(1)}, {intCell(2)}});
  TableRecord table("T");
  CMdbTools tools(nullptr);
  int32 count = 0;
  table.info.pFields = tools.createDescriptorByResultSet(&backEnd, &table.info, &count);
  table.info.iFieldNum = count;
  ASSERT_EQ(tools.insertSetToMdb(session, &backEnd, &table.info, 0), 0);

  TULDA2::CReadWriteLock lock;
  char* sql = tools.getLocalSelectSql("T", nullptr);
  const int32 statement = tools.getStatement(session, sql);
  delete[] sql;
  ASSERT_GE(statement, 0);
  QvValue* slots = new QvValue[count]();
  holdForTheSet(lock);
  ASSERT_EQ(tools.bindColumn(statement, count, table.info.pFields, slots), 0);
  const int rows = cli_fetch(statement, 0);
  ASSERT_EQ(cli_get_next(statement), 0);
  CMdbResultSet* set = new CMdbResultSet(session, statement, rows, &table.info, slots, &lock);

  std::atomic<bool> writerStarted{false};
  std::atomic<bool> setReleased{false};
  std::atomic<bool> writerSawRelease{false};
  std::thread writer([&] {
    writerStarted = true;
    lock.WriteAcquire();
    writerSawRelease = setReleased.load();
    lock.WriteRelease();
  });
  while (!writerStarted) std::this_thread::yield();
  // Give the writer every chance to get in too early; the verdict below does
  // not depend on how long this takes.
  TULDA2::SleepX(50);

  EXPECT_EQ(set->getIntByIndex(0), 1);
  setReleased = true;
  set->Release();
  writer.join();
  EXPECT_TRUE(writerSawRelease);
}

}  // namespace
