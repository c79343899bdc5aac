// The rows the query benchmarks read: a table of items keyed by id, read
// column by column, and the keys they ask for. The cache and the peer it is
// set against use the same keys in the same order.
#ifndef QVMDB_BENCH_ITEM_ROWS_H_
#define QVMDB_BENCH_ITEM_ROWS_H_

#include <benchmark/benchmark.h>

#include "host/result_set.h"

namespace bench {

// The item table's columns, as CREATE TABLE takes them after the name.
inline constexpr const char* kItemColumns =
    "(id INTEGER PRIMARY KEY, price NUMERIC(12,2), name VARCHAR(40), note VARCHAR(80), "
    "flag CHAR(1))";

// Reads every column of the set's rows from its current row on, as a caller
// of the cache would, and releases the set. The sum of the ids, so that the
// reads cannot be left out; -1 for no set.
inline long readItems(IR4ResultSet* set) {
  if (set == nullptr) return -1;
  long sum = 0;
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    sum += set->getIntByIndex(0);
    benchmark::DoNotOptimize(set->getDoubleByIndex(1));
    benchmark::DoNotOptimize(set->getStrByIndex(2));
    benchmark::DoNotOptimize(set->getStrByIndex(3));
    benchmark::DoNotOptimize(set->getStrByIndex(4));
  }
  set->Release();
  return sum;
}

// Keys spread over [0, below) in an order fixed by the seed (a linear
// congruential generator: cheap beside any query it feeds). One per thread.
class KeyStream {
 public:
  explicit KeyStream(unsigned seed) : state_(seed) {}
  int next(int below) {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<int>((state_ >> 4) % static_cast<unsigned>(below));
  }

 private:
  unsigned state_;
};

}  // namespace bench

#endif  // QVMDB_BENCH_ITEM_ROWS_H_
