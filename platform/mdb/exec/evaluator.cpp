/*
 * Evaluates the expression trees of a shape against one row, with SQL's three-valued logic.
 * evaluate() returns a Value and truth() returns 1, 0 or -1 for unknown; each hands the node kinds
 * it does not know to the other. Nodes name their operands by index into the shape, which is only
 * read here; what changes is in the EvalFrame. A failure is noted in f.error and travels on as
 * NULL or unknown, so callers must look at f.error before they use a result. New text is written
 * to the frame's arena, while substrings and trims point into their input.
 */
#include "platform/mdb/exec/evaluator.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/mdb_cli.h"
#include "platform/mdb/exec/like.h"
#include "platform/mdb/util/gbk.h"

namespace mdb {

namespace {

inline const Node& nodeAt(const EvalFrame& f, int i) { return f.shape->nodes[std::size_t(i)]; }
// n.list is where the node's arguments begin in the shape's common list; k counts from 0.
inline int listItem(const EvalFrame& f, const Node& n, int k) {
  return f.shape->lists[std::size_t(n.list + k)];
}

// Keeps the first error. Evaluation is not cut short: the NULL passes up through the operators and
// the frame remembers why.
Value failed(EvalFrame& f) {
  if (f.error == 0) f.error = kMdbEvalError;
  return Value::null();
}

bool fitsInt32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

Value columnValue(const EvalFrame& f, const Node& n) {
  assert(f.row != nullptr);
  // Tested before the bytes are read, because a NULL is stored as zeros and would look like 0 or
  // an empty text.
  if (f.nulls != nullptr && f.nulls->test(n.index, f.slot)) return Value::null();
  switch (n.colType) {
    case ColType::Int32: return Value::integer(loadInt32(f.row, n.offset));
    case ColType::Double: return Value::real(loadDouble(f.row, n.offset));
    case ColType::Text: {
      const TextView t = readTextRef(f.row + n.offset);
      return Value::text(t.data, t.len);
    }
  }
  return Value::null();
}

// The node's type, not the operands', picks double or integer arithmetic. NULL is tested first, so
// NULL / 0 is NULL and not an error.
Value arithmetic(EvalFrame& f, const Node& n, const Value& x, const Value& y) {
  if (x.isNull() || y.isNull()) return Value::null();
  if (n.type == SqlType::Double) {
    const double a = x.asDouble(), b = y.asDouble();
    double r = 0;
    switch (n.op) {
      case Op::Add: r = a + b; break;
      case Op::Sub: r = a - b; break;
      case Op::Mul: r = a * b; break;
      case Op::Div:
        if (b == 0) return failed(f);
        r = a / b;
        break;
      default: return failed(f);
    }
    // PostgreSQL refuses results that leave the double range.
    if (std::isinf(r) && !std::isinf(a) && !std::isinf(b)) return failed(f);
    // A zero from nonzero operands is an error: 1e-200 * 1e-200 would be 1e-400, which a double
    // cannot hold. 0 * 5 and 1 / Infinity are true zeros and pass.
    if (r == 0 && a != 0 && ((n.op == Op::Mul && b != 0) || (n.op == Op::Div && !std::isinf(b)))) {
      return failed(f);  // underflow
    }
    return Value::real(r);
  }
  const std::int64_t a = x.u.i, b = y.u.i;
  std::int64_t r = 0;
  switch (n.op) {
    case Op::Add:
      if (__builtin_add_overflow(a, b, &r)) return failed(f);
      break;
    case Op::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return failed(f);
      break;
    case Op::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return failed(f);
      break;
    case Op::Div:
      if (b == 0) return failed(f);
      // The quotient would be 2^63, one more than the type holds, and the division is undefined in
      // C++.
      if (a == INT64_MIN && b == -1) return failed(f);
      r = a / b;  // truncates toward zero, as both back-ends do
      break;
    case Op::Mod:
      if (b == 0) return failed(f);
      // Any remainder by -1 is 0; computing INT64_MIN % -1 would be undefined.
      r = b == -1 ? 0 : a % b;
      break;
    default: return failed(f);
  }
  // Int4 is computed in 64 bits and tested once here: 2147483647 + 1 gives 2147483648, which fails
  // as Int4 but is fine for a wider type.
  if (n.type == SqlType::Int4 && !fitsInt32(r)) return failed(f);
  return Value::integer(r);
}

// A value as text for ||.
TextView asText(EvalFrame& f, const Value& v) {
  // formatDouble() may write up to 32 bytes; a 64-bit integer needs 20 and its terminator.
  char buf[40];
  std::size_t len = 0;
  switch (v.type) {
    case VT::Text: return v.asText();
    case VT::Int:
      len = static_cast<std::size_t>(
          std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.u.i)));
      break;
    case VT::Double: len = formatDouble(v.u.d, buf); break;
    case VT::Bool:
      len = v.u.i ? 4 : 5;
      std::memcpy(buf, v.u.i ? "true" : "false", len);
      break;
    case VT::Null: break;
  }
  // buf ends with this call, so the characters move to the arena.
  char* out = f.arena->alloc(len);
  std::memcpy(out, buf, len);
  return {out, static_cast<std::uint32_t>(len)};
}

