#include "apps/qvmdb-host/plugins/plugin_loader.h"

#include <dlfcn.h>

PluginLibrary::~PluginLibrary() {
  if (m_handle != nullptr) dlclose(m_handle);
}

bool PluginLibrary::open(const std::string& path, const std::string& stem) {
  // The library stays mapped after dlclose: the engine keeps its session and
  // statement pools for the process's life, and unmapping them would only
  // turn them into unreachable memory.
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (m_handle == nullptr) {
    const char* reason = dlerror();
    m_error = reason != nullptr ? reason : "cannot load " + path;
    return false;
  }
  const std::string names[4] = {"Get" + stem + "Info", "Get" + stem + "Instance",
                                "Get" + stem + "DependSvr", stem + "Init"};
  info = reinterpret_cast<MdbInfoFn>(dlsym(m_handle, names[0].c_str()));
  instance = reinterpret_cast<MdbInstanceFn>(dlsym(m_handle, names[1].c_str()));
  depend = reinterpret_cast<MdbDependFn>(dlsym(m_handle, names[2].c_str()));
  init = reinterpret_cast<MdbInitFn>(dlsym(m_handle, names[3].c_str()));
  if (info == nullptr || instance == nullptr || depend == nullptr || init == nullptr) {
    m_error = path + " lacks one of the entry points " + names[0] + ", " + names[1] + ", " +
              names[2] + ", " + names[3] + " (entry-point stem \"" + stem + "\")";
    return false;
  }
  return true;
}
