// How a select finds its rows. Chosen once per parsed shape (the literals'
// values are only known at fetch time, so probes and bounds are expression
// nodes evaluated then). Immutable after planning.
#ifndef QVMDB_PLATFORM_MDB_PREPARED_PLAN_H_
#define QVMDB_PLATFORM_MDB_PREPARED_PLAN_H_

#include <cstdint>
#include <vector>

namespace mdb {

enum class Access : std::uint8_t {
  Scan,          // every live row
  HashEq,        // hash index, one probe
  HashIn,        // hash index, one probe per IN item
  OrderedEq,     // ordered index, one value
  OrderedIn,     // ordered index, one value per IN item
  OrderedRange,  // ordered index between bounds
  OrderedFull,   // ordered index end to end, for ORDER BY
};

struct Plan {
  Access access = Access::Scan;
  int column = -1;
  int probe = -1;  // Eq: the value's node; In: the IN node
  int lo = -1;     // Range: bound nodes, -1 when open; bounds are inclusive
  int hi = -1;
  bool indexOrder = false;  // rows come out in ORDER BY order already
  bool descending = false;
  std::vector<int> residual;  // conjuncts every candidate must satisfy
};

const char* accessName(Access a);

}  // namespace mdb

#endif