// Changes ASCII letters only, so the result has exactly the input's length.
Value changeCase(EvalFrame& f, const Value& v, bool upper) {
  char* out = f.arena->alloc(v.len);
  const char* s = v.u.s;
  std::size_t i = 0;
  while (i < v.len) {
    // Goes by whole characters because the second byte of a GBK character can equal an ASCII
    // letter: in 0x81 0x61 the 0x61 is not an 'a' and must stay.
    const std::size_t step = gbkCharLen(s + i, v.len - i);
    if (step == 1) {
      char c = s[i];
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      out[i] = c;
    } else {
      std::memcpy(out + i, s + i, step);
    }
    i += step;
  }
  return Value::text(out, v.len);
}

// Byte offset of character number `pos` (0-based), or len past the end.
std::size_t charOffset(const char* s, std::size_t len, std::int64_t pos) {
  std::size_t i = 0;
  // A position of 0 or less gives offset 0.
  while (pos > 0 && i < len) {
    i += gbkCharLen(s + i, len - i);
    --pos;
  }
  return i;
}

Value substring(EvalFrame& f, const Node& n) {
  const Value s = evaluate(f, listItem(f, n, 0));
  const Value start = evaluate(f, listItem(f, n, 1));
  if (s.isNull() || start.isNull()) return Value::null();
  std::int64_t from = start.u.i;                               // 1-based, may be before the text
  std::int64_t to = std::numeric_limits<std::int64_t>::max();  // exclusive
  if (n.count == 3) {
    const Value count = evaluate(f, listItem(f, n, 2));
    if (count.isNull()) return Value::null();
    if (count.u.i < 0) return failed(f);  // PostgreSQL refuses a negative length
    // An end past the integer range means the rest of the text, for which the maximum stands.
    if (__builtin_add_overflow(from, count.u.i, &to)) to = std::numeric_limits<std::int64_t>::max();
  }
  // Moved up only after the end was worked out, so places before the text use up the length: start
  // 0 with length 3 on "hello" ends before 4 - 1 = 3 and gives "he".
  if (from < 1) from = 1;
  if (to <= from) return Value::text(s.u.s, 0);
  const std::size_t b = charOffset(s.u.s, s.len, from - 1);
  // The second scan starts at b, so the characters before it are not walked twice.
  const std::size_t e = to == std::numeric_limits<std::int64_t>::max()
                            ? s.len
                            : b + charOffset(s.u.s + b, s.len - b, to - from);
  return Value::text(s.u.s + b, static_cast<std::uint32_t>(e - b));
}

