// Failures inside the engine's cold paths (parsing, DDL) travel as MdbError
// and are turned into the C result code at the cli border. Hot paths return
// codes directly and never throw.
#ifndef QVMDB_PLATFORM_MDB_UTIL_ERROR_H_
#define QVMDB_PLATFORM_MDB_UTIL_ERROR_H_

#include <exception>

namespace mdb {

class MdbError : public std::exception {
 public:
  MdbError(int code, const char* why) : code_(code), why_(why) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return why_; }

 private:
  int code_;
  const char* why_;  // always a string literal
};

[[noreturn]] inline void fail(int code, const char* why) { throw MdbError(code, why); }

}  // namespace mdb

#endif
