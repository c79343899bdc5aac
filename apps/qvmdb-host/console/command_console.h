// The interactive console: reads commands on standard input until "quit",
// the end of the input (Ctrl-D) or SIGTERM. Where both standard input and
// the output are a terminal it offers line editing and a history kept
// between sessions in ~/.qvmdb_history (GNU readline); otherwise it reads
// plain lines and writes each command before its answer, with no escape
// codes. While input comes from a terminal, Ctrl-C clears the line being
// typed instead of stopping the node. Runs on the main thread; a stop signal
// ends it between commands.
#ifndef QVMDB_APPS_QVMDB_HOST_COMMAND_CONSOLE_H_
#define QVMDB_APPS_QVMDB_HOST_COMMAND_CONSOLE_H_

#include <functional>
#include <string>

#include "apps/qvmdb-host/console/console_commands.h"

// `out` writes UTF-8 text to the person (never through the GBK converter);
// `outFd` is the descriptor behind it, for readline's own output.
// True when the console ended by "quit" or the end of input, false by a
// stop signal.
bool runConsole(CommandContext& context, int outFd,
                const std::function<void(const std::string&)>& out);

#endif  // QVMDB_APPS_QVMDB_HOST_COMMAND_CONSOLE_H_
