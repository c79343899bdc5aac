// PluginOptions: every attribute of the plug-in's "args" node, read once
// (CMdbConfig::readOptions) and handed to whatever needs one; nothing else
// reads "args" itself.
#ifndef QVMDB_CONFIG_PLUGIN_OPTIONS_H_
#define QVMDB_CONFIG_PLUGIN_OPTIONS_H_

#include <string>

#include "host/qv_base.h"

struct PluginOptions {
  // The local database's initial size and growth step, MiB ("size", 20, and
  // "extend", 4, when "args" is there; 4 each when it is not).
  int32 iSize = 4;
  int32 iExtend = 4;
  // The progress step start-up reports per table loaded ("timeout").
  int32 iProgressStep = 5000;
  // Seconds over which every whole table with a key is compared once with
  // the back-end ("verify_interval"); 0: never.
  int32 iVerifySeconds = 0;
  // Notices go through the message centre ("mc_sync" 1) instead of the
  // reliable transmit.
  bool bMessageCentre = false;
  // A node that lost its connection to the centre reloads every table once
  // it is back ("mc_reload_on_reconnect", on unless 0).
  bool bRepairOnReconnect = true;
  // A configuration file that replaces the plug-in's node ("config_file");
  // empty when none.
  std::string sConfigFile;
};

#endif  // QVMDB_CONFIG_PLUGIN_OPTIONS_H_
