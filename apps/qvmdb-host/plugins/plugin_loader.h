// Loads a plug-in library the way the host framework does: by its four
// exported entry points, found by name from the plug-in's entry-point stem
// ("MDB": GetMDBInfo, GetMDBInstance, GetMDBDependSvr, MDBInit).
#ifndef QVMDB_APPS_QVMDB_HOST_PLUGIN_LOADER_H_
#define QVMDB_APPS_QVMDB_HOST_PLUGIN_LOADER_H_

#include <string>

#include "host/plugin_api.h"

class PluginLibrary {
 public:
  PluginLibrary() = default;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  // Unloads the library; every object it made must be released before.
  ~PluginLibrary();

  // Opens the library and finds the four entry points of `stem`. False with
  // a reason in error() when the library or one of them is missing.
  bool open(const std::string& path, const std::string& stem = "MDB");
  const std::string& error() const { return m_error; }

  MdbInfoFn info = nullptr;
  MdbInstanceFn instance = nullptr;
  MdbDependFn depend = nullptr;
  MdbInitFn init = nullptr;

 private:
  void* m_handle = nullptr;
  std::string m_error;
};

#endif  // QVMDB_APPS_QVMDB_HOST_PLUGIN_LOADER_H_
