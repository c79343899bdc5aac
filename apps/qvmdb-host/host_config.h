// The host's own reading of its configuration file: the plug-ins to load,
// the log, the HTTP side and the data sources' encoding and files. Every
// relative path in the file is taken from the file's own folder, whatever
// the working folder and however the file was named on the command line.
#ifndef QVMDB_APPS_QVMDB_HOST_HOST_CONFIG_H_
#define QVMDB_APPS_QVMDB_HOST_HOST_CONFIG_H_

#include <string>
#include <vector>

#include "host/config_node.h"

struct PluginEntry {
  std::string library;  // resolved path, or a bare name for the loader's search
  std::string stem;     // entry-point stem, "MDB" unless configured
  IConfigNode* node;    // the <plugin> element, handed over as "plugin"
};

class HostConfig {
 public:
  HostConfig() = default;
  HostConfig(const HostConfig&) = delete;
  HostConfig& operator=(const HostConfig&) = delete;
  ~HostConfig();

  // Reads `path`. False with a reason in `error` when the file cannot be
  // read or names no plug-in, or a data source's settings are unusable.
  bool load(const std::string& path, std::string& error);
  // Checks that every SQLite back-end file exists, unless its data source
  // says it may be created (create="true"). False with the path in `error`.
  bool checkBackEndFiles(std::string& error) const;

  std::string path;    // absolute
  std::string folder;  // absolute, without a final "/"
  IConfigNode* root = nullptr;
  IConfigNode* pub = nullptr;
  std::vector<PluginEntry> plugins;
  std::string logFile;       // resolved; "" for standard error
  std::string dataEncoding;  // of the back-end's data; "UTF-8" unless configured
  std::string httpAddress;   // <http address=...>; "" when not configured
  std::string tokenFile;     // <http token_file=...>, resolved; "" when not configured

  // `relative` taken from the configuration's folder ("" stays "").
  std::string resolve(const std::string& relative) const;
};

// `path` made absolute against the current working folder.
std::string absolutePath(const std::string& path);

#endif  // QVMDB_APPS_QVMDB_HOST_HOST_CONFIG_H_
