/*
 * Passes one entry, values unchanged, to the host's log service.
 */
#include "common/report.h"

void report(ILogService* log, const char* where, int32 number, const char* v1, const char* v2,
            const char* v3, const char* v4) {
  if (log != nullptr) log->logError(where, number, v1, v2, v3, v4);
}
