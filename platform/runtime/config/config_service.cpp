/*
 * Loads XML through pugixml and hands out node objects that live as long as their tree. A
 * ConfigTree owns the parsed document, its ConfigDocument and a cache of ConfigNode objects, and
 * AddRef or Release on any of them moves the tree's one count. Loading passes a parse function to
 * ConfigTree::load, which accepts one successful load; navigation then goes through nodeFor, which
 * makes or finds the node object under the mutex. The free functions at the end load a tree whose
 * only remaining reference is the caller's, or explain why a file does not load.
 */
#include "platform/runtime/config/config_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include <pugixml.hpp>

#include "host/annotated_mutex.h"
#include "platform/runtime/open_flags.h"

namespace qvrt {

namespace {

bool isElement(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

// Returns `node` itself when it is an element, so a caller that wants the next one passes
// next_sibling(). Comments, texts and declarations are skipped; a null node gives a null node.
pugi::xml_node firstElement(pugi::xml_node node) {
  while (node && !isElement(node)) node = node.next_sibling();
  return node;
}

// pugixml accepts several top-level elements; XML does not, and a second
// root would be silently unreachable.
bool hasOneRoot(const pugi::xml_document& doc) {
  const pugi::xml_node root = firstElement(doc.first_child());
  return root && !firstElement(root.next_sibling());
}

// The whole content of a regular file. pugixml's own loader trusts the
// size that seeking reports, which for a directory is absurd.
bool readRegularFile(const char* path, std::string& content) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_BINARY);
  if (fd < 0) return false;
  // Growing `content` can throw, and the descriptor must be closed on that path too.
  try {
    struct stat info {};
    // Checked on the open descriptor, so the answer is about the very file that is read below.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
      // The size is only a hint for the allocation: the loop reads until the end, so a file that
      // has grown or shrunk since is still taken whole.
      content.reserve(static_cast<std::size_t>(info.st_size));
      char buffer[8192];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An error clears `ok` before the next line leaves the loop; a count of 0 is the end of
        // the file and keeps it set.
        if (n < 0) ok = false;
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return ok;
  } catch (...) {
    ::close(fd);
    return false;
  }
}

}  // namespace

class ConfigNode;

// One loaded document with the objects that stand for it. Everything here
// lives and dies together, governed by m_iRefs.
class ConfigTree {
 public:
  // The count starts at 1, and that reference belongs to the caller.
  static ConfigTree* create() {
    ConfigTree* tree = new (std::nothrow) ConfigTree();
    return tree;
  }