// Compares whole characters, so a single byte never matches half of a two-byte character in the
// set.
bool inSet(const char* c, std::size_t clen, TextView set) {
  std::size_t i = 0;
  while (i < set.len) {
    const std::size_t step = gbkCharLen(set.data + i, set.len - i);
    if (step == clen && std::memcmp(set.data + i, c, clen) == 0) return true;
    i += step;
  }
  return false;
}

Value trim(EvalFrame& f, const Node& n) {
  const Value s = evaluate(f, listItem(f, n, 0));
  if (s.isNull()) return Value::null();
  TextView set{" ", 1};
  if (n.count == 2) {
    const Value chars = evaluate(f, listItem(f, n, 1));
    if (chars.isNull()) return Value::null();
    set = chars.asText();
  }
  const bool left = n.func != Func::Rtrim, right = n.func != Func::Ltrim;
  const char* p = s.u.s;
  std::size_t i = 0;
  if (left) {
    while (i < s.len) {
      const std::size_t step = gbkCharLen(p + i, s.len - i);
      if (!inSet(p + i, step, set)) break;
      i += step;
    }
  }
  std::size_t end = s.len;
  if (right) {
    // GBK cannot be read backwards, as a byte alone does not tell whether it begins a character.
    // The scan goes forward and notes the end of the last character to keep: for "ab  " that is 1,
    // then 2, and the spaces leave it at 2. If nothing is to be kept, end stays at i and the
    // result is empty.
    end = i;
    std::size_t k = i;
    while (k < s.len) {
      const std::size_t step = gbkCharLen(p + k, s.len - k);
      if (!inSet(p + k, step, set)) end = k + step;
      k += step;
    }
  }
  return Value::text(p + i, static_cast<std::uint32_t>(end - i));
}

Value function(EvalFrame& f, const Node& n) {
  switch (n.func) {
    case Func::Upper:
    case Func::Lower: {
      const Value v = evaluate(f, listItem(f, n, 0));
      if (v.isNull()) return v;
      return changeCase(f, v, n.func == Func::Upper);
    }
    case Func::Length: {
      const Value v = evaluate(f, listItem(f, n, 0));
      if (v.isNull()) return v;
      return Value::integer(static_cast<std::int64_t>(gbkCharCount(v.u.s, v.len)));
    }
    case Func::Substr: return substring(f, n);
    case Func::Trim:
    case Func::Ltrim:
    case Func::Rtrim: return trim(f, n);
    case Func::Abs: {
      const Value v = evaluate(f, listItem(f, n, 0));
      if (v.isNull()) return v;
      if (v.type == VT::Double) return Value::real(std::fabs(v.u.d));
      // Its absolute value, 2^63, has no 64-bit form.
      if (v.u.i == INT64_MIN) return failed(f);
      const std::int64_t r = v.u.i < 0 ? -v.u.i : v.u.i;
      if (n.type == SqlType::Int4 && !fitsInt32(r)) return failed(f);
      return Value::integer(r);
    }
    case Func::Round: {
      const Value v = evaluate(f, listItem(f, n, 0));
      if (v.isNull()) return v;
      // Round half to even, as PostgreSQL's round(double precision).
      return Value::real(std::nearbyint(v.asDouble()));
    }
    // Arguments after the first non-NULL one are not evaluated, so an error in them does not
    // arise.
    case Func::Coalesce:
      for (int k = 0; k < n.count; ++k) {
        const Value v = evaluate(f, listItem(f, n, k));
        // A failed argument also reads as NULL; without this test the next argument would take its
        // place.
        if (f.error != 0) return Value::null();
        if (!v.isNull()) {
          // Keeps one type for the result: coalesce over an integer 3 and a double 1.5 gives 3.0.
          if (n.type == SqlType::Double && v.type == VT::Int)
            return Value::real(static_cast<double>(v.u.i));
          return v;
        }
      }
      return Value::null();
  }
  return failed(f);
}

