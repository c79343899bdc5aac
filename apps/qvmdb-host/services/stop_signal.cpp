/*
 * Turns signals into readable descriptors by the self-pipe method: the handler stores a number or
 * writes a byte, and ordinary threads poll. One pipe carries stop requests and keeps its bytes, so
 * it stays readable for each waiter; the other carries console interrupts and is emptied by
 * takeInterrupt. install must come first, since it makes both pipes.
 */
#include "apps/qvmdb-host/services/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace stop_signal {

namespace {

int g_pipe[2] = {-1, -1};
int g_interruptPipe[2] = {-1, -1};
std::atomic<int> g_received{0};
std::atomic<bool> g_toConsole{false};

void wake(int fd) {
  const char byte = 1;
  // Async-signal-safe; a full pipe already wakes its reader.
  ssize_t ignored = ::write(fd, &byte, 1);
  (void)ignored;
}

void wake() { wake(g_pipe[1]); }

bool makePipe(int (&fds)[2]) {
  if (::pipe(fds) != 0) return false;
  // Non-blocking, so that a full pipe cannot hang the signal handler and the read loop in
  // takeInterrupt ends when the pipe is empty. Close-on-exec keeps the descriptors out of programs
  // the host starts.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return true;
}

void onSignal(int number) {
  if (number == SIGINT && g_toConsole.load()) {
    wake(g_interruptPipe[1]);
    return;
  }
  int expected = 0;
  // Only the first request is kept: SIGTERM followed by SIGINT still reads as SIGTERM. It is
  // stored before the wake, so a woken reader finds it.
  g_received.compare_exchange_strong(expected, number);
  wake();
}

}  // namespace

bool install() {
  if (!makePipe(g_pipe) || !makePipe(g_interruptPipe)) return false;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    return false;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
  sigaction(SIGPIPE, &ignore, nullptr);
  return true;
}

int wakeDescriptor() { return g_pipe[0]; }

int received() { return g_received.load(); }

void request() {
  int expected = 0;
  // -1 is no signal number, so received can tell a stop from inside the host from a signal.
  g_received.compare_exchange_strong(expected, -1);
  wake();
}

void wait(int timeoutMs) {
  if (g_received.load() != 0) return;
  struct pollfd entry {
    g_pipe[0], POLLIN, 0
  };
  // A signal arriving between the check above and this call is not lost, as its byte waits in the
  // pipe. SA_RESTART does not resume poll, hence the loop; each new round starts with the full
  // timeout again.
  while (::poll(&entry, 1, timeoutMs) < 0 && errno == EINTR) {
    if (g_received.load() != 0) return;
  }
}

void interruptsToConsole(bool on) { g_toConsole.store(on); }

int interruptDescriptor() { return g_interruptPipe[0]; }

bool takeInterrupt() {
  char bytes[64];
  bool taken = false;
  while (::read(g_interruptPipe[0], bytes, sizeof bytes) > 0) taken = true;
  return taken;
}

}  // namespace stop_signal
