// The interactive console: reads commands on standard input until "quit",
// the end of the input or a stop signal. On a terminal it offers line
// editing and history (GNU readline); from a pipe it reads plain lines.
// Runs on the main thread; a stop signal ends it between commands.
#ifndef QVMDB_APPS_QVMDB_HOST_COMMAND_CONSOLE_H_
#define QVMDB_APPS_QVMDB_HOST_COMMAND_CONSOLE_H_

#include <functional>
#include <string>

#include "apps/qvmdb-host/console_commands.h"

// `out` writes UTF-8 text to the person (never through the GBK converter);
// `outFd` is the descriptor behind it, for readline's own output.
// True when the console ended by "quit" or the end of input, false by a
// stop signal.
bool runConsole(CommandContext& context, int outFd,
                const std::function<void(const std::string&)>& out);

#endif  // QVMDB_APPS_QVMDB_HOST_COMMAND_CONSOLE_H_
