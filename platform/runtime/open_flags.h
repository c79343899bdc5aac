// The open() flags of the runtime's files in one spelling for both systems.
// Windows calls close-on-exec "no inherit", and its C runtime must be told
// not to translate line ends (the files are bytes, the same on both).
#ifndef QVMDB_PLATFORM_RUNTIME_OPEN_FLAGS_H_
#define QVMDB_PLATFORM_RUNTIME_OPEN_FLAGS_H_

#include <fcntl.h>

#if !defined(O_CLOEXEC) && defined(O_NOINHERIT)
#define O_CLOEXEC O_NOINHERIT
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

#endif  // QVMDB_PLATFORM_RUNTIME_OPEN_FLAGS_H_
