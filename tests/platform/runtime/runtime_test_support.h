// Small doubles shared by the runtime tests: an in-memory configuration
// element and a temporary directory (the recording log is tests/support's).
#ifndef QVMDB_TESTS_RUNTIME_RUNTIME_TEST_SUPPORT_H_
#define QVMDB_TESTS_RUNTIME_RUNTIME_TEST_SUPPORT_H_

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/config_node.h"
#include "host/log_service.h"
#include "tests/support/recording_log.h"

namespace qvtest {

// An element with attributes and children, built in the test.
class FakeNode final : public IConfigNode {
 public:
  explicit FakeNode(std::string name) : name_(std::move(name)) {}
  virtual ~FakeNode() = default;
  // The parent owns the child through a unique_ptr, so the returned pointer stays valid when later
  // additions make the vector grow.
  FakeNode* add(const std::string& name, std::map<std::string, std::string> attributes = {}) {
    children_.push_back(std::make_unique<FakeNode>(name));
    FakeNode* child = children_.back().get();
    child->attributes_ = std::move(attributes);
    child->parent_ = this;
    // getNextSibling relies on this index, which holds because children are only ever appended.
    child->position_ = children_.size() - 1;
    return child;
  }

  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  // References are not counted: a node lives as long as the test's variable or its parent, and
  // Release destroys nothing.
  int32 Release() override { return 1; }
  // Walks down from this node, also when the path starts with a slash. At each step the first
  // child of that name wins, and a missing step gives NULL. The path "/" alone gives the node
  // itself.
  IConfigNode* getChildByPath(const char* path) override {
    if (path == nullptr || *path == '\0') return nullptr;
    std::string rest(path[0] == '/' ? path + 1 : path);
    FakeNode* node = this;
    while (!rest.empty()) {
      std::string step = rest.substr(0, rest.find('/'));
      // For "a/b" the step is "a" and the rest becomes "b"; after the last step the rest is empty,
      // which ends the loop.
      rest = rest.size() > step.size() ? rest.substr(step.size() + 1) : std::string();
      FakeNode* next = nullptr;
      for (auto& child : node->children_) {
        if (child->name_ == step) {
          next = child.get();
          break;
        }
      }
      if (next == nullptr) return nullptr;
      node = next;
    }
    return node;
  }
  void* reservedNode4() override { return nullptr; }
  const char* getAttrValue(const char* name) override {
    // A null name is looked up as an empty one, since a std::string cannot be built from NULL.
    auto found = attributes_.find(name != nullptr ? name : "");
    return found == attributes_.end() ? nullptr : found->second.c_str();
  }
  const char* getText() override { return nullptr; }
  void* reservedNode7() override { return nullptr; }
  IConfigNode* getFirstChild() override {
    return children_.empty() ? nullptr : children_.front().get();
  }
  IConfigNode* getNextSibling() override {
    // The root has no parent and therefore no siblings; the last child ends the chain with NULL.
    if (parent_ == nullptr || position_ + 1 >= parent_->children_.size()) return nullptr;
    return parent_->children_[position_ + 1].get();
  }

 private:
  std::string name_;
  std::map<std::string, std::string> attributes_;
  std::vector<std::unique_ptr<FakeNode>> children_;
  FakeNode* parent_ = nullptr;
  size_t position_ = 0;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvrt-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    // An empty path marks failure; tests can assert on it before using the directory.
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to the file `name` in the directory; its path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string path = file(name);
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_RUNTIME_RUNTIME_TEST_SUPPORT_H_
