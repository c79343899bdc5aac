// Worker threads that each run one operation at a time when the test says
// so. A test drives an interleaving step by step: it starts an operation on
// an idle worker, then sees whether it returned or still waits. Lock tests
// use it to hold a lock against a model of what must wait and what must not.
#ifndef QVMDB_TESTS_SUPPORT_STEPPED_THREADS_H_
#define QVMDB_TESTS_SUPPORT_STEPPED_THREADS_H_

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class SteppedThreads {
 public:
  explicit SteppedThreads(int count) {
    for (int i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& worker : workers_) worker->thread = std::thread([w = worker.get()] { w->loop(); });
  }
  // Every worker must have returned from its operation, or been abandoned.
  ~SteppedThreads() {
    for (auto& worker : workers_) {
      if (worker == nullptr) continue;
      {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->quit = true;
      }
      worker->cv.notify_one();
      worker->thread.join();
    }
  }
  SteppedThreads(const SteppedThreads&) = delete;
  SteppedThreads& operator=(const SteppedThreads&) = delete;

  int size() const { return static_cast<int>(workers_.size()); }

  // After a failed test: workers that may wait for ever are left to the end
  // of the process (with whatever they wait on, which the caller must then
  // leave alive too).
  void abandon() {
    for (auto& worker : workers_) {
      worker->thread.detach();
      (void)worker.release();
    }
  }

  // Starts `op` on worker `index`, which must be idle (no operation, or its
  // last one collected by result()).
  void start(int index, std::function<int()> op) {
    Worker& w = *workers_[static_cast<std::size_t>(index)];
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      w.op = std::move(op);
      w.done.store(false);
      w.busy = true;
    }
    w.cv.notify_one();
  }
  // True once the started operation has returned.
  bool done(int index) const { return workers_[static_cast<std::size_t>(index)]->done.load(); }
  // Waits up to `limit` for the operation to return; true when it has.
  bool waitDone(int index, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(index)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Waits until no worker runs: each one sleeps, in its operation's wait or
  // for its next operation. An operation that must wait has then got as far
  // as its wait, and no worker holds a mutex (a holder would run, and
  // threads asleep on a mutex need one). False when that takes longer than
  // `limit`. Where threads cannot be looked at, a short sleep stands in.
  bool waitQuiet(std::chrono::milliseconds limit) const {
#if defined(__linux__)
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool quiet = true;
      for (const auto& worker : workers_) quiet = quiet && sleeping(worker->tid.load());
      if (quiet) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
#else
    (void)limit;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
#endif
  }

  // The returned operation's result; the worker is idle again.
  int result(int index) const { return workers_[static_cast<std::size_t>(index)]->result.load(); }

 private:
  struct Worker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::function<int()> op;  // guarded by mutex
    bool busy = false;        // guarded by mutex
    bool quit = false;        // guarded by mutex
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    std::atomic<long> tid{0};

    void loop() {
#if defined(__linux__)
      tid.store(static_cast<long>(::syscall(SYS_gettid)));
#endif
      for (;;) {
        std::function<int()> job;
        {
          std::unique_lock<std::mutex> lock(mutex);
          cv.wait(lock, [&] { return busy || quit; });
          if (busy) {
            job = std::move(op);
            busy = false;
          } else {
            return;
          }
        }
        result.store(job());
        done.store(true);
      }
    }
  };
#if defined(__linux__)
  static bool sleeping(long tid) {
    if (tid == 0) return false;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char text[512];
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // "tid (name) state ...": the name may hold blanks and parentheses.
    const std::string line(text);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  }
#endif

  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_STEPPED_THREADS_H_
