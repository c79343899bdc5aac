// Whether a back-end value reaches its local value slot unchanged.
//
// A local "I" column holds 32 bits and a "D" column a double, while the
// back-end's columns behind them may hold more: SQLite keeps 64-bit integers
// in columns declared INTEGER, and 64-bit integers (bigint, SQLite's BIGINT)
// become "D" columns, exact only up to 2^53. The getters of a result set
// clamp or round such values without a word; these checks catch them, so
// that a copy stops instead of storing another number than the back-end's.
//
// Thread safety: pure functions over the caller's set, on the caller's
// thread.
#ifndef QVMDB_STORE_VALUE_FIT_H_
#define QVMDB_STORE_VALUE_FIT_H_

#include <string>

#include "host/result_set.h"

// The first value of a copy that did not fit its local column.
struct ValueMisfit {
  int32 column = -1;     // index in the set; -1 while every value fitted
  std::string value;     // the back-end's text of the value; a text's length
  bool tooLong = false;  // a text longer than the engine holds (kMdbMaxText)
};

// `value` is what getIntByIndex gave for column `column` of the set's
// current row: true when the cell holds exactly that number (its reading as
// a double agrees), false for a value beyond 32 bits or with a fraction.
bool intFits(IR4ResultSet* set, int32 column, int32 value);

// A "D" value is checked against its column's scale by keepsDecimal
// (store/exact_decimal.h).

// Records column and the set's text of its current value in `misfit`.
void noteMisfit(IR4ResultSet* set, int32 column, ValueMisfit* misfit);

#endif  // QVMDB_STORE_VALUE_FIT_H_
