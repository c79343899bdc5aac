// The server's snapshot text and the question the change capture asks of
// it: has this transaction ended? Ids past 2^32 (a later epoch) and a
// snapshot across the 32-bit wrap included.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/capture/snapshot.h"

namespace {

using qvrt::capture::Snapshot;

TEST(CaptureSnapshot, WhichTransactionsItSeesAsEnded) {
  struct Case {
    const char* snapshot;
    std::uint32_t xid;
    bool sees;
  };
  const std::vector<Case> cases = {
      {"100:105:", 99, true},
      {"100:105:", 104, true},  // between xmin and xmax, not running
      {"100:105:", 105, false},
      {"100:105:", 4000, false},
      {"100:105:100,103", 100, false},
      {"100:105:100,103", 103, false},
      {"100:105:100,103", 101, true},
      // Epoch 1: the stream's 32-bit ids are the low halves.
      {"4294967396:4294967401:4294967398", 102, false},
      {"4294967396:4294967401:4294967398", 104, true},
      {"4294967396:4294967401:4294967398", 105, false},
      // xmin before the wrap, xmax after it (low half 5).
      {"4294967290:4294967301:4294967294", 4294967291u, true},
      {"4294967290:4294967301:4294967294", 4294967294u, false},
      {"4294967290:4294967301:4294967294", 3, true},
      {"4294967290:4294967301:4294967294", 5, false},
  };
  for (const Case& c : cases) {
    Snapshot snapshot;
    ASSERT_TRUE(snapshot.read(c.snapshot)) << c.snapshot;
    EXPECT_EQ(snapshot.sees(c.xid), c.sees) << c.snapshot << " " << c.xid;
  }
}

TEST(CaptureSnapshot, TextsThatAreNoSnapshotAreRefusedAndChangeNothing) {
  Snapshot snapshot;
  ASSERT_TRUE(snapshot.read("10:20:15"));
  for (const char* text : {"", "abc", "10:20", "10:20:15:1", "10:x:", "10:20:15,",
                           "-1:20:", "10:20:,15", "10:123456789012345678901:"}) {
    EXPECT_FALSE(snapshot.read(text)) << text;
  }
  EXPECT_FALSE(snapshot.sees(15));
  EXPECT_TRUE(snapshot.sees(16));
  EXPECT_FALSE(snapshot.sees(20));
}

}  // namespace
