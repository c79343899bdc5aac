#include "apps/qvmdb-host/plugin_loader.h"

#include <dlfcn.h>

PluginLibrary::~PluginLibrary() {
  if (m_handle != nullptr) dlclose(m_handle);
}

bool PluginLibrary::open(const std::string& path) {
  // The library stays mapped after dlclose: the engine keeps its session and
  // statement pools for the process's life, and unmapping them would only
  // turn them into unreachable memory.
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (m_handle == nullptr) {
    const char* reason = dlerror();
    m_error = reason != nullptr ? reason : "cannot load " + path;
    return false;
  }
  info = reinterpret_cast<MdbInfoFn>(dlsym(m_handle, QV_ENTRY_INFO));
  instance = reinterpret_cast<MdbInstanceFn>(dlsym(m_handle, QV_ENTRY_INSTANCE));
  depend = reinterpret_cast<MdbDependFn>(dlsym(m_handle, QV_ENTRY_DEPEND));
  init = reinterpret_cast<MdbInitFn>(dlsym(m_handle, QV_ENTRY_INIT));
  if (info == nullptr || instance == nullptr || depend == nullptr || init == nullptr) {
    m_error = path + " lacks one of the entry points " QV_ENTRY_INFO ", " QV_ENTRY_INSTANCE
                     ", " QV_ENTRY_DEPEND ", " QV_ENTRY_INIT;
    return false;
  }
  return true;
}
