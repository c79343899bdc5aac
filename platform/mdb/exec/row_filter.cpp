#include "platform/mdb/exec/row_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/mdb/exec/evaluator.h"
#include "platform/mdb/util/gbk.h"

namespace mdb {

namespace {

using Kind = ColumnTest::Kind;

// Below this many candidates in a block, testing them one by one beats
// testing every row of the block.
constexpr int kDenseFrom = 12;

// The generic target has no population count instruction, and the
// library's call costs more than these few steps.
int bitCount(std::uint64_t m) {
  m = m - ((m >> 1) & 0x5555555555555555ull);
  m = (m & 0x3333333333333333ull) + ((m >> 2) & 0x3333333333333333ull);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((m * 0x0101010101010101ull) >> 56);
}

const Node& nodeAt(const Shape& s, int i) { return s.nodes[std::size_t(i)]; }

bool constantTree(const Shape& s, int i) {
  const Node& n = nodeAt(s, i);
  if (n.op == Op::Column) return false;
  if (n.a >= 0 && !constantTree(s, n.a)) return false;
  if (n.b >= 0 && !constantTree(s, n.b)) return false;
  if (n.c >= 0 && !constantTree(s, n.c)) return false;
  for (int k = 0; k < n.count; ++k) {
    if (!constantTree(s, s.lists[std::size_t(n.list + k)])) return false;
  }
  return true;
}

// A constant operand's value; false when it is no constant, or when
// evaluating it fails (the evaluator then meets the failure per row, as
// before). Texts only as literals: a computed text would live in an arena
// that the rows' evaluation reuses.
bool constantOf(const Shape& s, int i, const Value* params, Value& out) {
  const Node& n = nodeAt(s, i);
  if (n.op == Op::Param) {
    out = params[n.index];
    return true;
  }
  if (n.op == Op::Const) {
    out = s.consts[std::size_t(n.index)];
    return true;
  }
  if (!constantTree(s, i)) return false;
  TextArena arena;
  EvalFrame f{&s, nullptr, params, &arena};
  out = evaluate(f, i);
  return f.error == 0 && out.type != VT::Text;
}

Op flipped(Op op) {
  switch (op) {
    case Op::Lt: return Op::Gt;
    case Op::Le: return Op::Ge;
    case Op::Gt: return Op::Lt;
    case Op::Ge: return Op::Le;
    default: return op;  // Eq and Ne read the same both ways
  }
}

bool isComparison(Op op) {
  return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt ||
         op == Op::Ge;
}

// `v op c` for a constant that is not NaN, with NaN above every number:
// the greater-than forms are the negated less-than-or-equal ones, which
// hold for NaN.
template <class T>
bool compareWith(Op op, T v, T c) {
  switch (op) {
    case Op::Eq: return v == c;
    case Op::Ne: return !(v == c);
    case Op::Lt: return v < c;
    case Op::Le: return v <= c;
    case Op::Gt: return !(v <= c);
    case Op::Ge: return !(v < c);
    default: return false;
  }
}

bool sameDouble(double a, double b) { return a == b || (a != a && b != b); }

template <class Load, class Pred>
std::uint64_t maskOf(const std::uint8_t* p, std::uint32_t stride, unsigned n, Load load,
                     Pred pred) {
  std::uint64_t m = 0;
  for (unsigned j = 0; j < n; ++j, p += stride) m |= std::uint64_t(pred(load(p)) ? 1 : 0) << j;
  return m;
}

// The comparison's operator out of the loop: one loop per operator.
template <class T, class Load>
std::uint64_t compareMask(Op op, T c, const std::uint8_t* p, std::uint32_t stride, unsigned n,
                          Load load) {
  switch (op) {
    case Op::Eq: return maskOf(p, stride, n, load, [c](T v) { return v == c; });
    case Op::Ne: return maskOf(p, stride, n, load, [c](T v) { return !(v == c); });
    case Op::Lt: return maskOf(p, stride, n, load, [c](T v) { return v < c; });
    case Op::Le: return maskOf(p, stride, n, load, [c](T v) { return v <= c; });
    case Op::Gt: return maskOf(p, stride, n, load, [c](T v) { return !(v <= c); });
    case Op::Ge: return maskOf(p, stride, n, load, [c](T v) { return !(v < c); });
    default: return 0;
  }
}

std::int64_t int32At(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
double int32AsDouble(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<double>(v);
}
double doubleAt(const std::uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

bool isNumeric(Kind k) {
  return k == Kind::Int || k == Kind::Real || k == Kind::RealNaN || k == Kind::IntIn ||
         k == Kind::RealIn;
}

// Rank of a test in the order they run: the likely most selective first,
// so later tests see fewer candidates. Tests cannot fail, so their order
// changes no answer.
int rankOf(const ColumnTest& t) {
  switch (t.kind) {
    case Kind::IsNull: return 0;
    case Kind::Int:
    case Kind::Real:
    case Kind::Text: return t.op == Op::Eq ? 0 : (t.op == Op::Ne ? 3 : 2);
    case Kind::IntIn:
    case Kind::RealIn:
    case Kind::TextIn:
    case Kind::Prefix: return t.negated ? 3 : 1;
    default: return 3;
  }
}

}  // namespace

int RowFilter::compile(const Shape& s, const std::vector<int>& conjuncts, const Value* params) {
  table_ = s.table;
  tests_.clear();
  ints_.clear();
  reals_.clear();
  texts_.clear();
  int compiled = 0;
  bool never = false;
  for (int c : conjuncts) {
    if (!add(s, c, params, never)) break;
    ++compiled;
    if (never) return -1;
  }
  std::stable_sort(tests_.begin(), tests_.end(),
                   [](const ColumnTest& a, const ColumnTest& b) { return rankOf(a) < rankOf(b); });
  return compiled;
}

bool RowFilter::add(const Shape& s, int conjunct, const Value* params, bool& never) {
  const Node& n = nodeAt(s, conjunct);
  if (isComparison(n.op)) {
    int column = n.a, literal = n.b;
    Op op = n.op;
    if (nodeAt(s, column).op != Op::Column) {
      std::swap(column, literal);
      op = flipped(op);
    }
    Value v;
    if (nodeAt(s, column).op != Op::Column || !constantOf(s, literal, params, v)) return false;
    return addComparison(nodeAt(s, column), op, v, never);
  }
  if (n.op == Op::Between) {
    const Node& column = nodeAt(s, n.a);
    Value lo, hi;
    if (column.op != Op::Column || !constantOf(s, n.b, params, lo) ||
        !constantOf(s, n.c, params, hi)) {
      return false;
    }
    const std::size_t before = tests_.size();
    if (addComparison(column, Op::Ge, lo, never) && addComparison(column, Op::Le, hi, never)) {
      return true;
    }
    tests_.resize(before);
    return false;
  }
  if (n.op == Op::In || n.op == Op::NotIn) return addIn(s, n, params, never);
  if (n.op == Op::Like || n.op == Op::NotLike) return addLike(s, n, params, never);
  if (n.op == Op::IsNull || n.op == Op::IsNotNull) {
    const Node& column = nodeAt(s, n.a);
    if (column.op != Op::Column) return false;
    const bool nulls = table_->nulls().column(column.index);
    if (n.op == Op::IsNull) {
      if (!nulls) never = true;
    } else if (!nulls) {
      return true;  // every row passes
    }
    ColumnTest t;
    t.kind = n.op == Op::IsNull ? Kind::IsNull : Kind::NotNull;
    t.column = column.index;
    tests_.push_back(t);
    return true;
  }
  return false;
}

ColumnTest RowFilter::testOf(const Node& column) const {
  ColumnTest t;
  t.column = column.index;
  t.offset = column.offset;
  t.nullable = table_->nulls().column(column.index);
  return t;
}

bool RowFilter::addComparison(const Node& column, Op op, const Value& v, bool& never) {
  ColumnTest t = testOf(column);
  t.op = op;
  if (v.isNull()) {
    never = true;
    return true;
  }
  if (column.colType == ColType::Text) {
    if (v.type != VT::Text) return false;
    t.kind = Kind::Text;
    t.t = v.asText();
  } else {
    if (v.type != VT::Int && v.type != VT::Double) return false;
    t.doubleColumn = column.colType == ColType::Double;
    if (!t.doubleColumn && v.type == VT::Int) {
      t.kind = Kind::Int;
      t.i = v.u.i;
    } else {
      t.d = v.asDouble();
      t.kind = t.d != t.d ? Kind::RealNaN : Kind::Real;
    }
  }
  tests_.push_back(t);
  return true;
}

bool RowFilter::addIn(const Shape& s, const Node& in, const Value* params, bool& never) {
  const Node& column = nodeAt(s, in.a);
  if (column.op != Op::Column) return false;
  ColumnTest t = testOf(column);
  t.negated = in.op == Op::NotIn;
  switch (column.colType) {
    case ColType::Int32:
      t.kind = Kind::IntIn;
      t.listAt = static_cast<std::uint32_t>(ints_.size());
      break;
    case ColType::Double:
      t.kind = Kind::RealIn;
      t.listAt = static_cast<std::uint32_t>(reals_.size());
      break;
    case ColType::Text:
      t.kind = Kind::TextIn;
      t.listAt = static_cast<std::uint32_t>(texts_.size());
      break;
  }
  bool sawNull = false;
  for (int k = 0; k < in.count; ++k) {
    Value v;
    if (!constantOf(s, s.lists[std::size_t(in.list + k)], params, v)) return false;
    if (v.isNull()) {
      sawNull = true;
      continue;
    }
    if (column.colType == ColType::Text) {
      if (v.type != VT::Text) return false;
      texts_.push_back(v.asText());
      continue;
    }
    if (v.type != VT::Int && v.type != VT::Double) return false;
    if (column.colType == ColType::Double) {
      reals_.push_back(v.asDouble());
    } else if (v.type == VT::Int) {
      ints_.push_back(v.u.i);
    } else if (v.u.d == std::floor(v.u.d) && std::fabs(v.u.d) < 9.0e15) {
      // A whole double equals the integer of its value; any other never
      // equals an integer, so it decides nothing.
      ints_.push_back(static_cast<std::int64_t>(v.u.d));
    }
  }
  // A NULL among the items leaves a row not found unknown: IN passes only
  // the rows found, NOT IN none.
  if (sawNull && t.negated) never = true;
  if (t.kind == Kind::IntIn) {
    std::sort(ints_.begin() + t.listAt, ints_.end());
    ints_.erase(std::unique(ints_.begin() + t.listAt, ints_.end()), ints_.end());
    t.listLength = static_cast<std::uint32_t>(ints_.size() - t.listAt);
  } else if (t.kind == Kind::RealIn) {
    t.listLength = static_cast<std::uint32_t>(reals_.size() - t.listAt);
  } else {
    t.listLength = static_cast<std::uint32_t>(texts_.size() - t.listAt);
  }
  if (t.listLength == 0 && !t.negated) never = true;
  tests_.push_back(t);
  return true;
}

bool RowFilter::addLike(const Shape& s, const Node& like, const Value* params, bool& never) {
  const Node& column = nodeAt(s, like.a);
  if (column.op != Op::Column || column.colType != ColType::Text || like.c >= 0) return false;
  const Node& literal = nodeAt(s, like.b);
  if (literal.op != Op::Param && literal.op != Op::Const) return false;
  Value p;
  if (!constantOf(s, like.b, params, p)) return false;
  ColumnTest t = testOf(column);
  t.negated = like.op == Op::NotLike;
  if (p.isNull()) {
    never = true;
    return true;
  }
  if (p.type != VT::Text) return false;
  // The literal part: no '_', no escape (a backslash), then only '%'.
  std::uint32_t len = 0;
  while (len < p.len && p.u.s[len] != '%') {
    if (p.u.s[len] == '_' || p.u.s[len] == '\\') return false;
    ++len;
  }
  for (std::uint32_t k = len; k < p.len; ++k) {
    if (p.u.s[k] != '%') return false;
  }
  // A lead byte at the end of the literal part is a character of its own
  // in the pattern but may begin one of two bytes in a value: LIKE then
  // tells them apart, a comparison of bytes would not.
  std::size_t at = 0, last = 1;
  while (at < len) {
    last = gbkCharLen(p.u.s + at, len - at);
    if (last == 1) {
      const unsigned char b = static_cast<unsigned char>(p.u.s[at]);
      if (at + 1 == len && b >= 0x81 && b <= 0xFE) return false;
    }
    at += last;
  }
  t.t = {p.u.s, len};
  if (len == p.len) {  // no wildcard: LIKE is equality
    t.kind = Kind::Text;
    t.op = t.negated ? Op::Ne : Op::Eq;
    t.negated = false;
  } else {
    t.kind = Kind::Prefix;
  }
  tests_.push_back(t);
  return true;
}

bool RowFilter::one(const ColumnTest& t, const std::uint8_t* row) const {
  const std::uint8_t* at = row + t.offset;
  switch (t.kind) {
    case Kind::Int: return compareWith<std::int64_t>(t.op, int32At(at), t.i);
    case Kind::Real:
      return compareWith<double>(t.op, t.doubleColumn ? doubleAt(at) : int32AsDouble(at), t.d);
    case Kind::RealNaN:
      return compareTruth(
                 t.op, compareDouble(t.doubleColumn ? doubleAt(at) : int32AsDouble(at), t.d)) != 0;
    case Kind::Text: {
      const TextView v = readTextRef(at);
      if (t.op == Op::Eq || t.op == Op::Ne) {
        const bool same =
            v.len == t.t.len && (v.len == 0 || std::memcmp(v.data, t.t.data, v.len) == 0);
        return same == (t.op == Op::Eq);
      }
      return compareTruth(t.op, compareText(v, t.t)) != 0;
    }
    case Kind::IntIn: {
      const std::int64_t v = int32At(at);
      const std::int64_t* first = ints_.data() + t.listAt;
      const std::int64_t* end = first + t.listLength;
      const bool found =
          t.listLength <= 8 ? std::find(first, end, v) != end : std::binary_search(first, end, v);
      return found != t.negated;
    }
    case Kind::RealIn: {
      const double v = doubleAt(at);
      bool found = false;
      for (std::uint32_t k = 0; k < t.listLength && !found; ++k)
        found = sameDouble(v, reals_[t.listAt + k]);
      return found != t.negated;
    }
    case Kind::TextIn: {
      const TextView v = readTextRef(at);
      bool found = false;
      for (std::uint32_t k = 0; k < t.listLength && !found; ++k) {
        const TextView& item = texts_[t.listAt + k];
        found = item.len == v.len && (v.len == 0 || std::memcmp(item.data, v.data, v.len) == 0);
      }
      return found != t.negated;
    }
    case Kind::Prefix: {
      const TextView v = readTextRef(at);
      const bool match =
          v.len >= t.t.len && (t.t.len == 0 || std::memcmp(v.data, t.t.data, t.t.len) == 0);
      return match != t.negated;
    }
    case Kind::IsNull:
    case Kind::NotNull: return true;  // told by the NULL bits alone
  }
  return false;
}

bool RowFilter::passes(std::uint32_t slot, const std::uint8_t* row) const {
  const NullBits& nulls = table_->nulls();
  for (const ColumnTest& t : tests_) {
    if (t.kind == Kind::IsNull || t.kind == Kind::NotNull) {
      if (nulls.test(t.column, slot) != (t.kind == Kind::IsNull)) return false;
      continue;
    }
    if (t.nullable && nulls.test(t.column, slot)) return false;
    if (!one(t, row)) return false;
  }
  return true;
}

// Numbers only: a dead row between live ones is read too, and its bytes may
// be anything; a text's reference there could point at freed memory.
std::uint64_t RowFilter::dense(const ColumnTest& t, const std::uint8_t* base, unsigned n) const {
  const std::uint8_t* p = base + t.offset;
  const std::uint32_t stride = table_->recordSize();
  switch (t.kind) {
    case Kind::Int: return compareMask<std::int64_t>(t.op, t.i, p, stride, n, int32At);
    case Kind::Real:
      return t.doubleColumn ? compareMask<double>(t.op, t.d, p, stride, n, doubleAt)
                            : compareMask<double>(t.op, t.d, p, stride, n, int32AsDouble);
    default: {
      std::uint64_t m = 0;
      const std::uint8_t* row = base;
      for (unsigned j = 0; j < n; ++j, row += stride) m |= std::uint64_t(one(t, row) ? 1 : 0) << j;
      return m;
    }
  }
}

std::uint64_t RowFilter::passBlock(std::uint32_t first, std::uint64_t mask) const {
  const NullBits& nulls = table_->nulls();
  const std::size_t word = first >> 6;
  const unsigned lo = static_cast<unsigned>(__builtin_ctzll(mask));
  const unsigned hi = 63u - static_cast<unsigned>(__builtin_clzll(mask));
  const std::uint8_t* base = table_->row(first + lo);
  const std::uint32_t stride = table_->recordSize();
  // Pages hold a power of two rows, mostly more than 64; when a block
  // straddles two, its rows are found one by one.
  const bool contiguous = table_->row(first + hi) == base + std::size_t(hi - lo) * stride;
  for (const ColumnTest& t : tests_) {
    if (mask == 0) break;
    if (t.kind == Kind::IsNull) {
      mask &= nulls.word(t.column, word);
      continue;
    }
    if (t.kind == Kind::NotNull || t.nullable) mask &= ~nulls.word(t.column, word);
    if (t.kind == Kind::NotNull) continue;
    if (contiguous && isNumeric(t.kind) && bitCount(mask) >= kDenseFrom) {
      mask &= dense(t, base, hi - lo + 1) << lo;
      continue;
    }
    for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
      const unsigned b = static_cast<unsigned>(__builtin_ctzll(bits));
      if (!one(t, table_->row(first + b))) mask &= ~(std::uint64_t(1) << b);
    }
  }
  return mask;
}

}  // namespace mdb
