// The host runtime's log service: one line per entry, appended to a file or
// written to standard error.
//
// Line form (local time, ISO-8601 with milliseconds and UTC offset):
//   2025-03-04T05:06:07.089+08:00 [14509] CMdbConfig::getTableList() | t1 | 表名配置重复!
// that is the time, the number in brackets, the location and then every
// non-NULL value, separated by " | ". A NULL location reads "(null)".
// Values arrive in GBK (code page 936) and are written in UTF-8; a byte that
// is not part of a valid GBK character, and every control character (so
// that an entry stays on one line), is written as \xNN.
#ifndef QVMDB_PLATFORM_RUNTIME_LOG_FILE_LOG_H_
#define QVMDB_PLATFORM_RUNTIME_LOG_FILE_LOG_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "host/annotated_mutex.h"
#include "host/component_ids.h"
#include "host/log_service.h"

namespace qvrt {

// Converts GBK text to UTF-8 as the log writes it. Not thread-safe: one
// converter per thread, or under a lock.
class GbkToUtf8 {
 public:
  GbkToUtf8();
  ~GbkToUtf8();
  GbkToUtf8(const GbkToUtf8&) = delete;
  GbkToUtf8& operator=(const GbkToUtf8&) = delete;

  // Appends the converted `length` bytes of `text` to `out`.
  void append(std::string& out, const char* text, std::size_t length);

 private:
  // Appends the UTF-8 form of the two-byte GBK character at `pair`; false
  // (nothing appended) when it is none. Made by the system's converter
  // (file_log_posix.cpp, file_log_win.cpp).
  bool appendPair(std::string& out, const char* pair);

  // The system's converter (iconv_t; on Windows only a mark that code page
  // 936 is installed); NULL when it has no GBK one.
  void* m_cd;
};

// Convenience for a whole NUL-terminated text (NULL gives "").
std::string gbkToUtf8(const char* text);

class LogService final : public ILogService {
 public:
  static constexpr const char* kId = qvid::kLog;

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override;
  // The last Release closes the file and destroys the service.
  int32 Release() override;
  void logError(const char* where, int32 number, const char* v1 = nullptr, const char* v2 = nullptr,
                const char* v3 = nullptr, const char* v4 = nullptr) override;

  // The line (with its final newline) that an entry made at `when` gets.
  std::string formatLine(std::chrono::system_clock::time_point when, const char* where,
                         int32 number, const char* const values[4]);

 private:
  std::string formatLocked(std::chrono::system_clock::time_point when, const char* where,
                           int32 number, const char* const values[4]) REQUIRES(m_mutex);

  friend LogService* createFileLog(const char* path);
  friend LogService* createStderrLog();
  LogService(int fd, bool ownsFd) : m_fd(fd), m_bOwnsFd(ownsFd) {}
  ~LogService();

  std::atomic<int32> m_iRefs{1};
  qv::Mutex m_mutex;  // one whole line at a time; also guards m_decoder
  int m_fd;
  bool m_bOwnsFd;
  GbkToUtf8 m_decoder GUARDED_BY(m_mutex);
};

// A log appending to `path` (created when missing), one reference for the
// caller; NULL when the file cannot be opened or memory is short.
LogService* createFileLog(const char* path);
// A log writing to standard error, one reference for the caller.
LogService* createStderrLog();

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_LOG_FILE_LOG_H_
