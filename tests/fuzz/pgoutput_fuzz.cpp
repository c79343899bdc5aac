// Fuzz target: arbitrary bytes as the replication stream's frames and as
// the pgoutput messages inside them, fed to one change set across inputs
// (the relations it learnt stay, as on a long stream). Whatever the bytes,
// nothing may crash or read out of bounds, a fault always says why, and a
// commit's notices name tables the stream described.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/runtime/capture/change_set.h"
#include "platform/runtime/capture/pgoutput.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Splits the input at each "\xff\xfe" so that one input carries a stream
// of messages: a relation, a begin, changes, a commit.
void feedMessages(qvrt::capture::ChangeSet& changes, const std::uint8_t* data, std::size_t size) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && !(i + 1 < size && data[i] == 0xff && data[i + 1] == 0xfe)) continue;
    qvrt::capture::Message message;
    std::string fault;
    if (qvrt::capture::decodeMessage(data + start, i - start, &message, &fault)) {
      if (!changes.feed(message, &fault)) check(!fault.empty());
    } else {
      check(!fault.empty());
    }
    if (changes.committed()) {
      for (const qvrt::capture::TableNotice& notice : changes.takeNotices()) {
        bool known = false;
        for (const auto& relation : changes.relations()) {
          known = known ||
                  (relation.second.schema == notice.schema && relation.second.name == notice.table);
        }
        check(known);
      }
    }
    start = i + 2;
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qvrt::capture::ChangeSet* changes = new qvrt::capture::ChangeSet(4096);
  if (size > 1 << 20) return 0;
  qvrt::capture::StreamFrame frame;
  std::string fault;
  if (qvrt::capture::readStreamFrame(data, size, &frame, &fault)) {
    check(frame.kind == 'w' || frame.kind == 'k');
    if (frame.kind == 'w') feedMessages(*changes, frame.body, frame.bodySize);
  } else {
    check(!fault.empty());
  }
  feedMessages(*changes, data, size);
  return 0;
}
