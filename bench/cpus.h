// How many processors this process may run on: its CPU affinity, which a
// container, taskset or cgroup narrows, and not the machine's core count,
// which counts processors that its threads would only queue for.
#ifndef QVMDB_BENCH_CPUS_H_
#define QVMDB_BENCH_CPUS_H_

#include <sched.h>

#include <thread>

namespace bench {

// At least 1.
inline int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace bench

#endif  // QVMDB_BENCH_CPUS_H_
