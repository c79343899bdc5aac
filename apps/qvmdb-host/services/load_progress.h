// What the host shows while the cache plug-in loads its tables at start-up:
// one line per table (its back-end table, the rows copied so far, the time),
// refreshed in place on a terminal and written as plain lines otherwise.
// The host sees the load from its side only: each query the plug-in runs
// starts a table, the rows its set hands out are the rows copied, and giving
// the set back ends the table.
#ifndef QVMDB_APPS_QVMDB_HOST_LOAD_PROGRESS_H_
#define QVMDB_APPS_QVMDB_HOST_LOAD_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/qvmdb-host/services/management_client.h"
#include "apps/qvmdb-host/services/observed_backend.h"
#include "apps/qvmdb-host/text/text_codec.h"

class LoadProgress final : public QueryWatcher {
 public:
  struct Table {
    std::string sql;    // the statement as the plug-in sent it
    std::string label;  // its back-end table, for the progress line
    std::atomic<std::int64_t> rows{0};
    std::chrono::steady_clock::time_point started;
    double seconds = 0;
    bool done = false;
    bool whole = false;  // every row read, when done
  };

  // `say` writes one line (a newline is added); `sayRaw` writes bytes as
  // they are (for the terminal's in-place line).
  LoadProgress(std::function<void(const std::string&)> say,
               std::function<void(const std::string&)> sayRaw, bool terminal);
  ~LoadProgress() override;

  // Counts only statements that read one of these back-end tables (their
  // from clauses as configured): the plug-in's other statements during the
  // load, such as asking a table's key columns, are no table's load. Empty:
  // every statement counts.
  void onlyTables(std::vector<std::string> froms) { m_froms = std::move(froms); }
  void begin();
  // Ends the display; the tables stay readable.
  void finish();

  std::atomic<std::int64_t>* opened(const char* sql) override;
  void closed(std::atomic<std::int64_t>* rows, bool whole) override;

  // The tables met, in load order. Read after finish().
  const std::deque<std::unique_ptr<Table>>& tables() const { return m_tables; }
  // The table whose statement was `sql`, or NULL.
  const Table* find(const std::string& sql) const;

 private:
  void tick();
  std::string progressLine(const Table& table) const;

  std::function<void(const std::string&)> m_say;
  std::function<void(const std::string&)> m_sayRaw;
  bool m_terminal;
  std::vector<std::string> m_froms;
  mutable std::mutex m_mutex;  // guards the tables' list and the screen
  std::condition_variable m_wake;
  std::deque<std::unique_ptr<Table>> m_tables;
  Table* m_current = nullptr;
  bool m_stopping = false;
  std::thread m_ticker;
};

// "1,234,567"
std::string groupedNumber(std::int64_t value);
// "12 µs", "0.42 ms", "1.25 s"
std::string durationText(double seconds);

// The summary after the load, from the table list (GetTableList) and what
// the load showed: each table's status, rows, policy, source and load time,
// and how many tables failed.
std::string loadSummary(const ManagementReply& tableList, const LoadProgress& progress,
                        const TextCodec& codec, bool english);

#endif  // QVMDB_APPS_QVMDB_HOST_LOAD_PROGRESS_H_
