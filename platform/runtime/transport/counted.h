// Reference counting for the transports' service objects.
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_COUNTED_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_COUNTED_H_

#include <atomic>

#include "host/qv_base.h"

namespace qvrt {

// An `Interface` whose object is created with one reference and deleted,
// through its destructor, by the Release that drops the last. AddRef and
// Release return the references left; callable from any thread.
template <typename Interface>
class Counted : public Interface {
 public:
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  int32 AddRef() override { return ++refs_; }
  int32 Release() override {
    int32 left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Counted() = default;
  virtual ~Counted() = default;

 private:
  std::atomic<int32> refs_{1};
};

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_COUNTED_H_
