// Fuzz target: arbitrary bytes opened as a packed record set. Whatever the
// input, opening either refuses it or gives a set whose every value can be
// read; nothing may read outside the buffer, crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/runtime/packer/packer_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IPackService* service = qvrt::createPackService();
  if (size > 0x7fffffff) return 0;
  // An allocation of exactly `size` bytes, so any read past it is seen.
  std::vector<uint8_t> bytes(data, data + size);
  IR4ResultSet* set =
      service->OpenUnpacker(bytes.empty() ? nullptr : bytes.data(), static_cast<int32>(size));
  if (set == nullptr) return 0;
  int32 columns = set->getColCount();
  if (columns < 0 || columns > static_cast<int32>(qvrt::kPackMaxColumns)) std::abort();
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    for (int32 i = -1; i <= columns; ++i) {
      const char* text = set->getStrByIndex(i);
      if ((i < 0 || i == columns) != (text == nullptr)) std::abort();
      set->getIntByIndex(i);
      set->getDoubleByIndex(i);
      set->getCharByIndex(i);
      const char* name = set->getColName(i);
      if (name != nullptr && set->findColIndex(name) != i) std::abort();  // names unique
    }
  }
  set->Release();
  return 0;
}
