// Runs a select's plan: finds candidate rows through the chosen index (or a
// scan), keeps those the residual conjuncts accept, orders them and applies
// OFFSET/LIMIT. The result is a list of row slots, valid while the caller's
// transaction keeps its hold. Called by the statement's session thread
// under at least the shared hold.
#ifndef QVMDB_PLATFORM_MDB_EXEC_EXECUTOR_H_
#define QVMDB_PLATFORM_MDB_EXEC_EXECUTOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mdb/exec/row_filter.h"
#include "platform/mdb/exec/text_arena.h"
#include "platform/mdb/prepared/shape.h"
#include "platform/mdb/prepared/value.h"

namespace mdb {

// Buffers reused from one fetch to the next.
struct ExecScratch {
  TextArena arena;
  std::vector<Value> probes;
  std::vector<Value> sortKeys;
  std::string sortTexts;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> sorted;
  RowFilter filter;
};

// 0 or a negative code (kMdbEvalError, kMdbBadArgument for a negative
// LIMIT or OFFSET).
// When the shape looks a literal up in a hash index, starts loading the
// index entry it will read; a hint only. Needs at least the shared hold.
void prefetchSelect(const Shape& shape, const Value* params);

int executeSelect(const Shape& shape, const Value* params, ExecScratch& scratch,
                  std::vector<std::uint32_t>& out);

}  // namespace mdb

#endif
