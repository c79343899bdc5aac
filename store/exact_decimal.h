// Whether a back-end number survives its way into a local "D" column: the
// column holds a double, and a local result set shows it with the column's
// scale ("%.*f"). A decimal (numeric(18,2) 1234567890123456.78, a bigint past
// 2^53) may have no double that shows as the back-end shows it; such a value
// must not be copied, since the copy would answer with another number.
#ifndef QVMDB_STORE_EXACT_DECIMAL_H_
#define QVMDB_STORE_EXACT_DECIMAL_H_

#include "host/qv_base.h"

// True when `value` shown with `scale` decimals (a negative scale counts as
// 0) reads as the same number as `text`, the back-end's text of the value:
// as decimals, so "2.25" and "2.250000" are one number. A text that is no
// plain decimal (an exponent, "inf", "NaN") is kept when it reads as exactly
// `value`. A NULL or empty text is kept only when `emptyIsNull` (a set that
// cannot tell a NULL shows it so, and today's copy stores it as 0).
bool keepsDecimal(const char* text, double value, int32 scale, bool emptyIsNull);

#endif  // QVMDB_STORE_EXACT_DECIMAL_H_