// Returns 1, 0 or -1 as truth() does. A negative n.c means that no escape operand was given, and
// backslash applies.
int likeTruth(EvalFrame& f, const Node& n) {
  const Value s = evaluate(f, n.a);
  const Value p = evaluate(f, n.b);
  if (s.isNull() || p.isNull()) return -1;
  int escape = '\\';
  if (n.c >= 0) {
    const Value e = evaluate(f, n.c);
    if (e.isNull()) return -1;
    // An empty escape text turns escaping off.
    if (e.len == 0) {
      escape = kNoEscape;
    } else if (e.len == 1) {
      escape = static_cast<unsigned char>(e.u.s[0]);
    } else {
      failed(f);  // the escape must be one character
      return -1;
    }
  }
  const int m = likeMatch(s.asText(), p.asText(), escape);
  if (m < 0) {
    failed(f);
    return -1;
  }
  return n.op == Op::Like ? m : 1 - m;
}

}  // namespace

// Callers rule out NULL first, as truth() does, and a text may meet only a text.
int compareValues(const Value& a, const Value& b) {
  if (a.type == VT::Text || b.type == VT::Text) {
    assert(a.type == VT::Text && b.type == VT::Text);
    return compareText(a.asText(), b.asText());
  }
  // Integers and booleans compare exactly. As doubles, 9007199254740993 and 9007199254740992 would
  // be equal.
  if (a.type != VT::Double && b.type != VT::Double) {
    return a.u.i < b.u.i ? -1 : (a.u.i > b.u.i ? 1 : 0);
  }
  return compareDouble(a.asDouble(), b.asDouble());
}

// Returns a length; buf needs 32 bytes and is not terminated for NaN and the infinities.
std::size_t formatDouble(double d, char* buf) {
  if (std::isnan(d)) {
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): counted text, length returned
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(d)) {
    const char* s = d > 0 ? "Infinity" : "-Infinity";
    const std::size_t n = std::strlen(s);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): counted text, length returned
    std::memcpy(buf, s, n);
    return n;
  }
  // Takes the fewest digits, from 15 up, that read back as the same double: 0.1 stops at 15, while
  // 0.1 + 0.2 needs 17 and gives 0.30000000000000004. 17 digits are enough for any double, so the
  // last round is not tested.
  for (int precision = 15; precision <= 17; ++precision) {
    const int n = std::snprintf(buf, 32, "%.*g", precision, d);
    if (precision == 17 || std::strtod(buf, nullptr) == d) return static_cast<std::size_t>(n);
  }
  return 0;
}

Value evaluate(EvalFrame& f, int i) {
  const Node& n = nodeAt(f, i);
  switch (n.op) {
    case Op::Column: return columnValue(f, n);
    case Op::Param: return f.params[n.index];
    case Op::Const: return f.shape->consts[std::size_t(n.index)];
    case Op::Neg: {
      const Value v = evaluate(f, n.a);
      if (v.isNull()) return v;
      if (v.type == VT::Double) return Value::real(-v.u.d);
      if (v.u.i == INT64_MIN) return failed(f);
      // Negating -2147483648 gives 2147483648, too large for Int4.
      if (n.type == SqlType::Int4 && !fitsInt32(-v.u.i)) return failed(f);
      return Value::integer(-v.u.i);
    }
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Mod: {
      // Both sides are evaluated even if the first is NULL, so an error in the second is still
      // noted.
      const Value x = evaluate(f, n.a);
      const Value y = evaluate(f, n.b);
      return arithmetic(f, n, x, y);
    }
    case Op::Concat: {
      const Value x = evaluate(f, n.a);
      const Value y = evaluate(f, n.b);
      if (x.isNull() || y.isNull()) return Value::null();
      const TextView a = asText(f, x), b = asText(f, y);
      char* out = f.arena->alloc(std::size_t(a.len) + b.len);
      // memcpy must not be given a null pointer, even for a length of 0.
      if (a.len) std::memcpy(out, a.data, a.len);
      if (b.len) std::memcpy(out + a.len, b.data, b.len);
      return Value::text(out, a.len + b.len);
    }
    case Op::Func: return function(f, n);
    // Predicates go to truth(), whose own default comes back here. A new op needs a case in one of
    // the two, or they would call each other without end.
    default: {
      const int t = truth(f, i);
      return t < 0 ? Value::null() : Value::boolean(t == 1);
    }
  }
}

