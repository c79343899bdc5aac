// Preconditions on parameters. A failed one aborts a debug build with the
// parameter's name or condition as its text; a release build returns the
// operation's failure value instead of going on with bad input.
#ifndef QVMDB_COMMON_QV_ASSERT_H_
#define QVMDB_COMMON_QV_ASSERT_H_

#include <cassert>

#define QV_REQUIRE(cond, text, failure) \
  do {                                  \
    assert((cond) && (text));           \
    if (!(cond)) return failure;        \
  } while (0)

#define QV_REQUIRE_VOID(cond, text) \
  do {                              \
    assert((cond) && (text));       \
    if (!(cond)) return;            \
  } while (0)

#endif  // QVMDB_COMMON_QV_ASSERT_H_
