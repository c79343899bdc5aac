/*
 * Gives each access path the short name that plan descriptions are built from.
 */
#include "platform/mdb/prepared/plan.h"

namespace mdb {

const char* accessName(Access a) {
  switch (a) {
    case Access::Scan: return "scan";
    case Access::HashEq: return "hash-eq";
    case Access::HashIn: return "hash-in";
    case Access::OrderedEq: return "ordered-eq";
    case Access::OrderedIn: return "ordered-in";
    case Access::OrderedRange: return "ordered-range";
    case Access::OrderedFull: return "ordered-full";
  }
  // Reached only by a value outside the enum, as the switch covers each enumerator.
  return "?";
}

}  // namespace mdb