int truth(EvalFrame& f, int i) {
  const Node& n = nodeAt(f, i);
  switch (n.op) {
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: {
      const Value x = evaluate(f, n.a);
      // Unknown whatever the other side is, so that side is not evaluated.
      if (x.isNull()) return -1;
      const Value y = evaluate(f, n.b);
      if (y.isNull()) return -1;
      return compareTruth(n.op, compareValues(x, y));
    }
    case Op::And: {
      const int l = truth(f, n.a);
      // False decides AND alone; the right side is then not evaluated and cannot fail.
      if (l == 0) return 0;
      // Also runs when the left is unknown, since unknown AND false is false. A left side that
      // failed can thus end in 0 with f.error set.
      const int r = truth(f, n.b);
      if (r == 0) return 0;
      return l == 1 && r == 1 ? 1 : -1;
    }
    case Op::Or: {
      const int l = truth(f, n.a);
      // The mirror of AND: one true side is enough, and unknown OR true is true.
      if (l == 1) return 1;
      const int r = truth(f, n.b);
      if (r == 1) return 1;
      return l == 0 && r == 0 ? 0 : -1;
    }
    case Op::Not: {
      const int t = truth(f, n.a);
      return t < 0 ? -1 : 1 - t;
    }
    // Never unknown; an operand that failed counts as NULL here, and only f.error tells the
    // difference.
    case Op::IsNull: return evaluate(f, n.a).isNull() ? 1 : 0;
    case Op::IsNotNull: return evaluate(f, n.a).isNull() ? 0 : 1;
    case Op::In:
    case Op::NotIn: {
      const Value x = evaluate(f, n.a);
      if (x.isNull()) return -1;
      bool sawNull = false;
      bool found = false;
      for (int k = 0; k < n.count && !found; ++k) {
        const Value y = evaluate(f, listItem(f, n, k));
        if (y.isNull()) sawNull = true;
        else if (compareValues(x, y) == 0) found = true;
      }
      if (found) return n.op == Op::In ? 1 : 0;
      // The NULL might have been the match: 2 IN (1, NULL) and 2 NOT IN (1, NULL) are both
      // unknown, while 1 IN (1, NULL) is true.
      if (sawNull) return -1;
      return n.op == Op::In ? 0 : 1;
    }
    case Op::Between:
    case Op::NotBetween: {
      const Value x = evaluate(f, n.a);
      const Value lo = evaluate(f, n.b);
      const Value hi = evaluate(f, n.c);
      // Each bound is judged alone, so one failed bound settles it: 5 BETWEEN 7 AND NULL is false
      // and its NOT form true, but 5 BETWEEN 3 AND NULL is unknown.
      const int geLo = x.isNull() || lo.isNull() ? -1 : (compareValues(x, lo) >= 0 ? 1 : 0);
      const int leHi = x.isNull() || hi.isNull() ? -1 : (compareValues(x, hi) <= 0 ? 1 : 0);
      int t;
      if (geLo == 0 || leHi == 0) t = 0;
      else if (geLo == 1 && leHi == 1) t = 1;
      else t = -1;
      if (n.op == Op::NotBetween && t >= 0) t = 1 - t;
      return t;
    }
    case Op::Like:
    case Op::NotLike: return likeTruth(f, n);
    default: {
      const Value v = evaluate(f, i);
      if (v.isNull()) return -1;
      // Reads the integer member, so a node used as a condition must give a boolean or an integer.
      return v.u.i != 0 ? 1 : 0;
    }
  }
}

}  // namespace mdb
