// Configuration nodes held in memory, built by the Windows test host in place
// of the runtime's XML configuration service (whose XML library has no
// Windows build here). Nodes behave as the service's do: paths are element
// names joined by "/" below the node asked, attributes are NULL only when
// absent, the text is NULL when there is none, children are walked in the
// order they were added.
#ifndef QVMDB_TESTS_WINDOWS_CONFIG_TREE_H_
#define QVMDB_TESTS_WINDOWS_CONFIG_TREE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/config_node.h"

namespace wintest {

// One element. The tree is owned by its root object; nodes count no
// references (the plug-in's AddRef and Release change nothing).
class ConfigElement final : public IConfigNode {
 public:
  explicit ConfigElement(std::string name) : m_name(std::move(name)) {}
  virtual ~ConfigElement() = default;
  ConfigElement(const ConfigElement&) = delete;
  ConfigElement& operator=(const ConfigElement&) = delete;

  // Appends a child element and returns it.
  ConfigElement* add(const std::string& name,
                     std::map<std::string, std::string> attributes = {},
                     const char* text = nullptr) {
    m_children.push_back(std::make_unique<ConfigElement>(name));
    ConfigElement* child = m_children.back().get();
    child->m_attributes = std::move(attributes);
    if (text != nullptr) {
      child->m_hasText = true;
      child->m_text = text;
    }
    child->m_parent = this;
    child->m_position = m_children.size() - 1;
    return child;
  }

  int32 QueryInterface(const char*, void** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }

  IConfigNode* getChildByPath(const char* path) override {
    if (path == nullptr) return nullptr;
    ConfigElement* node = this;
    bool named = false;
    std::string rest(path);
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string step = rest.substr(0, slash);
      rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
      if (step.empty()) continue;
      named = true;
      ConfigElement* next = nullptr;
      for (auto& child : node->m_children) {
        if (child->m_name == step) {
          next = child.get();
          break;
        }
      }
      if (next == nullptr) return nullptr;
      node = next;
    }
    return named ? node : nullptr;
  }
  void* reservedNode4() override { return nullptr; }
  const char* getAttrValue(const char* name) override {
    auto found = m_attributes.find(name != nullptr ? name : "");
    return found == m_attributes.end() ? nullptr : found->second.c_str();
  }
  const char* getText() override { return m_hasText ? m_text.c_str() : nullptr; }
  void* reservedNode7() override { return nullptr; }
  IConfigNode* getFirstChild() override {
    return m_children.empty() ? nullptr : m_children.front().get();
  }
  IConfigNode* getNextSibling() override {
    if (m_parent == nullptr || m_position + 1 >= m_parent->m_children.size()) return nullptr;
    return m_parent->m_children[m_position + 1].get();
  }

 private:
  std::string m_name;
  std::map<std::string, std::string> m_attributes;
  bool m_hasText = false;
  std::string m_text;
  std::vector<std::unique_ptr<ConfigElement>> m_children;
  ConfigElement* m_parent = nullptr;
  std::size_t m_position = 0;
};

}  // namespace wintest

#endif  // QVMDB_TESTS_WINDOWS_CONFIG_TREE_H_
