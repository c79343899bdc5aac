// A parsed, type-checked and planned statement, shared by every statement
// text with the same normalised key. Literals are parameter slots; their
// values live in each Statement. Owned by one session's cache and that
// session's statements (intrusive, non-atomic count: one thread at a time).
#ifndef QVMDB_PLATFORM_MDB_PREPARED_SHAPE_H_
#define QVMDB_PLATFORM_MDB_PREPARED_SHAPE_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/mdb/prepared/plan.h"
#include "platform/mdb/prepared/types.h"
#include "platform/mdb/prepared/value.h"
#include "platform/mdb/storage/schema.h"

namespace mdb {

class Table;

enum class Op : std::uint8_t {
  Column,
  Param,
  Const,
  Neg,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Concat,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
  IsNull,
  IsNotNull,
  In,
  NotIn,
  Between,
  NotBetween,
  Like,
  NotLike,
  Func,
};

enum class Func : std::uint8_t {
  Upper,
  Lower,
  Length,
  Substr,
  Trim,
  Ltrim,
  Rtrim,
  Abs,
  Round,
  Coalesce
};

struct Node {
  Op op;
  SqlType type;
  Func func = Func::Upper;
  bool untyped = false;  // a text literal whose type comes from its context
  ColType colType = ColType::Int32;
  std::uint16_t height = 1;
  std::int32_t a = -1, b = -1, c = -1;  // operands
  std::int32_t list = 0, count = 0;     // IN items or function arguments, in Shape::lists
  std::int32_t index = -1;              // column, parameter or constant number
  std::uint32_t offset = 0;             // a column's offset in the record
};

struct OrderKey {
  int node;
  bool descending;
};

enum class StmtKind : std::uint8_t { Select, Insert };

struct Shape {
  int refs = 0;
  std::string key;
  std::uint64_t hash = 0;
  StmtKind kind = StmtKind::Select;
  Table* table = nullptr;
  std::uint64_t tableId = 0;
  std::uint64_t schemaVersion = 0;

  std::vector<Node> nodes;
  std::vector<std::int32_t> lists;
  std::vector<Value> consts;
  std::deque<std::string> constTexts;  // elements never move
  std::vector<SqlType> paramTypes;     // the type each literal must take

  int where = -1;
  std::vector<OrderKey> order;
  int limit = -1;
  int offset = -1;
  Plan plan;
};

inline void retain(Shape* s) { ++s->refs; }
inline void release(Shape* s) {
  if (s != nullptr && --s->refs == 0) delete s;
}

}  // namespace mdb

#endif
