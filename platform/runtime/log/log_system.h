// What the log service needs from the system beyond standard C++: the local
// time with its offset from UTC (file_log_posix.cpp, file_log_win.cpp; the
// same files make GbkToUtf8's converter).
#ifndef QVMDB_PLATFORM_RUNTIME_LOG_LOG_SYSTEM_H_
#define QVMDB_PLATFORM_RUNTIME_LOG_LOG_SYSTEM_H_

#include <ctime>

namespace qvrt {

// The local time of `t` in `local` and its offset east of UTC in seconds;
// false when the system cannot say. Callable from any thread.
bool localTime(std::time_t t, std::tm& local, long& offsetSeconds);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_LOG_LOG_SYSTEM_H_
