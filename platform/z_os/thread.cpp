// TULDA2::CThread over std::thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/z_os.h"

namespace TULDA2 {

struct CThread::Impl {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable finishedCv;  // Run has returned
  std::condition_variable signalCv;    // Signal for WaitSignal
  std::atomic<bool> terminated{false};
  std::atomic<bool> running{false};
  bool finished = true;    // guarded by mutex
  bool signalled = false;  // guarded by mutex
};

CThread::CThread() : m_lpImpl(new Impl) {}

CThread::~CThread() {
  // The derived part is gone by now; a derived class whose Run uses its own
  // members has stopped the thread in its destructor already.
  m_lpImpl->terminated = true;
  Signal();
  if (m_lpImpl->thread.joinable()) m_lpImpl->thread.join();
  delete m_lpImpl;
}

int CThread::Start() {
  std::unique_lock<std::mutex> lock(m_lpImpl->mutex);
  if (!m_lpImpl->finished) return -1;
  if (m_lpImpl->thread.joinable()) m_lpImpl->thread.join();
  m_lpImpl->terminated = false;
  m_lpImpl->signalled = false;
  m_lpImpl->finished = false;
  try {
    m_lpImpl->thread = std::thread([this] {
      m_lpImpl->running = true;
      try {
        Run();
      } catch (...) {
        // A thread body must not take the process down with it.
      }
      m_lpImpl->running = false;
      std::lock_guard<std::mutex> done(m_lpImpl->mutex);
      m_lpImpl->finished = true;
      m_lpImpl->finishedCv.notify_all();
    });
  } catch (...) {
    m_lpImpl->finished = true;
    return -1;
  }
  return 0;
}

int CThread::Stop(long milliseconds) {
  m_lpImpl->terminated = true;
  Signal();
  std::unique_lock<std::mutex> lock(m_lpImpl->mutex);
  if (milliseconds < 0) {
    m_lpImpl->finishedCv.wait(lock, [this] { return m_lpImpl->finished; });
  } else if (!m_lpImpl->finishedCv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                            [this] { return m_lpImpl->finished; })) {
    return -1;
  }
  if (m_lpImpl->thread.joinable()) {
    // The body has returned; joining only collects the thread.
    std::thread finishedThread = std::move(m_lpImpl->thread);
    lock.unlock();
    finishedThread.join();
  }
  return 0;
}

void CThread::Signal() {
  std::lock_guard<std::mutex> lock(m_lpImpl->mutex);
  m_lpImpl->signalled = true;
  m_lpImpl->signalCv.notify_all();
}

bool CThread::IsTerminated() const { return m_lpImpl->terminated.load(); }

bool CThread::IsRunning() const { return m_lpImpl->running.load(); }

void CThread::WaitSignal(long milliseconds) {
  std::unique_lock<std::mutex> lock(m_lpImpl->mutex);
  auto woken = [this] { return m_lpImpl->signalled || m_lpImpl->terminated.load(); };
  if (milliseconds < 0) {
    m_lpImpl->signalCv.wait(lock, woken);
  } else {
    m_lpImpl->signalCv.wait_for(lock, std::chrono::milliseconds(milliseconds), woken);
  }
  m_lpImpl->signalled = false;
}

void SleepX(long milliseconds) {
  if (milliseconds <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace TULDA2
