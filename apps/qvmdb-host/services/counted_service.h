// The identity and reference count of a service the host program makes and
// hands out: it answers its one identifier with its interface, counts
// references from one (its creator's), and deletes itself on the last
// Release. AddRef and Release are safe from any thread.
#ifndef QVMDB_APPS_QVMDB_HOST_COUNTED_SERVICE_H_
#define QVMDB_APPS_QVMDB_HOST_COUNTED_SERVICE_H_

#include <atomic>
#include <cstring>

#include "host/qv_base.h"

// Self derives from CountedService<Self, Interface>, names its identifier
// `kId` and makes the base a friend, so that the last Release can reach its
// private destructor.
template <class Self, class Interface>
class CountedService : public Interface {
 public:
  int32 QueryInterface(const char* id, void** out) override {
    const bool ours = id != nullptr && std::strcmp(id, Self::kId) == 0;
    if (out != nullptr) *out = ours ? static_cast<Interface*>(this) : nullptr;
    return ours ? 1 : 0;
  }
  int32 AddRef() override { return ++m_refs; }
  int32 Release() override {
    const int32 left = --m_refs;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  CountedService() = default;
  ~CountedService() = default;

 private:
  std::atomic<int32> m_refs{1};
};

#endif  // QVMDB_APPS_QVMDB_HOST_COUNTED_SERVICE_H_
