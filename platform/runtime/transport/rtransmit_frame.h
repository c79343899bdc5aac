// The frame the runtime's rtransmit services share (in process and over
// NATS): the identities a service answers to, its count of references and
// the reserved slots. A service derives from it and supplies
// AddToSendQueue and Receive.
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_RTRANSMIT_FRAME_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_RTRANSMIT_FRAME_H_

#include <cstring>

#include "host/component_ids.h"
#include "host/rtransmit.h"
#include "platform/runtime/transport/counted.h"

namespace qvrt {

// Counts references (created with one); the last Release deletes the
// service through its destructor. Callable from any thread.
class RTransmitFrame : public Counted<IRTransmit> {
 public:
  // The service itself for qvid::kRTransmit ("rtransmit") and "IRTransmit"
  // (1, no reference added); 0 for anything else, `out` untouched.
  int32 QueryInterface(const char* id, void** out) override {
    if (id != nullptr && out != nullptr &&
        (std::strcmp(id, qvid::kRTransmit) == 0 || std::strcmp(id, "IRTransmit") == 0)) {
      *out = static_cast<IRTransmit*>(this);
      return 1;
    }
    return 0;
  }
  int32 reservedRt3() override { return 0; }
  int32 reservedRt4() override { return 0; }
  int32 reservedRt5() override { return 0; }
  int32 reservedRt6() override { return 0; }
  int32 reservedRt7() override { return 0; }
  int32 reservedRt8() override { return 0; }
  int32 reservedRt9() override { return 0; }
  int32 reservedRt10() override { return 0; }
  int32 reservedRt11() override { return 0; }

 protected:
  RTransmitFrame() = default;
  ~RTransmitFrame() override = default;
};

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_RTRANSMIT_FRAME_H_
