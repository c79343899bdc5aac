// The host's log service.
#ifndef QVMDB_HOST_LOG_SERVICE_H_
#define QVMDB_HOST_LOG_SERVICE_H_

#include "host/qv_base.h"

// "com.marovek.tulda.log".
//
// Every further value travels as a NUL-terminated text: callers format
// numbers (sessions, engine results) as decimal texts first. Unused trailing
// values are NULL; a value the caller wants shown as absent is passed as the
// text "(null)". Texts are in code page 936 (GBK); the service converts them
// for the person who reads the log.
// Thread safety: callable from any thread at any time; never throws.
class ILogService : public IKnown {
 public:
  // Slot 3. Writes one entry: `where` names class, operation and failing step,
  // `number` the error number. No result is used.
  virtual void logError(const char* where, int32 number, const char* v1 = nullptr,
                        const char* v2 = nullptr, const char* v3 = nullptr,
                        const char* v4 = nullptr) = 0;

 protected:
  ~ILogService() = default;
};

#endif  // QVMDB_HOST_LOG_SERVICE_H_
