// Back-end files of a benchmark process: one name per process under /tmp,
// removed at exit. Other runs of the same benchmark (from another build or
// worktree) may run at the same time and must not find a file half made.
#ifndef QVMDB_BENCH_SCRATCH_FILE_H_
#define QVMDB_BENCH_SCRATCH_FILE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace bench {

namespace detail {
inline std::deque<std::string>& scratchFiles() {
  static std::deque<std::string> files;
  return files;
}
inline void removeScratchFiles() {
  for (const std::string& file : scratchFiles()) {
    std::remove(file.c_str());
    std::remove((file + "-journal").c_str());
  }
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
  if (files.empty()) std::atexit(detail::removeScratchFiles);
  files.push_back(name);
  return files.back().c_str();
}

}  // namespace bench

#endif  // QVMDB_BENCH_SCRATCH_FILE_H_
