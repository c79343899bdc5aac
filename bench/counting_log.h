// The log service a benchmark's node is wired with: it counts the entries
// and keeps none, so that a long run's progress entries cost no memory and
// the figures measure the cache, not a log. Benchmarks do not check what is
// logged; tests have their own recording log for that.
#ifndef QVMDB_BENCH_COUNTING_LOG_H_
#define QVMDB_BENCH_COUNTING_LOG_H_

#include <atomic>
#include <cstring>

#include "host/component_ids.h"
#include "host/log_service.h"

namespace bench {

// Owned by whoever creates it: AddRef and Release count nothing and never
// destroy it. Safe for many threads.
class CountingLog final : public ILogService {
 public:
  CountingLog() = default;
  ~CountingLog() = default;
  CountingLog(const CountingLog&) = delete;
  CountingLog& operator=(const CountingLog&) = delete;

  int32 QueryInterface(const char* id, void** out) override {
    const bool ours = id != nullptr && std::strcmp(id, qvid::kLog) == 0;
    if (out != nullptr) *out = ours ? static_cast<ILogService*>(this) : nullptr;
    return ours ? 1 : 0;
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }

  void logError(const char*, int32, const char*, const char*, const char*, const char*) override {
    entries_.fetch_add(1, std::memory_order_relaxed);
  }

  // The entries written so far.
  long entries() const { return entries_.load(std::memory_order_relaxed); }

 private:
  std::atomic<long> entries_{0};
};

}  // namespace bench

#endif  // QVMDB_BENCH_COUNTING_LOG_H_
