// The commands of the host's console (and of --exec): the management
// functions by name and the cache operations, each answered as text for a
// person: aligned tables of UTF-8 values, where the answer came from, how
// long it took, or one clear line for an error. `help` lists them.
#ifndef QVMDB_APPS_QVMDB_HOST_CONSOLE_COMMANDS_H_
#define QVMDB_APPS_QVMDB_HOST_CONSOLE_COMMANDS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "apps/qvmdb-host/http/node_figures.h"
#include "apps/qvmdb-host/services/counted_cache.h"
#include "apps/qvmdb-host/services/host_log.h"
#include "apps/qvmdb-host/services/management_client.h"
#include "apps/qvmdb-host/services/observed_backend.h"
#include "apps/qvmdb-host/text/text_codec.h"

struct CommandContext {
  ManagementClient* management = nullptr;
  CountedCache* cache = nullptr;
  ObservedBackEnd* backend = nullptr;  // may be NULL: no miss detection
  const HostLog* log = nullptr;        // may be NULL: failures without their reasons
  const TextCodec* codec = nullptr;
  const NodeFigures* figures = nullptr;  // may be NULL: `ranges` without the link
  bool english = false;
  std::size_t maxRows = 50;  // rows shown of a longer answer
};

struct CommandOutcome {
  bool ok = true;     // false: the command failed (its text says why)
  bool quit = false;  // "quit" or "exit"
  std::string text;   // what to show, ending in a newline (may be empty)
};

// Runs one command line. Blank lines and lines starting with "#" do nothing.
CommandOutcome runCommand(CommandContext& context, const std::string& line);

// Splits a text into commands at line ends and at ";" outside single
// quotes; a line starting with "#" is one comment, kept as it is.
std::vector<std::string> splitCommands(const std::string& text);

// The command list.
std::string helpText();

#endif  // QVMDB_APPS_QVMDB_HOST_CONSOLE_COMMANDS_H_
