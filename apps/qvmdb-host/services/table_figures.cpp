/*
 * Keeps load, refresh and lookup figures per table, in one map under one mutex, for snapshot to
 * copy out. startUpLoad joins the plug-in's table list with the host's own load display through
 * the SQL text. Refreshes are timed by a start and an end call on the same thread, and answered
 * adds up hits and misses. Names from the plug-in are decoded before they serve as keys, so that
 * one table does not get two entries.
 */
#include "apps/qvmdb-host/services/table_figures.h"

#include <cstring>

namespace {

double epochSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

int columnOf(const ManagementReply& reply, const char* name) {
  for (std::size_t i = 0; i < reply.columns.size(); ++i) {
    if (reply.columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool isAscii(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed and would pass
    // as ASCII.
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void DurationHistogram::observe(double seconds) {
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    // Only the first bound that fits is raised, so the buckets are not cumulative. With bounds of
    // 0.1 and 1, a time of 0.5 raises counts[1] alone, and 3 raises no bucket, only the count and
    // the sum.
    if (seconds <= kBounds[i]) {
      ++counts[i];
      break;
    }
  }
  ++count;
  sum += seconds;
}

void TableFigures::startUpLoad(const ManagementReply& tableList, const LoadProgress& progress) {
  const int name = columnOf(tableList, "table_name");
  const int status = columnOf(tableList, "table_status");
  const int sql = columnOf(tableList, "sql");
  // All three columns are needed; without one of them no figure changes.
  if (name < 0 || status < 0 || sql < 0) return;
  // The display's clock is the steady one: each table's end is placed on
  // the wall clock from how long ago it was.
  const auto steadyNow = std::chrono::steady_clock::now();
  const auto wallNow = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& row : tableList.rows) {
    Table& table = m_tables[m_codec.fromData(row[static_cast<std::size_t>(name)])];
    const LoadProgress::Table* load = progress.find(row[static_cast<std::size_t>(sql)]);
    // The time is recorded for failed loads as well; a table whose statement the display did not
    // meet has none.
    if (load != nullptr) table.loads.observe(load->seconds);
    if (row[static_cast<std::size_t>(status)] != "0") {
      ++table.loadFailures;
    } else if (load != nullptr) {
      // A load started at 100 on the steady clock that took 20 seconds ended at 120; if it is now
      // 130, the success is placed 10 seconds before the present wall time.
      const auto ended = load->started + std::chrono::duration<double>(load->seconds);
      table.lastSuccess =
          epochSeconds(wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     steadyNow - ended));
    } else {
      // No end time is known for this table, so the time of this call stands in.
      table.lastSuccess = epochSeconds(wallNow);
    }
  }
}

void TableFigures::refreshStarted(const std::string& table) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The thread is the key, so a second start on the same thread replaces the first, and refreshes
  // on different threads do not disturb each other.
  m_running[std::this_thread::get_id()] = {table, std::chrono::steady_clock::now()};
}

void TableFigures::refreshEnded(const std::string& table, bool ok) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  Table& figures = m_tables[table];
  auto running = m_running.find(std::this_thread::get_id());
  if (running != m_running.end()) {
    // A start noted for another table gives no duration, but its entry is still removed so that it
    // cannot be matched later. The outcome below is counted with or without a start.
    if (running->second.first == table) {
      figures.refreshes.observe(
          std::chrono::duration<double>(now - running->second.second).count());
    }
    m_running.erase(running);
  }
  if (ok) {
    figures.lastSuccess = epochSeconds(std::chrono::system_clock::now());
  } else {
    ++figures.refreshFailures;
  }
}

void TableFigures::answered(const char* table, bool hit) {
  if (table == nullptr) return;
  // Table names are nearly always ASCII, the same in every encoding.
  const std::string name =
      isAscii(table) ? std::string(table) : m_codec.fromData(table, std::strlen(table));
  std::lock_guard<std::mutex> lock(m_mutex);
  Table& figures = m_tables[name];
  ++(hit ? figures.hits : figures.misses);
}

std::map<std::string, TableFigures::Table> TableFigures::snapshot() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Copied while the lock is held, so the caller can read the figures at leisure as updates go on.
  return m_tables;
}
