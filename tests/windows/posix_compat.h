// The few POSIX calls that the shared tests make and the Windows C runtime
// lacks, in their POSIX form. Forced into every test compiled for Windows, so
// that the tests themselves stay one source for both systems.
#ifndef QVMDB_TESTS_WINDOWS_POSIX_COMPAT_H_
#define QVMDB_TESTS_WINDOWS_POSIX_COMPAT_H_

#if defined(_WIN32)

#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

// Replaces the trailing XXXXXX of `pattern` and creates that directory;
// `pattern` or NULL, as POSIX says.
inline char* mkdtemp(char* pattern) {
  const size_t length = strlen(pattern);
  if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    memcpy(pattern + length - 6, "XXXXXX", 6);
    if (_mktemp_s(pattern, length + 1) != 0) return nullptr;
    if (_mkdir(pattern) == 0) return pattern;
  }
  return nullptr;
}

// The C runtime's own environment, which getenv and tzset read.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

#endif  // _WIN32

#endif  // QVMDB_TESTS_WINDOWS_POSIX_COMPAT_H_
