/*
 * Feeds typed or piped lines to runCommand() and writes each answer through the caller's writer.
 * runConsole() fills the global state, then picks the readline loop or the plain read loop by
 * whether standard input is a terminal. Both loops block in waitForInput(), split lines with
 * splitCommands() and end once runLine() sets the done flag.
 */
#include "apps/qvmdb-host/command_console.h"

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "apps/qvmdb-host/stop_signal.h"

namespace {

struct ConsoleState {
  CommandContext* context = nullptr;
  const std::function<void(const std::string&)>* out = nullptr;
  bool done = false;
};

// Global because readline's line callback takes nothing but the line; the pointers are valid only
// while runConsole() runs.
ConsoleState g_state;

void runLine(const std::string& line) {
  CommandOutcome outcome = runCommand(*g_state.context, line);
  if (!outcome.text.empty()) (*g_state.out)(outcome.text);
  if (outcome.quit) g_state.done = true;
}

// Tells terminalConsole() whether onReadlineLine() has already removed the handler, so that it is
// removed once.
bool g_handlerInstalled = false;

void onReadlineLine(char* line) {
  if (line == nullptr) {  // end of input
    g_state.done = true;
  } else {
    if (line[0] != '\0') add_history(line);
    // Readline hands over a malloc'ed line, so it is copied and freed before any command runs.
    std::string text = line;
    std::free(line);
    for (const std::string& command : splitCommands(text)) {
      runLine(command);
      if (g_state.done) break;
    }
  }
  // Removed here, readline shows no prompt after the last command.
  if (g_state.done && g_handlerInstalled) {
    rl_callback_handler_remove();
    g_handlerInstalled = false;
  }
}

// Waits for input or a stop; true when input is there.
bool waitForInput() {
  struct pollfd entries[2] = {{0, POLLIN, 0}, {stop_signal::wakeDescriptor(), POLLIN, 0}};
  for (;;) {
    if (stop_signal::received() != 0) return false;
    int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // Looked at before the input entry, so a stop wins when both are ready.
    if (entries[1].revents != 0) return false;
    if (entries[0].revents != 0) return true;
  }
}

bool terminalConsole(int outFd) {
  // The duplicate lets fclose() below close the stream without closing the caller's descriptor.
  FILE* output = ::fdopen(::dup(outFd), "w");
  if (output == nullptr) return false;
  rl_instream = stdin;
  rl_outstream = output;
  // The host's own handlers take SIGINT and SIGTERM.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_callback_handler_install("qvmdb> ", onReadlineLine);
  g_handlerInstalled = true;
  while (!g_state.done) {
    if (!waitForInput()) break;
    rl_callback_read_char();
  }
  // Still installed means the loop was left by a stop; the newline moves the terminal off the
  // unfinished prompt.
  if (g_handlerInstalled) {
    rl_callback_handler_remove();
    g_handlerInstalled = false;
    std::fputc('\n', output);
  }
  std::fclose(output);
  return g_state.done;
}

bool pipedConsole() {
  std::string pending;
  char buffer[4096];
  while (!g_state.done) {
    if (!waitForInput()) return false;
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a newline is still run at the end of input.
      if (!pending.empty()) {
        for (const std::string& command : splitCommands(pending)) runLine(command);
      }
      return true;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // One read may hold several lines or part of one; the remainder stays in `pending` for the
    // next read.
    while (!g_state.done && (end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      for (const std::string& command : splitCommands(line)) {
        runLine(command);
        if (g_state.done) break;
      }
    }
  }
  return true;
}

}  // namespace

bool runConsole(CommandContext& context, int outFd,
                const std::function<void(const std::string&)>& out) {
  g_state.context = &context;
  g_state.out = &out;
  g_state.done = false;
  const bool ended = ::isatty(0) != 0 ? terminalConsole(outFd) : pipedConsole();
  // The context and the writer are the caller's and end with this call.
  g_state = ConsoleState();
  return ended;
}
