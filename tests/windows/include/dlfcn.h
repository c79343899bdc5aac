// dlopen and its companions in their POSIX form over LoadLibrary, for the
// tests that load the plug-in as a Linux host does. Only what those tests
// call: no flags are honoured (Windows binds every import at load).
#ifndef QVMDB_TESTS_WINDOWS_INCLUDE_DLFCN_H_
#define QVMDB_TESTS_WINDOWS_INCLUDE_DLFCN_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

#define RTLD_LAZY 1
#define RTLD_NOW 2
#define RTLD_LOCAL 0
#define RTLD_GLOBAL 0

namespace qvtest_dlfcn {
inline DWORD& lastError() {
  static thread_local DWORD error = 0;
  return error;
}
}  // namespace qvtest_dlfcn

inline void* dlopen(const char* path, int) {
  HMODULE module = LoadLibraryA(path);
  qvtest_dlfcn::lastError() = module == nullptr ? GetLastError() : 0;
  return reinterpret_cast<void*>(module);
}

inline void* dlsym(void* handle, const char* name) {
  FARPROC found = GetProcAddress(static_cast<HMODULE>(handle), name);
  qvtest_dlfcn::lastError() = found == nullptr ? GetLastError() : 0;
  return reinterpret_cast<void*>(found);
}

inline int dlclose(void* handle) { return FreeLibrary(static_cast<HMODULE>(handle)) ? 0 : -1; }

// The last failure as "error N" (the system's number); NULL when there was
// none, and the failure is then forgotten, as POSIX says.
inline char* dlerror() {
  static thread_local char text[32];
  DWORD& error = qvtest_dlfcn::lastError();
  if (error == 0) return nullptr;
  std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
  error = 0;
  return text;
}

#endif  // QVMDB_TESTS_WINDOWS_INCLUDE_DLFCN_H_
