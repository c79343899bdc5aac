// The configuration service as the host hands it to plug-ins: the runtime's
// service, with a relative file name (the cache plug-in's "config_file")
// taken from the host configuration's folder, as every other path of that
// file is, rather than from the node's working folder.
#ifndef QVMDB_APPS_QVMDB_HOST_CONFIG_PATHS_H_
#define QVMDB_APPS_QVMDB_HOST_CONFIG_PATHS_H_

#include <atomic>
#include <string>

#include "host/config_node.h"

class FolderConfigService final : public IConfigService {
 public:
  // Takes over the caller's reference on `inner`.
  FolderConfigService(IConfigService* inner, std::string folder);

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override;
  int32 Release() override;
  IConfigDocument* createDocument() override;

 private:
  ~FolderConfigService();
  std::atomic<int32> m_refs{1};
  IConfigService* m_inner;
  std::string m_folder;
};

#endif  // QVMDB_APPS_QVMDB_HOST_CONFIG_PATHS_H_
