// The configuration service as the host hands it to plug-ins: the runtime's
// service, with a relative file name (the cache plug-in's "config_file")
// taken from the host configuration's folder, as every other path of that
// file is, rather than from the node's working folder.
#ifndef QVMDB_APPS_QVMDB_HOST_CONFIG_PATHS_H_
#define QVMDB_APPS_QVMDB_HOST_CONFIG_PATHS_H_

#include <atomic>
#include <string>

#include "apps/qvmdb-host/services/counted_service.h"
#include "host/component_ids.h"
#include "host/config_node.h"

class FolderConfigService final : public CountedService<FolderConfigService, IConfigService> {
 public:
  static constexpr const char* kId = qvid::kConfig;

  // Takes over the caller's reference on `inner`.
  FolderConfigService(IConfigService* inner, std::string folder);

  IConfigDocument* createDocument() override;

 private:
  friend CountedService;
  ~FolderConfigService();
  IConfigService* m_inner;
  std::string m_folder;
};

#endif  // QVMDB_APPS_QVMDB_HOST_CONFIG_PATHS_H_
