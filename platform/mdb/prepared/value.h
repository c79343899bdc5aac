// A value during evaluation: 16 bytes, no ownership. A text points into a
// row, a statement's literals or the evaluation's scratch arena.
#ifndef QVMDB_PLATFORM_MDB_PREPARED_VALUE_H_
#define QVMDB_PLATFORM_MDB_PREPARED_VALUE_H_

#include <cstdint>

#include "platform/mdb/storage/text_ref.h"

namespace mdb {

enum class VT : std::uint8_t { Null, Bool, Int, Double, Text };

struct Value {
  VT type = VT::Null;
  std::uint32_t len = 0;  // text length
  union {
    std::int64_t i;
    double d;
    const char* s;
  } u{0};

  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v;
    v.type = VT::Bool;
    v.u.i = b ? 1 : 0;
    return v;
  }
  static Value integer(std::int64_t i) {
    Value v;
    v.type = VT::Int;
    v.u.i = i;
    return v;
  }
  static Value real(double d) {
    Value v;
    v.type = VT::Double;
    v.u.d = d;
    return v;
  }
  static Value text(const char* s, std::uint32_t len) {
    Value v;
    v.type = VT::Text;
    v.len = len;
    v.u.s = s;
    return v;
  }
  bool isNull() const { return type == VT::Null; }
  double asDouble() const { return type == VT::Int ? static_cast<double>(u.i) : u.d; }
  TextView asText() const { return {u.s, len}; }
};

}  // namespace mdb

#endif
