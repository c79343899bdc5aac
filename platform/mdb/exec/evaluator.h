// Evaluates a shape's expression nodes against one row (or none, for the
// constant parts such as index probes and LIMIT). Three-valued: truth()
// answers 1, 0 or -1 (unknown). Failures (division by zero, overflow, a bad
// LIKE escape ...) set frame.error and the value returned is then
// meaningless. Used by the thread of the statement's session.
#ifndef QVMDB_PLATFORM_MDB_EXEC_EVALUATOR_H_
#define QVMDB_PLATFORM_MDB_EXEC_EVALUATOR_H_

#include <cstddef>
#include <cstdint>

#include "platform/mdb/exec/text_arena.h"
#include "platform/mdb/prepared/shape.h"
#include "platform/mdb/prepared/value.h"
#include "platform/mdb/storage/null_bits.h"

namespace mdb {

struct EvalFrame {
  const Shape* shape;
  const std::uint8_t* row;  // nullptr when only constants are evaluated
  const Value* params;
  TextArena* arena;
  int error = 0;
  // The table's NULLs, or nullptr when none of its columns holds one; with
  // them, `slot` is the row's slot.
  const NullBits* nulls = nullptr;
  std::uint32_t slot = 0;
};

Value evaluate(EvalFrame& f, int node);
int truth(EvalFrame& f, int node);

// Orders two non-null values of one type family (numbers with numbers,
// texts with texts, booleans with booleans).
int compareValues(const Value& a, const Value& b);

// 1 when the comparison `op` (Eq, Ne, Lt, Le, Gt, Ge) holds for an order
// `c` that compareValues gave, else 0. Inline: typed scans call it per row.
inline int compareTruth(Op op, int c) {
  switch (op) {
    case Op::Eq: return c == 0;
    case Op::Ne: return c != 0;
    case Op::Lt: return c < 0;
    case Op::Le: return c <= 0;
    case Op::Gt: return c > 0;
    case Op::Ge: return c >= 0;
    default: return 0;
  }
}

// Text of a number as PostgreSQL prints it (shortest exact form for
// doubles); returns the length written into buf (at least 32 bytes).
std::size_t formatDouble(double d, char* buf);

}  // namespace mdb

#endif
