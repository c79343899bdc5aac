// The host runtime's configuration service: XML documents read with pugixml
// and offered through IConfigService, IConfigDocument and IConfigNode.
//
// Paths: element names separated by "/", always resolved below the node
// asked; a leading "/" and empty steps are ignored, so "args/qvmdb",
// "/statement/select" and "statement//select" name the same child. Each step
// takes the first child element of that exact (case-sensitive) name. A NULL
// path, or one without any name in it, gives NULL.
//
// Texts: getText gives the first text or CDATA child of the element as
// written (not trimmed); an element without one, or whose only text is white
// space, gives NULL, never "". Attribute values and texts are the file's
// bytes unchanged: files written in GBK reach the plug-in in GBK.
//
// Ownership: a loaded document is one tree with one reference count, shared
// by the document object and every node object; AddRef/Release on any of
// them adjust that count, and the tree with all its objects goes when it
// reaches 0. Node objects are made on first use, one per XML element, so the
// same element always yields the same pointer.
#ifndef QVMDB_PLATFORM_RUNTIME_CONFIG_CONFIG_SERVICE_H_
#define QVMDB_PLATFORM_RUNTIME_CONFIG_CONFIG_SERVICE_H_

#include <atomic>
#include <string>

#include "host/component_ids.h"
#include "host/config_node.h"

namespace qvrt {

class ConfigTree;

// The document of one tree. Made by ConfigService::createDocument (one
// reference for the caller).
class ConfigDocument final : public IConfigDocument {
 public:
  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override;
  int32 Release() override;
  int32 reservedDoc3() override { return 0; }
  // A document loads once: a second load after a successful one gives NULL,
  // because reparsing would invalidate the nodes already handed out.
  IConfigNode* loadFile(const char* path, const char* options) override;

  // As loadFile, from a NUL-terminated XML text.
  IConfigNode* loadString(const char* xml);
  // The root element of the loaded tree without an added reference (it lives
  // as long as the document); NULL before a successful load.
  IConfigNode* root();

 private:
  friend class ConfigTree;
  explicit ConfigDocument(ConfigTree* tree) : m_lpTree(tree) {}
  ~ConfigDocument() = default;
  ConfigTree* m_lpTree;
};

// "com.marovek.tulda.config". Reference counted; the last Release destroys
// it. Documents do not depend on the service and may outlive it.
class ConfigService final : public IConfigService {
 public:
  static constexpr const char* kId = qvid::kConfig;

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override;
  int32 Release() override;
  IConfigDocument* createDocument() override;

 private:
  friend ConfigService* createConfigService();
  ConfigService() = default;
  ~ConfigService() = default;
  std::atomic<int32> m_iRefs{1};
};

// A new service with one reference for the caller; NULL when memory is short.
ConfigService* createConfigService();

// The root element of the XML file at `path` (or of the text `xml`), holding
// one reference to its tree for the caller, who gives it back with Release.
// NULL for a NULL argument, a missing, unreadable or malformed file, or a
// document without exactly one root element.
IConfigNode* loadConfigFile(const char* path);
IConfigNode* loadConfigString(const char* xml);

// Why loadConfigFile(path) gives NULL, for a person: "cannot be read", or
// where the XML goes wrong ("line 12, column 7: ..."), or that it has not
// exactly one root element. "" when the file loads.
std::string describeConfigFailure(const char* path);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_CONFIG_CONFIG_SERVICE_H_
