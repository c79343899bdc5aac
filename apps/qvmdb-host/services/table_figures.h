// The per-table figures of the node, as the host sees them: how long each
// load and refresh took (histograms in seconds), how many failed, when the
// last one succeeded, and how many queries were hits or misses.
//
// A hit is a query answered from the local copy without the back-end being
// asked on the way; a miss is one for which the back-end was asked: it
// answered the query itself (the table is not usable, or not cached for that
// kind of query), or it supplied a key a partial table did not hold yet,
// which was then kept locally. Queries that gave no answer are neither.
//
// Fed by the host's log (refreshes, as the plug-in reports them), by the
// start-up load's display and by the counted cache service. Thread-safe.
#ifndef QVMDB_APPS_QVMDB_HOST_TABLE_FIGURES_H_
#define QVMDB_APPS_QVMDB_HOST_TABLE_FIGURES_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "apps/qvmdb-host/services/load_progress.h"
#include "apps/qvmdb-host/services/management_client.h"
#include "apps/qvmdb-host/text/text_codec.h"

// Counts of durations by upper bound, as a Prometheus histogram shows them.
struct DurationHistogram {
  // From a key fetched in a millisecond to a whole table copied in minutes.
  static constexpr std::array<double, 13> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  10,    60};
  std::array<std::uint64_t, kBounds.size()> counts{};  // not cumulative
  std::uint64_t count = 0;
  double sum = 0;

  void observe(double seconds);
};

class TableFigures {
 public:
  struct Table {
    DurationHistogram loads;
    DurationHistogram refreshes;
    std::uint64_t loadFailures = 0;
    std::uint64_t refreshFailures = 0;
    double lastSuccess = 0;  // seconds since the epoch; 0: none yet
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };

  // `codec` (borrowed, outlives this object) converts the table names that
  // callers pass in the data encoding.
  explicit TableFigures(const TextCodec& codec) : m_codec(codec) {}

  // The start-up load: each table of the list (GetTableList) with the time
  // the load display measured for it; a table not usable afterwards failed.
  void startUpLoad(const ManagementReply& tableList, const LoadProgress& progress);
  // A refresh reported by the plug-in on the calling thread: its start, and
  // its end (`ok` or not). Names are UTF-8.
  void refreshStarted(const std::string& table);
  void refreshEnded(const std::string& table, bool ok);
  // A query of `table` (in the data encoding) was answered.
  void answered(const char* table, bool hit);

  // A copy of every table's figures, by UTF-8 name.
  std::map<std::string, Table> snapshot() const;

 private:
  const TextCodec& m_codec;
  // State below is protected by m_mutex.
  mutable std::mutex m_mutex;
  std::map<std::string, Table> m_tables;
  // Refreshes under way, by thread: a refresh reports its start and its end
  // on the thread that runs it.
  std::map<std::thread::id, std::pair<std::string, std::chrono::steady_clock::time_point>>
      m_running;
};

#endif  // QVMDB_APPS_QVMDB_HOST_TABLE_FIGURES_H_
