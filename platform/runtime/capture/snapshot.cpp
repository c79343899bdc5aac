/*
 * Parses a snapshot's text into xmax and the set of running ids, and answers from those two
 * whether a transaction is seen. xmin is checked for form but not kept.
 */
#include "platform/runtime/capture/snapshot.h"

#include <cctype>
#include <cstddef>
#include <vector>

namespace qvrt {
namespace capture {
namespace {

// A decimal of at most 20 digits, kept modulo 2^32; false for anything else.
bool readId(const std::string& text, std::uint32_t* id) {
  // Twenty digits can overflow 64 bits, but wrapping modulo 2^64 leaves the low 32 bits right.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *id = static_cast<std::uint32_t>(value);
  return true;
}

// Empty parts are kept: "5:9:" gives "5", "9" and "", which is how a snapshot with nothing running
// still has three fields.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

bool Snapshot::read(const std::string& text) {
  const std::vector<std::string> fields = split(text, ':');
  std::uint32_t xmin = 0;
  std::uint32_t xmax = 0;
  if (fields.size() != 3 || !readId(fields[0], &xmin) || !readId(fields[1], &xmax)) return false;
  std::set<std::uint32_t> running;
  if (!fields[2].empty()) {
    for (const std::string& part : split(fields[2], ',')) {
      std::uint32_t id = 0;
      if (!readId(part, &id)) return false;
      running.insert(id);
    }
  }
  // Members change only here, after every part has parsed.
  xmax_ = xmax;
  running_.swap(running);
  return true;
}

bool Snapshot::sees(std::uint32_t xid) const {
  // The signed difference survives wraparound: xid 4294967290 against xmax 5 gives -11, so it
  // counts as before. An xid equal to xmax gives 0 and is not seen.
  const bool beforeXmax = static_cast<std::int32_t>(xid - xmax_) < 0;
  return beforeXmax && running_.count(xid) == 0;
}

}  // namespace capture
}  // namespace qvrt
