// Back-end files and working folders of a benchmark process: one name per
// process under /tmp, removed at exit (nodes shared by a process's benchmarks
// live until then). Other runs of the same benchmark (from another build or
// worktree) may run at the same time and must not find a file half made.
#ifndef QVMDB_BENCH_SCRATCH_FILE_H_
#define QVMDB_BENCH_SCRATCH_FILE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

namespace detail {
inline std::deque<std::string>& scratchFiles() {
  static std::deque<std::string> files;
  return files;
}
inline std::deque<std::string>& scratchDirs() {
  static std::deque<std::string> dirs;
  return dirs;
}
inline void removeScratch() {
  for (const std::string& file : scratchFiles()) {
    std::remove(file.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) std::remove((file + suffix).c_str());
  }
  std::error_code ignored;
  for (const std::string& dir : scratchDirs()) std::filesystem::remove_all(dir, ignored);
}
// Registers the removal once, whichever kind of scratch comes first. Both
// lists are made before it, so that they are destroyed only after it ran.
inline void removeScratchAtExit() {
  static const bool registered = (scratchFiles(), scratchDirs(), std::atexit(removeScratch) == 0);
  (void)registered;
}
}  // namespace detail

// "/tmp/qvmdb-<stem>-<pid>.db"; the same text for the same stem. The text
// lives until exit.
inline const char* scratchFile(const char* stem) {
  const std::string name =
      "/tmp/qvmdb-" + std::string(stem) + "-" + std::to_string(::getpid()) + ".db";
  std::deque<std::string>& files = detail::scratchFiles();
  for (const std::string& file : files) {
    if (file == name) return file.c_str();
  }
  detail::removeScratchAtExit();
  files.push_back(name);
  return files.back().c_str();
}

// A new folder "/tmp/qvmdb-<stem>.XXXXXX" (made by mkdtemp), removed with
// everything in it at exit; empty when it could not be made.
inline std::string scratchDir(const char* stem) {
  std::string pattern = "/tmp/qvmdb-" + std::string(stem) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::string();
  detail::removeScratchAtExit();
  detail::scratchDirs().push_back(pattern);
  return pattern;
}

}  // namespace bench

#endif  // QVMDB_BENCH_SCRATCH_FILE_H_
