// The plug-in's one way into the host's log service.
#ifndef QVMDB_COMMON_REPORT_H_
#define QVMDB_COMMON_REPORT_H_

#include "host/log_service.h"
#include "host/qv_base.h"

// Writes one entry through `log` (see ILogService::logError for the values);
// nothing happens when `log` is NULL, so a plug-in whose log service was not
// wired behaves the same, only silently. Callable from any thread.
void report(ILogService* log, const char* where, int32 number, const char* v1 = nullptr,
            const char* v2 = nullptr, const char* v3 = nullptr, const char* v4 = nullptr);

#endif  // QVMDB_COMMON_REPORT_H_
