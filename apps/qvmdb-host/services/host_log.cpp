/*
 * Turns each log call into one UTF-8 line, writes it to the descriptor and keeps it in a bounded
 * list. logError() decodes the values, lets count() read the refresh figures out of them, and then
 * writes and stores the line under m_mutex. recent() copies from that list under the same lock.
 * Taking lastSequence() before an operation and passing it to reasonsSince() afterwards gives the
 * last few entries logged in between, including those of other threads.
 */
#include "apps/qvmdb-host/services/host_log.h"
#include "host/component_ids.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t kKeptLines = 500;

std::string timeText() {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(now);
  const long millis = static_cast<long>(duration_cast<milliseconds>(now - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "0000-00-00T00:00:00.000";
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // In minutes east of UTC. The sign is taken off first so that hours and minutes both print as
  // positive numbers: -12600 seconds is -210 minutes, printed as "-03:30".
  long offset = local.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(text + n, sizeof text - n, ".%03ld%c%02ld:%02ld", millis, sign, offset / 60,
                offset % 60);
  return text;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write() may take only part of the text, so the loop goes on from where it stopped; a call
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool endsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

HostLog::HostLog(int fd, bool ownsFd, const TextCodec& codec, bool english)
    : m_fd(fd), m_ownsFd(ownsFd), m_codec(codec), m_english(english), m_tables(codec) {}

HostLog::~HostLog() {
  if (m_ownsFd && m_fd >= 0) ::close(m_fd);
}

void HostLog::count(const char* where, int32 number, const std::vector<std::string>& values) {
  // The refresh reports its start and its success as 14523 (with the table
  // inside the text) and its failures as 14517 (the table the second
  // value), always from the same location and on the refreshing thread.
  if (where == nullptr || std::strcmp(where, "CMDBImpl::updateLocalTable") != 0) return;
  const std::string first = values.empty() ? std::string() : values[0];
  static const std::string kOpen = "缓存表[";
  if (number == 14517) {
    ++m_refreshesFailed;
    m_tables.refreshEnded(values.size() > 1 ? values[1] : std::string(), false);
  } else if (number == 14523 && first.rfind(kOpen, 0) == 0) {
    // The table name is what stands between the two markers, cut by byte positions in the decoded
    // UTF-8 text. Without the second marker the name is "", but the totals below still move.
    const std::size_t close = first.find("]满足条件[", kOpen.size());
    const std::string table = close == std::string::npos
                                  ? std::string()
                                  : first.substr(kOpen.size(), close - kOpen.size());
    if (endsWith(first, "开始同步")) {
      ++m_refreshesStarted;
      m_tables.refreshStarted(table);
    }
    if (endsWith(first, "更新成功")) {
      ++m_refreshesSucceeded;
      m_tables.refreshEnded(table, true);
    }
  }
}

void HostLog::logError(const char* where, int32 number, const char* v1, const char* v2,
                       const char* v3, const char* v4) {
  try {
    std::string line = timeText() + " [" + std::to_string(number) + "] ";
    line += where != nullptr ? m_codec.fromData(where, std::strlen(where)) : "(null)";
    std::string english;
    std::vector<std::string> texts;
    const char* values[4] = {v1, v2, v3, v4};
    for (const char* value : values) {
      // Null values are left out altogether, so in count() values[1] is the second value that was
      // given, not necessarily v2.
      if (value == nullptr) continue;
      DecodedText decoded = m_codec.decode(value);
      line += " | " + decoded.text;
      texts.push_back(decoded.text);
      if (!decoded.english.empty()) english += (english.empty() ? "" : " | ") + decoded.english;
    }
    ++m_entries;
    count(where, number, texts);
    std::string text = line + "\n";
    if (m_english && !english.empty()) text += "  en: " + english + "\n";
    // Runs before m_mutex is taken, so a hook may call recent() or lastSequence() without locking
    // itself out.
    if (void (*hook)() = m_beforeEntry.load()) hook();
    std::lock_guard<std::mutex> lock(m_mutex);
    writeAll(m_fd, text);
    // Numbered under the same lock as the write, so sequence numbers follow the order of the lines
    // in the output.
    m_recent.push_back(Line{++m_sequence, number, line, english});
    if (m_recent.size() > kKeptLines) m_recent.pop_front();
  } catch (...) {
    // A log entry never fails its caller.
  }
}

std::vector<HostLog::Line> HostLog::recent(std::uint64_t after, std::size_t limit) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Line> lines;
  for (const Line& line : m_recent) {
    if (line.sequence > after) lines.push_back(line);
  }
  // Drops the oldest ones: with 12 entries and a limit of 8 the first 4 go. The size test keeps
  // the subtraction from reaching before the beginning.
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<long>(limit));
  return lines;
}

std::uint64_t HostLog::lastSequence() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sequence;
}

std::string HostLog::reasonsSince(std::uint64_t after) const {
  std::string reasons;
  // Only the last 8 entries are used, which keeps the text short after a call that logged a lot.
  for (const Line& line : recent(after, 8)) {
    // "TIME [NUMBER] ...": the time says nothing to the caller.
    const std::size_t number = line.text.find(" [");
    reasons += (reasons.empty() ? "" : "; ") +
               (number == std::string::npos ? line.text : line.text.substr(number + 1));
    if (!line.english.empty()) reasons += " (" + line.english + ")";
  }
  return reasons;
}
