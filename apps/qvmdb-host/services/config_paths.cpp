/*
 * Wraps a configuration service so that the documents it creates look up relative file names in a
 * fixed folder. createDocument() puts each inner document into a FolderDocument, which rewrites
 * the path in loadFile() and forwards its other queries. Each wrapper owns one reference on its
 * inner object and gives it back when it is destroyed itself.
 */
#include "apps/qvmdb-host/services/config_paths.h"
#include "host/component_ids.h"

#include <cstring>
#include <new>

namespace {

class FolderDocument final : public IConfigDocument {
 public:
  FolderDocument(IConfigDocument* inner, const std::string& folder)
      : m_inner(inner), m_folder(folder) {}
  int32 QueryInterface(const char* id, void** out) override {
    return m_inner->QueryInterface(id, out);
  }
  int32 AddRef() override { return ++m_refs; }
  int32 Release() override {
    const int32 left = --m_refs;
    if (left == 0) {
      m_inner->Release();
      delete this;
    }
    return left;
  }
  int32 reservedDoc3() override { return m_inner->reservedDoc3(); }
  IConfigNode* loadFile(const char* path, const char* options) override {
    // Null, empty and absolute paths pass unchanged. With the folder "/etc/qv", "tables.xml"
    // becomes "/etc/qv/tables.xml".
    if (path == nullptr || path[0] == '/' || path[0] == '\0')
      return m_inner->loadFile(path, options);
    const std::string resolved = m_folder + "/" + path;
    return m_inner->loadFile(resolved.c_str(), options);
  }

 private:
  ~FolderDocument() = default;
  std::atomic<int32> m_refs{1};
  IConfigDocument* m_inner;
  std::string m_folder;
};

}  // namespace

FolderConfigService::FolderConfigService(IConfigService* inner, std::string folder)
    : m_inner(inner), m_folder(std::move(folder)) {}

FolderConfigService::~FolderConfigService() {
  if (m_inner != nullptr) m_inner->Release();
}

IConfigDocument* FolderConfigService::createDocument() {
  IConfigDocument* inner = m_inner != nullptr ? m_inner->createDocument() : nullptr;
  if (inner == nullptr) return nullptr;
  IConfigDocument* document = new (std::nothrow) FolderDocument(inner, m_folder);
  // Without a wrapper nobody else would release the inner document.
  if (document == nullptr) inner->Release();
  return document;
}
