/*
 * Turns a signal or an internal request into one recorded value and a readable pipe. onSignal and
 * request each record their value first and then write a byte, which ends a poll on the read end.
 * Nothing here reads the pipe, so it stays readable for later waiters. install makes the pipe and
 * must come first.
 */
#include "apps/qvmdb-host/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace stop_signal {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};

void wake() {
  const char byte = 1;
  // Async-signal-safe; a full pipe already wakes its reader.
  ssize_t ignored = ::write(g_pipe[1], &byte, 1);
  (void)ignored;
}

void onSignal(int number) {
  int expected = 0;
  // Only the first request is recorded: a SIGTERM after a SIGINT leaves SIGINT in place.
  g_received.compare_exchange_strong(expected, number);
  wake();
}

}  // namespace

bool install() {
  if (::pipe(g_pipe) != 0) return false;
  // Non-blocking, so that a write to a full pipe cannot hang the signal handler.
  for (int fd : g_pipe) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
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
  sigaction(SIGPIPE, &ignore, nullptr);
  return true;
}

int wakeDescriptor() { return g_pipe[0]; }

int received() { return g_received.load(); }

void request() {
  int expected = 0;
  // -1 is no signal number, so received() tells an internal request from a signal.
  g_received.compare_exchange_strong(expected, -1);
  wake();
}

void wait(int timeoutMs) {
  if (g_received.load() != 0) return;
  struct pollfd entry {
    g_pipe[0], POLLIN, 0
  };
  // An interrupted poll starts again with the full timeout, unless a stop was recorded meanwhile.
  while (::poll(&entry, 1, timeoutMs) < 0 && errno == EINTR) {
    if (g_received.load() != 0) return;
  }
}

}  // namespace stop_signal
