// The back-end rows a refresh holds before it swaps them in: a set whose
// statement fails part way must not pass for the whole set.
#include "store/row_snapshot.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_result_set.h"

namespace {

using qvtest::FakeCell;
using qvtest::FakeColumn;
using qvtest::FakeResultSet;
using qvtest::intCell;
using qvtest::textCell;

FakeResultSet keyedRows(int32 count) {
  std::vector<std::vector<FakeCell>> rows;
  for (int32 id = 1; id <= count; ++id)
    rows.push_back({intCell(id), textCell("n" + std::to_string(id))});
  return FakeResultSet({{"id", 'I', 10, 0}, {"name", 'S', 20, 0}}, rows);
}

// Failing at the first, a middle and the last step leaves the rows read so
// far and says the read failed; a set read to its end is whole.
TEST(RowSnapshot, ASetThatEndsOnAFailedStepIsNotWhole) {
  const int32 key[] = {0};
  for (std::size_t failAt : {std::size_t(1), std::size_t(3), std::size_t(5)}) {
    FakeResultSet set = keyedRows(5);
    set.failNextRowAt = failAt;
    RowSnapshot rows(key, 1);
    EXPECT_FALSE(rows.append(&set)) << failAt;
    EXPECT_EQ(rows.rowCount(), static_cast<int32>(failAt)) << failAt;
  }
  FakeResultSet whole = keyedRows(5);
  RowSnapshot rows(key, 1);
  EXPECT_TRUE(rows.append(&whole));
  EXPECT_EQ(rows.rowCount(), 5);
}

}  // namespace
