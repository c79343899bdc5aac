// RefreshRetry: the plug-in's one thread that brings back to local answers
// every table whose load or refresh failed (the back-end was down, a copy
// broke off), so that no table stays on the back-end until a write or an
// operator happens to refresh it.
//
//   watching --a table needs a load or a full refresh--> retrying
//   retrying --every such table refreshed--> watching
//   retrying --one still fails--> waits twice as long (up to the longest) --> retrying
//
// Threads: Start, Stop and destruction on the plug-in's driving thread (the
// start and stop events, the main object's destruction); Run on its own.
// The counters are read by any thread.
#ifndef QVMDB_PLUGIN_REFRESH_RETRY_H_
#define QVMDB_PLUGIN_REFRESH_RETRY_H_

#include <atomic>
#include <functional>
#include <map>

#include "host/qv_base.h"
#include "host/z_os.h"

class CMDBImpl;
struct TableInfo;

// How long the thread waits. Tests shorten it.
struct RetrySchedule {
  // Between looks while no table fails, and before the second try of a
  // failed one: a table is back within about this long of the back-end's
  // return while the outage was short.
  long firstMs = 500;
  // The wait doubles at each try that fails, up to this: a back-end that
  // stays down is asked once per this period per failed table, not in a
  // tight loop, and a table is back within about this long of the
  // back-end's return however long the outage was. The tries run on this
  // thread alone, so a slow one delays only the next.
  long longestMs = 2000;
  // Waits `ms` before each look, on the thread; empty: waits on the
  // thread's signal, so that a stop ends the wait at once. Tests give one
  // that counts the waits instead of sitting them out.
  std::function<void(long ms)> pause;
};

class RefreshRetry final : public TULDA2::CThread {
 public:
  // `impl` outlives the thread (its destructor stops it first).
  RefreshRetry(CMDBImpl& impl, RetrySchedule schedule);
  ~RefreshRetry() override;

  // Refreshes tried, and tables brought back to local answers by them.
  // Any thread.
  int32 attempts() const { return m_iAttempts.load(); }
  int32 recovered() const { return m_iRecovered.load(); }

  // True when the table's local copy is not to be used until a refresh
  // of every row succeeds. Any thread.
  static bool needsRetry(const TableInfo& table);

 protected:
  int Run() override;

 private:
  // Tries every table that needs it once; true when one still fails.
  bool retryFailedTables();

  CMDBImpl& m_impl;
  const RetrySchedule m_schedule;
  std::atomic<int32> m_iAttempts{0};
  std::atomic<int32> m_iRecovered{0};
  // The tables of the retry series under way and the tries each took so
  // far: the start and the end of a series are each logged once. Run's
  // thread only.
  std::map<TableInfo*, int32> m_failing;
};

#endif  // QVMDB_PLUGIN_REFRESH_RETRY_H_
