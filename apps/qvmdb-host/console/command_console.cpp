#include "apps/qvmdb-host/console/command_console.h"

#include <fcntl.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/qvmdb-host/services/stop_signal.h"

namespace {

struct ConsoleState {
  CommandContext* context = nullptr;
  const std::function<void(const std::string&)>* out = nullptr;
  bool done = false;
};

ConsoleState g_state;

// The history file: in the user's home, or the working folder without one.
std::string historyPath() {
  const char* home = std::getenv("HOME");
  const std::string folder = home != nullptr && home[0] != '\0' ? std::string(home) + "/" : "";
  return folder + ".qvmdb_history";
}

constexpr int kHistoryLines = 1000;

// Keeps the history between sessions. Each line is appended as it is
// accepted, so that a node stopped by a signal keeps its last commands too.
class HistoryFile {
 public:
  HistoryFile() : m_path(historyPath()) {
    stifle_history(kHistoryLines);
    // Owner-only: commands carry conditions and values.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_usable = fd >= 0;
    if (fd >= 0) ::close(fd);
    if (m_usable) read_history(m_path.c_str());
  }
  ~HistoryFile() {
    if (m_usable) history_truncate_file(m_path.c_str(), kHistoryLines);
    clear_history();
  }
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  void add(const char* line) {
    add_history(line);
    if (m_usable) append_history(1, m_path.c_str());
  }

 private:
  std::string m_path;
  bool m_usable = false;
};

HistoryFile* g_history = nullptr;

void runLine(const std::string& line) {
  CommandOutcome outcome = runCommand(*g_state.context, line);
  if (!outcome.text.empty()) (*g_state.out)(outcome.text);
  if (outcome.quit) g_state.done = true;
}

bool g_handlerInstalled = false;

void onReadlineLine(char* line) {
  if (line == nullptr) {  // end of input
    g_state.done = true;
  } else {
    if (line[0] != '\0' && g_history != nullptr) g_history->add(line);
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

enum class Wake { kInput, kInterrupt, kStop };

// Waits for input, a Ctrl-C or a stop.
Wake waitForInput() {
  struct pollfd entries[3] = {{0, POLLIN, 0},
                              {stop_signal::wakeDescriptor(), POLLIN, 0},
                              {stop_signal::interruptDescriptor(), POLLIN, 0}};
  for (;;) {
    if (stop_signal::received() != 0) return Wake::kStop;
    int ready = ::poll(entries, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wake::kStop;
    if (entries[1].revents != 0) return Wake::kStop;
    if (entries[2].revents != 0 && stop_signal::takeInterrupt()) return Wake::kInterrupt;
    if (entries[0].revents != 0) return Wake::kInput;
  }
}

bool terminalConsole(int outFd) {
  FILE* output = ::fdopen(::dup(outFd), "w");
  if (output == nullptr) return false;
  rl_instream = stdin;
  rl_outstream = output;
  // The host's own handlers take SIGINT and SIGTERM.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  HistoryFile history;
  g_history = &history;
  rl_callback_handler_install("qvmdb> ", onReadlineLine);
  g_handlerInstalled = true;
  while (!g_state.done) {
    const Wake wake = waitForInput();
    if (wake == Wake::kStop) break;
    if (wake == Wake::kInput) {
      rl_callback_read_char();
      continue;
    }
    // Ctrl-C: the line (and any search in it) is dropped, a fresh prompt shown.
    rl_callback_sigcleanup();
    rl_free_line_state();
    rl_replace_line("", 0);
    std::fputs("^C", output);
    rl_crlf();
    rl_on_new_line();
    rl_redisplay();
  }
  g_history = nullptr;
  if (g_handlerInstalled) {
    rl_callback_handler_remove();
    g_handlerInstalled = false;
    std::fputc('\n', output);
  }
  std::fclose(output);
  return g_state.done;
}

// Shows the command as the terminal would have, so that a log of a piped
// console reads like a session.
void runEchoed(const std::string& command) {
  (*g_state.out)(command[0] == '#' ? command + "\n" : "qvmdb> " + command + "\n");
  runLine(command);
}

bool pipedConsole() {
  std::string pending;
  char buffer[4096];
  while (!g_state.done) {
    const Wake wake = waitForInput();
    if (wake == Wake::kStop) return false;
    if (wake == Wake::kInterrupt) {
      // A terminal's driver has dropped the typed line already.
      pending.clear();
      continue;
    }
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending.empty()) {
        for (const std::string& command : splitCommands(pending)) runEchoed(command);
      }
      return true;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while (!g_state.done && (end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      for (const std::string& command : splitCommands(line)) {
        runEchoed(command);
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
  // Line editing only where both ends are a terminal: its escape codes
  // would otherwise end up in a file or a pipe.
  const bool keyboard = ::isatty(0) != 0;
  stop_signal::interruptsToConsole(keyboard);
  const bool ended = keyboard && ::isatty(outFd) != 0 ? terminalConsole(outFd) : pipedConsole();
  stop_signal::interruptsToConsole(false);
  // The context and the writer are the caller's and end with this call.
  g_state = ConsoleState();
  return ended;
}
