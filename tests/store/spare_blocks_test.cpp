// The per-thread spare blocks of local reads. Leaks show under the
// sanitizer build's leak check, races under ThreadSanitizer.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/spare_blocks.h"

namespace {

TEST(SpareBlocks, ABlockGivenBackServesTheNextTakeOfItsSizeOnly) {
  void* first = takeSpareBlock(2001);
  ASSERT_NE(first, nullptr);
  giveSpareBlock(first, 2001);
  void* other = takeSpareBlock(64);
  EXPECT_NE(other, first) << "another size never gets it";
  EXPECT_EQ(takeSpareBlock(2001), first);
  giveSpareBlock(other, 64);
  giveSpareBlock(first, 2001);
  giveSpareBlock(nullptr, 2001);
}

// Many more blocks than a thread keeps, taken on one thread and given back
// on another that then ends: nothing may leak, wherever it was kept.
TEST(SpareBlocks, BlocksCrossThreadsAndGoWithTheThreadThatKeptThem) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) {
    blocks.push_back(takeSpareBlock(i % 2 == 0 ? 2001 : 10456));
    ASSERT_NE(blocks.back(), nullptr);
    static_cast<char*>(blocks.back())[0] = 'x';
  }
  std::thread giver([&] {
    for (int i = 0; i < 100; ++i) {
      giveSpareBlock(blocks[std::size_t(i)], i % 2 == 0 ? 2001 : 10456);
    }
    void* again = takeSpareBlock(2001);  // one of those just kept
    static_cast<char*>(again)[0] = 'y';
    giveSpareBlock(again, 2001);
  });
  giver.join();
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([] {
      for (int round = 0; round < 1000; ++round) {
        void* set = takeSpareBlock(10456);
        void* text = takeSpareBlock(2001);
        static_cast<char*>(set)[10455] = 'z';
        static_cast<char*>(text)[2000] = 'z';
        giveSpareBlock(text, 2001);
        giveSpareBlock(set, 10456);
      }
    });
  }
  for (auto& reader : readers) reader.join();
}

}  // namespace
