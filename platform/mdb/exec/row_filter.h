// The leading residual conjuncts of a select that test one column against
// constants, compiled at each fetch (the constants' values are known only
// then) into typed tests: comparisons with a number or a text, IN lists,
// BETWEEN, LIKE 'prefix%', IS [NOT] NULL. A scan tests a block of 64 rows
// at a time with plain loads and compares instead of walking the expression
// tree per row; an index's candidates are tested one at a time the same way.
// The tests answer as the evaluator does, NULLs included: a row passes only
// when every conjunct is true, so a NULL column fails every test but IS
// NULL, and a NULL constant fails every row. The conjuncts after the first
// one of another form stay with the evaluator, in their order, so a failing
// expression fails for the same rows as before.
//
// Used by the thread of the statement's session under at least the shared
// hold; valid for one fetch (texts point into the statement's literals).
#ifndef QVMDB_PLATFORM_MDB_EXEC_ROW_FILTER_H_
#define QVMDB_PLATFORM_MDB_EXEC_ROW_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mdb/prepared/shape.h"
#include "platform/mdb/prepared/value.h"
#include "platform/mdb/storage/table.h"

namespace mdb {

struct ColumnTest {
  enum class Kind : std::uint8_t {
    Int,      // an Int32 column against an integer
    Real,     // a number column against a double that is not NaN
    RealNaN,  // a number column against NaN, which equals NaN and is above every number
    Text,     // a text column against a text
    IntIn,    // an Int32 column in a list of integers
    RealIn,   // a Double column in a list of doubles
    TextIn,   // a text column in a list of texts
    Prefix,   // a text column LIKE a pattern that is a prefix and then '%'
    IsNull,
    NotNull,
  };
  Kind kind = Kind::Int;
  Op op = Op::Eq;             // the comparisons' operator
  bool negated = false;       // NOT IN, NOT LIKE
  bool doubleColumn = false;  // Real, RealNaN: the column holds doubles, else Int32
  bool nullable = false;      // the column has held a NULL, which fails the test
  int column = 0;
  std::uint32_t offset = 0;
  std::int64_t i = 0;
  double d = 0;
  TextView t{nullptr, 0};
  std::uint32_t listAt = 0, listLength = 0;  // IN: the filter's list of this kind
};

class RowFilter {
 public:
  // Compiles the conjuncts from the first on while they take a typed form;
  // the number compiled, or -1 when one of them passes no row at all (a
  // NULL constant, IS NULL on a column that never held one).
  int compile(const Shape& s, const std::vector<int>& conjuncts, const Value* params);

  bool empty() const { return tests_.empty(); }
  // Where in the record the first test reads (0 when it reads only NULL bits).
  std::uint32_t leadOffset() const { return tests_.empty() ? 0 : tests_.front().offset; }
  // REQUIRES: slot is live and `row` is its record.
  bool passes(std::uint32_t slot, const std::uint8_t* row) const;
  // Of the rows in `candidates` (bit k for slot first + k; first is a
  // multiple of 64; every candidate live), those that pass.
  std::uint64_t passBlock(std::uint32_t first, std::uint64_t candidates) const;

 private:
  // One conjunct into tests_; false when it takes no typed form. Sets
  // `never` when it passes no row.
  bool add(const Shape& s, int conjunct, const Value* params, bool& never);
  ColumnTest testOf(const Node& column) const;
  bool addComparison(const Node& column, Op op, const Value& v, bool& never);
  bool addIn(const Shape& s, const Node& in, const Value* params, bool& never);
  bool addLike(const Shape& s, const Node& like, const Value* params, bool& never);
  bool one(const ColumnTest& t, const std::uint8_t* row) const;
  std::uint64_t dense(const ColumnTest& t, const std::uint8_t* base, unsigned n) const;

  const Table* table_ = nullptr;
  std::vector<ColumnTest> tests_;
  std::vector<std::int64_t> ints_;
  std::vector<double> reals_;
  std::vector<TextView> texts_;
};

}  // namespace mdb

#endif
