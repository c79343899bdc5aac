/*
 * Turns log entries into single lines of UTF-8 text and writes them to a file or to standard
 * error. logError takes the time, then formats and writes under one lock, because the GBK
 * converter is shared and lines from several threads must not mix. The location and the values go
 * through that converter, which escapes what it cannot convert; the time stamp rests on localTime
 * from the system half. An entry that cannot be formatted or written is lost without a report to
 * the caller.
 */
#include "platform/runtime/log/file_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/runtime/log/log_system.h"
#include "platform/runtime/open_flags.h"

namespace qvrt {

namespace {

void appendHex(std::string& out, unsigned char byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

void appendTime(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto sinceEpoch = when.time_since_epoch();
  const auto secs = duration_cast<seconds>(sinceEpoch);
  long millis = static_cast<long>(duration_cast<milliseconds>(sinceEpoch - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  // One millisecond before 1970 arrives as 0 seconds and -1 ms; this turns it into second -1 and
  // 999 ms.
  if (millis < 0) {  // times before 1970 round towards the earlier second
    millis += 1000;
    --t;
  }
  std::tm local{};
  long offsetSeconds = 0;
  if (!localTime(t, local, offsetSeconds)) {
    out += "0000-00-00T00:00:00.000";  // no local time to be had
    return;
  }
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  out.append(text, n);
  // In minutes, with the sign taken off before dividing: -12600 s is -210 minutes, written as
  // -03:30.
  long offset = offsetSeconds / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(text, sizeof text, ".%03ld%c%02ld:%02ld", millis, sign, offset / 60, offset % 60);
  out += text;
}

void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take only part of the line, so the loop goes on with the rest; a call interrupted by
  // a signal is repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// GbkToUtf8 (its constructor, destructor and appendPair are the system's)

void GbkToUtf8::append(std::string& out, const char* text, std::size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        appendHex(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // GBK characters are one lead byte 0x81..0xFE and one trail byte; the
    // pair is converted alone so that one bad byte costs only itself.
    if (m_cd != nullptr && c >= 0x81 && c <= 0xFE && i + 1 < length && appendPair(out, text + i)) {
      i += 2;
      continue;
    }
    // Only this byte is used up and the next is looked at afresh: 0x81 followed by a newline gives
    // \x81\x0A, so the newline is still escaped. Without a converter, all bytes from 0x80 up end
    // here.
    appendHex(out, c);
    ++i;
  }
}

std::string gbkToUtf8(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  GbkToUtf8 decoder;
  decoder.append(out, text, std::strlen(text));
  return out;
}

// LogService

LogService::~LogService() {
  // Standard error is not owned and stays open.
  if (m_bOwnsFd && m_fd >= 0) ::close(m_fd);
}

int32 LogService::QueryInterface(const char* id, void** out) {
  if (id != nullptr && std::strcmp(id, kId) == 0) {
    if (out != nullptr) *out = static_cast<ILogService*>(this);
    return 1;
  }
  if (out != nullptr) *out = nullptr;
  return 0;
}

int32 LogService::AddRef() { return m_iRefs.fetch_add(1, std::memory_order_relaxed) + 1; }

int32 LogService::Release() {
  // acq_rel makes what other threads did before their own Release visible to the one that deletes.
  const int32 left = m_iRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

std::string LogService::formatLine(std::chrono::system_clock::time_point when, const char* where,
                                   int32 number, const char* const values[4]) {
  qv::MutexLock lock(m_mutex);
  return formatLocked(when, where, number, values);
}

std::string LogService::formatLocked(std::chrono::system_clock::time_point when, const char* where,
                                     int32 number, const char* const values[4]) {
  std::string line;
  line.reserve(128);
  appendTime(line, when);
  line += " [";
  line += std::to_string(number);
  line += "] ";
  const char* location = where != nullptr ? where : "(null)";
  m_decoder.append(line, location, std::strlen(location));
  for (int i = 0; i < 4; ++i) {
    if (values[i] == nullptr) continue;
    line += " | ";
    m_decoder.append(line, values[i], std::strlen(values[i]));
  }
  line += '\n';
  return line;
}

void LogService::logError(const char* where, int32 number, const char* v1, const char* v2,
                          const char* v3, const char* v4) {
  try {
    const auto now = std::chrono::system_clock::now();
    const char* const values[4] = {v1, v2, v3, v4};
    qv::MutexLock lock(m_mutex);
    // Calls formatLocked, not formatLine, since m_mutex is already held. The time was taken before
    // the lock, so neighbouring lines can be slightly out of time order.
    writeAll(m_fd, formatLocked(now, where, number, values));
  } catch (...) {
    // A log that cannot format (memory short) loses the entry, never the caller.
  }
}

LogService* createFileLog(const char* path) {
  if (path == nullptr) return nullptr;
  // O_APPEND puts each write at the file's current end, so entries from earlier runs are kept.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_BINARY, 0644);
  if (fd < 0) return nullptr;
  LogService* log = new (std::nothrow) LogService(fd, true);
  // No service took over the descriptor, so it is closed here.
  if (log == nullptr) ::close(fd);
  return log;
}

LogService* createStderrLog() { return new (std::nothrow) LogService(STDERR_FILENO, false); }

}  // namespace qvrt
