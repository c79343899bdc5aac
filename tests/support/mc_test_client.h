// What the message-centre tests share: the client API of a core service and
// a packed view over bytes of the test's choosing.
#ifndef QVMDB_TESTS_SUPPORT_MC_TEST_CLIENT_H_
#define QVMDB_TESTS_SUPPORT_MC_TEST_CLIENT_H_

#include <string>
#include <utility>

#include "host/mc_client.h"
#include "host/packer.h"

namespace qvtest {

// The message-centre client of a core service ("mcapi", then
// "mcclientapi"), or nullptr when either step is refused.
inline IMcClientApi* clientOf(IKnown* core) {
  IKnown* mcapi = nullptr;
  if (core->QueryInterface("mcapi", reinterpret_cast<void**>(&mcapi)) != 1) return nullptr;
  IMcClientApi* api = nullptr;
  if (mcapi->QueryInterface("mcclientapi", reinterpret_cast<void**>(&api)) != 1) return nullptr;
  return api;
}

// A packed view over bytes of the test's choosing; owned by the test, the
// reference operations count nothing.
class BytesView final : public IPackedView {
 public:
  explicit BytesView(std::string bytes) : bytes_(std::move(bytes)) {}
  virtual ~BytesView() = default;
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  const void* data() override { return bytes_.data(); }
  int32 length() override { return static_cast<int32>(bytes_.size()); }

 private:
  std::string bytes_;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_MC_TEST_CLIENT_H_
