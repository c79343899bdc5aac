// The host's log service ("com.marovek.tulda.log"), handed to every plug-in
// and to the runtime's services. One line per entry, in the runtime log's
// form (docs/configuration.md):
//   2025-03-04T05:06:07.089+08:00 [14509] CMdbConfig::getTableList() | t1 | 表名配置重复!
// written with one write() on a descriptor that is already open (standard
// error, or a file opened for appending), so that a log redirected together
// with standard output loses and overwrites nothing. Values are converted to
// UTF-8 each from its own encoding (text_codec.h); with English lines on,
// an entry with a known text is followed by a line "  en: ...".
//
// It also keeps the last entries for the web page and counts what the
// figures need. Thread-safe; counts references (created with one).
#ifndef QVMDB_APPS_QVMDB_HOST_HOST_LOG_H_
#define QVMDB_APPS_QVMDB_HOST_HOST_LOG_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "apps/qvmdb-host/services/counted_service.h"
#include "apps/qvmdb-host/services/table_figures.h"
#include "apps/qvmdb-host/text/text_codec.h"
#include "host/component_ids.h"
#include "host/log_service.h"

class HostLog final : public CountedService<HostLog, ILogService> {
 public:
  static constexpr const char* kId = qvid::kLog;

  struct Line {
    std::uint64_t sequence;  // 1 for the first entry
    int32 number;
    std::string text;     // the UTF-8 line without its newline
    std::string english;  // the English line, "" when none
  };

  // Writes to `fd`; closes it at the end when `ownsFd`.
  HostLog(int fd, bool ownsFd, const TextCodec& codec, bool english);

  void logError(const char* where, int32 number, const char* v1 = nullptr, const char* v2 = nullptr,
                const char* v3 = nullptr, const char* v4 = nullptr) override;

  // Entries after `after`, oldest first, at most the last `limit`.
  std::vector<Line> recent(std::uint64_t after, std::size_t limit) const;

  // Called before each entry is written (NULL for nothing): the console
  // shows the plug-in's own lines printed before the entry first.
  void beforeEntry(void (*hook)()) { m_beforeEntry.store(hook); }
  // The sequence number of the last entry so far (0 before the first).
  std::uint64_t lastSequence() const;
  // The entries after `after`, each without its time, joined by "; ": what
  // a failed call logged, for the person who made it. "" when none.
  std::string reasonsSince(std::uint64_t after) const;

  // Figures seen in the entries.
  std::uint64_t entries() const { return m_entries.load(); }
  std::uint64_t refreshesStarted() const { return m_refreshesStarted.load(); }
  std::uint64_t refreshesSucceeded() const { return m_refreshesSucceeded.load(); }
  std::uint64_t refreshesFailed() const { return m_refreshesFailed.load(); }
  // The per-table figures; the refreshes come from the entries.
  TableFigures& tables() { return m_tables; }
  const TableFigures& tables() const { return m_tables; }

 private:
  friend CountedService;
  ~HostLog();
  void count(const char* where, int32 number, const std::vector<std::string>& values);

  int m_fd;
  bool m_ownsFd;
  const TextCodec& m_codec;
  bool m_english;
  mutable std::mutex m_mutex;  // one line at a time; guards m_recent and m_sequence
  std::deque<Line> m_recent;
  std::uint64_t m_sequence = 0;
  std::atomic<void (*)()> m_beforeEntry{nullptr};
  std::atomic<std::uint64_t> m_entries{0};
  std::atomic<std::uint64_t> m_refreshesStarted{0};
  std::atomic<std::uint64_t> m_refreshesSucceeded{0};
  std::atomic<std::uint64_t> m_refreshesFailed{0};
  TableFigures m_tables;
};

#endif  // QVMDB_APPS_QVMDB_HOST_HOST_LOG_H_
