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
  // Where a bare library name was looked for before the system's search.
  std::vector<std::string> searched;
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
  // The settings that can never work, one text each naming the setting: a
  // data source's (qvrt::dataSourceProblems), a plug-in's config_file that
  // cannot be read or is malformed, and a cached table's type that is no
  // policy or logic_name that names no data source (in the plug-in's <args>,
  // or in the file its config_file names). Empty when none.
  std::vector<std::string> settingProblems() const;
  // The cached tables the plug-ins configure: name, data source, type and
  // the statement's parts, as the plug-in reads them.
  struct CachedTable {
    std::string name, logicName, type, select, from, where;
  };
  std::vector<CachedTable> cachedTables() const;

  std::string path;    // absolute
  std::string folder;  // absolute, without a final "/"
  IConfigNode* root = nullptr;
  IConfigNode* pub = nullptr;
  std::vector<PluginEntry> plugins;
  std::string logFile;       // resolved; "" for standard error
  std::string dataEncoding;  // of the back-end's data; "UTF-8" unless configured
  std::string httpAddress;   // <http address=...>; "" when not configured
  std::string tokenFile;     // <http token_file=...>, resolved; "" when not configured
  std::string httpCertFile;  // <http cert_file=... key_file=...>, resolved; "" for none
  std::string httpKeyFile;
  bool httpInsecure = false;  // <http insecure="true">: plain HTTP beyond loopback

  // `relative` taken from the configuration's folder ("" stays "").
  std::string resolve(const std::string& relative) const;
};

// `path` made absolute against the current working folder.
std::string absolutePath(const std::string& path);

// Makes the folder that holds `file` when it is missing (its missing parents
// too, each with `mode`); `created` tells whether it did. False with a
// reason in `error` when the folder cannot be made or is no folder.
bool ensureFolderOf(const std::string& file, unsigned mode, bool& created, std::string& error);

#endif  // QVMDB_APPS_QVMDB_HOST_HOST_CONFIG_H_
