// Fuzz target: arbitrary bytes loaded into an ESB message with SetBuffer.
// Accepted bytes must encode back to exactly themselves (the encoding is
// canonical); refused bytes must leave the message as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/esb/esb_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  if (size > 0x7fffffff) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  IESBMessage* message = factory->NewMessage();
  message->GetItem(3)->SetString("before", 1);
  auto* ours = static_cast<qvrt::EsbMessage*>(message);
  std::string before = ours->encode();
  int32 rc = message->SetBuffer(bytes.empty() ? nullptr : bytes.data(), static_cast<int32>(size));
  std::string after = ours->encode();
  if (rc == 0) {
    if (after.size() != size || std::memcmp(after.data(), data, size) != 0) std::abort();
  } else if (after != before) {
    std::abort();
  }
  message->Release();
  return 0;
}