  int32 addRef() { return m_iRefs.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32 release() {
    // Acquire-release ordering makes what other threads did before their own release visible to
    // the thread that deletes. The result is kept in a local because the object may be gone when
    // it is returned.
    const int32 left = m_iRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  ConfigDocument* document() { return &m_document; }

  // The node object of `node`, made on first use. NULL when memory is short.
  IConfigNode* nodeFor(const pugi::xml_node& node);

  // Parses with `parse` and returns the root element with one added reference,
  // or NULL. Bytes are taken as they are (no conversion of GBK files).
  template <typename Parse>
  IConfigNode* load(Parse parse) {
    try {
      qv::MutexLock lock(m_mutex);
      // Parsing again would free the pugixml nodes that existing ConfigNode objects and the cache
      // keys refer to.
      if (m_bLoaded) return nullptr;
      const pugi::xml_parse_result result = parse(m_doc);
      if (!result || !hasOneRoot(m_doc)) {
        // Drops whatever was parsed. m_bLoaded is still false, so the same document can be loaded
        // again after a failure.
        m_doc.reset();
        return nullptr;
      }
      m_bLoaded = true;
    } catch (...) {
      m_doc.reset();
      return nullptr;
    }
    // Outside the block above because nodeFor takes m_mutex itself.
    IConfigNode* rootNode = nodeFor(m_doc.document_element());
    if (rootNode != nullptr) rootNode->AddRef();
    return rootNode;
  }

  IConfigNode* root() {
    {
      // Seeing m_bLoaded set under the lock means that the parse is finished; m_doc does not
      // change after that and is read without the lock.
      qv::MutexLock lock(m_mutex);
      if (!m_bLoaded) return nullptr;
    }
    return nodeFor(m_doc.document_element());
  }

 private:
  ConfigTree() : m_document(this) {}
  ~ConfigTree();

  std::atomic<int32> m_iRefs{1};
  ConfigDocument m_document;
  pugi::xml_document m_doc;  // filled once under m_mutex, then only read
  bool m_bLoaded GUARDED_BY(m_mutex) = false;
  // Guards the lazily filled cache below (and the load): walking a finished
  // document from several threads must not race on it.
  qv::Mutex m_mutex;
  // Keyed by pugixml's own node pointer, which stays the same while the document is loaded.
  // Rehashing moves the unique_ptrs, not the nodes, so pointers handed out stay valid.
  std::unordered_map<pugi::xml_node_struct*, std::unique_ptr<ConfigNode>> m_nodes
      GUARDED_BY(m_mutex);
};

class ConfigNode final : public IConfigNode {
 public:
  ConfigNode(ConfigTree* tree, const pugi::xml_node& node) : m_lpTree(tree), m_node(node) {}
  ~ConfigNode() = default;

  int32 QueryInterface(const char* id, void** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32 AddRef() override { return m_lpTree->addRef(); }
  int32 Release() override { return m_lpTree->release(); }

  // Walks one name at a time: "a//b/" steps to child a, then to its child b, and ends at the
  // trailing slash. There is no backtracking: if the first a has no b, the result is NULL even
  // when a later a has one.
  IConfigNode* getChildByPath(const char* path) override {
    if (path == nullptr) return nullptr;
    pugi::xml_node current = m_node;
    bool stepped = false;
    const char* p = path;
    while (*p != '\0') {
      while (*p == '/') ++p;
      if (*p == '\0') break;
      const char* end = p;
      while (*end != '\0' && *end != '/') ++end;
      const std::size_t length = static_cast<std::size_t>(end - p);
      pugi::xml_node found;
      for (pugi::xml_node child = firstElement(current.first_child()); child;
           child = firstElement(child.next_sibling())) {
        const char* name = child.name();
        // The step is not NUL-terminated inside the path, so the lengths are compared first; "sel"
        // does not match "select".
        if (std::strlen(name) == length && std::memcmp(name, p, length) == 0) {
          found = child;
          break;
        }
      }
      if (!found) return nullptr;
      current = found;
      stepped = true;
      p = end;
    }
    // A path of slashes only never steps, and gives NULL rather than this node.
    return stepped ? m_lpTree->nodeFor(current) : nullptr;
  }

  void* reservedNode4() override { return nullptr; }

  // An attribute that is present but empty gives "", a missing one NULL. The text belongs to the
  // tree and is valid only while the tree is.
  const char* getAttrValue(const char* name) override {
    if (name == nullptr) return nullptr;
    const pugi::xml_attribute attr = m_node.attribute(name);
    return attr ? attr.value() : nullptr;
  }

  // Gives one child's text, not all of it joined: for "x<b/>y" the result is "x". Text of white
  // space alone does not appear here, since parse_default drops it while parsing.
  const char* getText() override {
    for (pugi::xml_node child = m_node.first_child(); child; child = child.next_sibling()) {
      // An empty CDATA section is no text, as an empty element is.
      if ((child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) &&
          child.value()[0] != '\0') {
        return child.value();
      }
    }
    return nullptr;
  }

  void* reservedNode7() override { return nullptr; }

  IConfigNode* getFirstChild() override {
    const pugi::xml_node child = firstElement(m_node.first_child());
    return child ? m_lpTree->nodeFor(child) : nullptr;
  }

  IConfigNode* getNextSibling() override {
    const pugi::xml_node sibling = firstElement(m_node.next_sibling());
    return sibling ? m_lpTree->nodeFor(sibling) : nullptr;
  }

 private:
  // A plain pointer: the tree owns this node, so a counted reference here would keep the tree
  // alive forever.
  ConfigTree* m_lpTree;
  pugi::xml_node m_node;
};

// Defined only here because destroying m_nodes needs the complete ConfigNode.
ConfigTree::~ConfigTree() = default;

IConfigNode* ConfigTree::nodeFor(const pugi::xml_node& node) {
  try {
    qv::MutexLock lock(m_mutex);
    // operator[] adds an empty slot on first use. If making the node then throws, the slot stays
    // empty and the next call tries again. The pointer returned carries no added reference.
    std::unique_ptr<ConfigNode>& slot = m_nodes[node.internal_object()];
    if (!slot) slot.reset(new ConfigNode(this, node));
    return slot.get();
  } catch (...) {
    return nullptr;
  }
}

// ConfigDocument

int32 ConfigDocument::QueryInterface(const char* id, void** out) {
  if (out != nullptr) *out = nullptr;
  return 0;
}

int32 ConfigDocument::AddRef() { return m_lpTree->addRef(); }

int32 ConfigDocument::Release() { return m_lpTree->release(); }

IConfigNode* ConfigDocument::loadFile(const char* path, const char* options) {
  if (path == nullptr) return nullptr;
  // Forcing UTF-8 keeps the bytes untouched: GBK passes through pugixml's
  // parser safely, since none of its trail bytes is markup.
  std::string content;
  if (!readRegularFile(path, content)) return nullptr;
  // load_buffer parses a copy of its own, so `content` may go when this function returns.
  return m_lpTree->load([&content](pugi::xml_document& doc) {
    return doc.load_buffer(content.data(), content.size(), pugi::parse_default,
                           pugi::encoding_utf8);
  });
}

IConfigNode* ConfigDocument::loadString(const char* xml) {
  if (xml == nullptr) return nullptr;
  return m_lpTree->load([xml](pugi::xml_document& doc) {
    return doc.load_buffer(xml, std::strlen(xml), pugi::parse_default, pugi::encoding_utf8);
  });
}

IConfigNode* ConfigDocument::root() { return m_lpTree->root(); }

// ConfigService

int32 ConfigService::QueryInterface(const char* id, void** out) {
  if (id != nullptr && std::strcmp(id, kId) == 0) {
    if (out != nullptr) *out = static_cast<IConfigService*>(this);
    return 1;
  }
  if (out != nullptr) *out = nullptr;
  return 0;
}

int32 ConfigService::AddRef() { return m_iRefs.fetch_add(1, std::memory_order_relaxed) + 1; }

int32 ConfigService::Release() {
  const int32 left = m_iRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// The caller's reference is the one the tree was created with; releasing the document to 0 deletes
// the tree, the document included.
IConfigDocument* ConfigService::createDocument() {
  ConfigTree* tree = ConfigTree::create();
  return tree != nullptr ? tree->document() : nullptr;
}

ConfigService* createConfigService() { return new (std::nothrow) ConfigService(); }

namespace {

// Turns the document's reference into one held through the root. The count is 1 after create, 2
// after a successful load and 1 after the Release. When the load fails, the Release takes it to 0,
// the tree goes and NULL is returned.
template <typename Load>
IConfigNode* loadDetached(Load load) {
  ConfigTree* tree = ConfigTree::create();
  if (tree == nullptr) return nullptr;
  ConfigDocument* doc = tree->document();
  IConfigNode* rootNode = load(doc);
  // Must follow the load: before it, this is the tree's only reference.
  doc->Release();
  return rootNode;
}

}  // namespace

IConfigNode* loadConfigFile(const char* path) {
  if (path == nullptr) return nullptr;
  return loadDetached([path](ConfigDocument* doc) { return doc->loadFile(path, ""); });
}

// Reads and parses the file anew with the same settings as loadFile, so it describes the file as
// it is now, not as it was at an earlier load.
std::string describeConfigFailure(const char* path) {
  std::string content;
  if (path == nullptr || !readRegularFile(path, content)) return "cannot be read";
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_buffer(content.data(), content.size(), pugi::parse_default, pugi::encoding_utf8);
  if (result) return hasOneRoot(doc) ? "" : "has not exactly one root element";
  // pugixml gives a byte offset; a person counts lines and columns from 1.
  const std::size_t offset = std::min(
      static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0)), content.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (content[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1) +
         ": " + result.description();
}

IConfigNode* loadConfigString(const char* xml) {
  if (xml == nullptr) return nullptr;
  return loadDetached([xml](ConfigDocument* doc) { return doc->loadString(xml); });
}

}  // namespace qvrt
