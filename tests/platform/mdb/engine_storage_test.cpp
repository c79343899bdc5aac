// The storage structures against simple models, with random operations:
// the B+tree against a std::set, the hash index against a multimap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/mdb_cli.h"
#include "platform/mdb/storage/hash_index.h"
#include "platform/mdb/storage/ordered_index.h"
#include "platform/mdb/storage/row_store.h"
#include "platform/mdb/storage/table.h"
#include "platform/mdb/storage/text_dictionary.h"
#include "platform/mdb/storage/text_heap.h"

namespace mdb {
namespace {

// A one-column int32 or text store to index.
struct Rows {
  // The index tests read values back through reader(), so a row here is just the single column at
  // offset 0: 8 bytes for an int32, or a text reference.
  explicit Rows(ColType t)
      : type(t), store(t == ColType::Text ? kTextRefSize : 8, budget), texts(budget) {}
  std::uint32_t add(std::int32_t v) {
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns the slot. reserve() is the step that can report a failure; take() then
    // hands out the slot.
    EXPECT_EQ(store.reserve(), kMdbOk);
    const std::uint32_t s = store.take();
    if (type == ColType::Int32) {
      std::memcpy(store.row(s), &v, 4);
    } else {
      // Long shared prefixes make the tree settle ties on the full text.
      const std::string t = std::string(v % 3 == 0 ? 20 : 3, 'p') + std::to_string(v);
      // Only texts longer than kInlineText get a heap block. For shorter ones the pointer stays
      // null and the reference is written without one.
      char* heap =
          t.size() > kInlineText ? texts.alloc(static_cast<std::uint32_t>(t.size())) : nullptr;
      if (heap) std::memcpy(heap, t.data(), t.size());
      writeTextRef(store.row(s), t.data(), static_cast<std::uint32_t>(t.size()), heap);
    }
    store.setLive(s, true);
    return s;
  }
  // Points at this object's own store, so a Rows must stay in place and outlive the index built on
  // its reader.
  ColumnReader reader() const { return {&store, 0, type}; }
  ColType type;
  // Declared ahead of store and texts: members are constructed in this order, and both are built
  // with the budget and destroyed before it.
  MemoryBudget budget{0, 0, 0};
  RowStore store;
  TextHeap texts;
};

class OrderedIndexModel : public ::testing::TestWithParam<ColType> {};

// Runs the same random inserts and erases on the tree and on a std::set of slots, compares full
// walks along the way, then range scans in both directions, and last empties the tree and uses it
// again.
TEST_P(OrderedIndexModel, MatchesASortedSetThroughInsertsAndErases) {
  // A fixed seed makes a failure repeat with the same steps.
  const unsigned seed = 1234;
  std::mt19937 rng(seed);
  Rows rows(GetParam());
  OrderedIndex index(rows.reader(), rows.budget);
  // Model: slots in index order (value, then slot).
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    int c;
    if (rows.type == ColType::Int32) {
      const std::int32_t x = rows.reader().int32(a), y = rows.reader().int32(b);
      c = x < y ? -1 : x > y;
    } else {
      c = compareText(rows.reader().text(a), rows.reader().text(b));
    }
    // Equal values are ordered by slot. Without this tie-break the set would treat two rows of one
    // value as the same element and drop the second.
    return c != 0 ? c < 0 : a < b;
  };
  // The comparator reads the stored rows, so a slot must leave the model before its value changes.
  std::set<std::uint32_t, decltype(less)> model(less);
  std::vector<std::uint32_t> live;
  for (int step = 0; step < 45000; ++step) {
    // Phases of growth and shrinkage, to split and empty many nodes.
    const bool grow = (step / 5000) % 2 == 0;
    // The empty check comes first, as the other branch takes a remainder by live.size(). A phase
    // of 5000 steps adds about 2000 rows at 70% inserts and removes about as many at 30%. The
    // ninth and last phase grows, so the scans below have rows to choose from.
    if (live.empty() || rng() % 100 < (grow ? 70u : 30u)) {
      // Values run from -250 to 249, few enough that duplicates are common and negative numbers
      // are covered.
      const std::int32_t v = static_cast<std::int32_t>(rng() % 500) - 250;
      const std::uint32_t s = rows.add(v);
      ASSERT_EQ(index.reserve(), kMdbOk);
      // The row is already written, because the index stores slots and compares values by reading
      // them from the rows.
      index.insert(s);
      model.insert(s);
      live.push_back(s);
    } else {
      const std::size_t k = rng() % live.size();
      const std::uint32_t s = live[k];
      live[k] = live.back();
      live.pop_back();
      // Both erases find the slot by its stored value, so they must come before the slot is
      // released for reuse.
      index.erase(s);
      model.erase(s);
      // Reused slots get other values: nothing may still read the old row.
      rows.store.setLive(s, false);
      rows.store.release(s);
    }
    // A full walk is too slow for each step. 997 does not divide the phase length of 5000, so the
    // checks land at different points of the phases.
    if (step % 997 == 0) {
      ASSERT_TRUE(index.verify()) << "step " << step << " seed " << seed;
      std::vector<std::uint32_t> walked;
      index.scan(nullptr, nullptr, false, [&](std::uint32_t s) {
        walked.push_back(s);
        return true;
      });
      ASSERT_EQ(walked, std::vector<std::uint32_t>(model.begin(), model.end())) << "step " << step;
    }
  }
  ASSERT_TRUE(index.verify());
  // Range scans both ways agree with the model.
  for (int q = 0; q < 200; ++q) {
    const std::uint32_t a = live[rng() % live.size()], b = live[rng() % live.size()];
    // Puts the pair in index order. If both picks are the same slot, the range is that one value.
    const std::uint32_t lo = less(a, b) ? a : b, hi = less(a, b) ? b : a;
    ColumnKey klo, khi;
    if (rows.type == ColType::Int32) {
      klo.i = rows.reader().int32(lo);
      khi.i = rows.reader().int32(hi);
    } else {
      klo.t = rows.reader().text(lo);
      khi.t = rows.reader().text(hi);
    }
    // Keys carry a value and no slot, and both ends are inclusive. The expected rows are therefore
    // chosen by value: a row equal to a bound belongs even if its slot lies outside lo and hi.
    std::vector<std::uint32_t> want;
    for (std::uint32_t s : model) {
      const bool geLo = rows.type == ColType::Int32
                            ? rows.reader().int32(s) >= klo.i
                            : compareText(rows.reader().text(s), klo.t) >= 0;
      const bool leHi = rows.type == ColType::Int32
                            ? rows.reader().int32(s) <= khi.i
                            : compareText(rows.reader().text(s), khi.t) <= 0;
      if (geLo && leHi) want.push_back(s);
    }
    std::vector<std::uint32_t> up, down;
    index.scan(&klo, &khi, false, [&](std::uint32_t s) {
      up.push_back(s);
      return true;
    });
    index.scan(&klo, &khi, true, [&](std::uint32_t s) {
      down.push_back(s);
      return true;
    });
    ASSERT_EQ(up, want);
    // The downward scan must be the exact mirror of the upward one, with rows of equal value in
    // falling slot order too.
    std::reverse(down.begin(), down.end());
    ASSERT_EQ(down, want);
  }
  // Emptying the tree leaves it usable.
  for (std::uint32_t s : live) index.erase(s);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.verify());
  const std::uint32_t s = rows.add(1);
  ASSERT_EQ(index.reserve(), kMdbOk);
  index.insert(s);
  EXPECT_TRUE(index.verify());
}

INSTANTIATE_TEST_SUITE_P(Types, OrderedIndexModel,
                         ::testing::Values(ColType::Int32, ColType::Text));

TEST(HashIndexModel, MatchesAMultimapThroughInsertsAndErases) {
  std::mt19937 rng(99);
  Rows rows(ColType::Int32);
  HashIndex index(rows.reader(), rows.budget);
  std::multimap<std::int32_t, std::uint32_t> model;
  std::vector<std::uint32_t> live;
  for (int step = 0; step < 60000; ++step) {
    // With 60% inserts about 12,000 rows are live at the end, some 40 for each of the 300 values.
    if (live.empty() || rng() % 100 < 60) {
      const std::int32_t v = static_cast<std::int32_t>(rng() % 300);  // many duplicates
      const std::uint32_t s = rows.add(v);
      ASSERT_EQ(index.reserve(1), kMdbOk);
      index.insert(s);
      model.emplace(v, s);
      live.push_back(s);
    } else {
      const std::size_t k = rng() % live.size();
      const std::uint32_t s = live[k];
      live[k] = live.back();
      live.pop_back();
      const std::int32_t v = rows.reader().int32(s);
      index.erase(s);
      // A multimap cannot be searched for a value and slot together, so this walks from the first
      // entry of v to the one holding the slot. The row was not released, so its value could still
      // be read above.
      for (auto it = model.lower_bound(v); it != model.end(); ++it) {
        if (it->second == s) {
          model.erase(it);
          break;
        }
      }
    }
    if (step % 1009 == 0) {
      for (std::int32_t v = 0; v < 300; v += 7) {
        // Multisets, because find() promises no order here, while a slot reported twice must still
        // show as a difference.
        std::multiset<std::uint32_t> got, want;
        ColumnKey key;
        key.i = v;
        index.find(key, [&](std::uint32_t s) { got.insert(s); });
        for (auto [it, end] = model.equal_range(v); it != end; ++it) want.insert(it->second);
        ASSERT_EQ(got, want) << "value " << v << " step " << step;
      }
    }
  }
  EXPECT_EQ(index.size(), model.size());
}

TEST(TextHeap, RecyclesBlocksOfTheSameSize) {
  MemoryBudget budget(0, 0, 0);
  TextHeap heap(budget);
  std::vector<char*> blocks;
  for (int i = 0; i < 1000; ++i) blocks.push_back(heap.alloc(100));
  const std::size_t grown = heap.bytes();
  for (char* b : blocks) heap.free(b, 100);
  // 97 and 100 both round up to 104 bytes, so the 1000 freed blocks must serve these requests
  // without the heap growing.
  for (int i = 0; i < 1000; ++i) heap.alloc(97);  // same 8-byte class
  EXPECT_EQ(heap.bytes(), grown);
}

TEST(MemoryBudget, RefusesPastTheLimitAndReusesPages) {
  MemoryBudget budget(0, 64 * 1024, 256 * 1024);
  std::vector<void*> pages;
  // Runs until a page is refused: four pages of 60 KiB make 240 KiB, and a fifth would need 300 of
  // the 256 allowed.
  for (void* p; (p = budget.allocPage(60 * 1024)) != nullptr;) pages.push_back(p);
  EXPECT_EQ(pages.size(), 4u);
  EXPECT_LE(budget.used(), 256u * 1024);
  // 240 + 32 = 272 KiB, so arrays count against the same limit as pages.
  EXPECT_EQ(budget.allocArray(32 * 1024), nullptr);
  budget.freePage(pages.back(), 60 * 1024);
  EXPECT_EQ(budget.allocPage(60 * 1024), pages.back());
  {
    MemoryBudget::LimitOverride unlimited(budget);
    void* a = budget.allocArray(1024);
    EXPECT_NE(a, nullptr);
    // Given back before the override ends, so the last request again meets 240 KiB in use and is
    // refused.
    budget.freeArray(a, 1024);
  }
  EXPECT_EQ(budget.allocArray(32 * 1024), nullptr);
}

}  // namespace
}  // namespace mdb

namespace mdb {
namespace {

// A table of one indexed int32 column and one text column, read back by row.
struct TextTable {
  TextTable()
      : table(1, "t", {{"k", "", ColType::Int32, 0}, {"s", "", ColType::Text, 0}}, budget, 0) {}
  std::uint32_t add(std::int32_t k, const std::string& s, bool nullKey = false) {
    CellInput cells[2];
    // A null key is stored with value 0, so an index that wrongly took nulls in would return extra
    // rows for key 0.
    cells[0].i = nullKey ? 0 : k;
    cells[0].null = nullKey;
    // Callers pass temporaries, so this pointer is good only during the insert and the table has
    // to keep its own copy.
    cells[1].s = s.data();
    cells[1].len = static_cast<std::uint32_t>(s.size());
    std::uint32_t slot = kNoSlot;
    EXPECT_EQ(table.insert(cells, &slot, nullKey), kMdbOk);
    return slot;
  }
  void remove(std::uint32_t slot) {
    table.unlink(slot);
    table.drop(slot);
  }
  // Copies the characters out, so the result does not depend on table memory that later changes
  // may reuse.
  std::string text(std::uint32_t slot) const {
    const TextView t = table.reader(1).text(slot);
    return std::string(t.data, t.len);
  }
  MemoryBudget budget{0, 0, 0};
  Table table;
};

// Values 0 to 9 give different texts of one length, 38 characters, so a block freed too early
// would fit the next text exactly.
std::string longText(int v) { return "a text long enough to leave the row #" + std::to_string(v); }

TEST(TextDictionary, RepeatedTextsShareACopyThatOutlivesEachRow) {
  TextTable t;
  const std::size_t empty = t.table.memoryBytes();
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 30000; ++i) slots.push_back(t.add(i, longText(i % 3)));
  // 30,000 copies of about 40 bytes would be over a MiB.
  EXPECT_LT(t.table.memoryBytes() - empty, std::size_t{1} << 20);
  // Dropping all rows of one value but one, then storing new texts of the
  // same length: a copy freed while a row still used it would be reused.
  for (std::size_t i = 3; i < slots.size(); ++i) {
    if (i % 3 == 0) t.remove(slots[i]);
  }
  for (int i = 0; i < 2000; ++i) t.add(i, longText(7 + i % 3));
  EXPECT_EQ(t.text(slots[0]), longText(0));
  EXPECT_EQ(t.text(slots[1]), longText(1));
  // Now the last row of value 0 goes as well. The texts added next may take over its copy, but not
  // those of values 1 and 2.
  t.remove(slots[0]);
  for (int i = 0; i < 2000; ++i) t.add(i, longText(4 + i % 3));
  EXPECT_EQ(t.text(slots[1]), longText(1));
  EXPECT_EQ(t.text(slots[2]), longText(2));
}

TEST(TextDictionary, PastItsMostDistinctValuesTextsTakeCopiesOfTheirOwn) {
  TextTable t;
  std::vector<std::uint32_t> slots;
  // 500 values more than the dictionary holds, so that both shared and own copies occur.
  const int distinct = static_cast<int>(TextDictionary::kMostDistinct) + 500;
  for (int round = 0; round < 2; ++round) {
    for (int v = 0; v < distinct; ++v) slots.push_back(t.add(v, longText(v)));
  }
  // Drop the first round: shared and own copies are each freed once.
  for (int v = 0; v < distinct; ++v) t.remove(slots[std::size_t(v)]);
  // These texts are all new and can move into memory freed by the first round. A copy released too
  // early or twice would then show as a changed text in a second-round row.
  for (int v = 0; v < distinct; ++v) t.add(v, longText(distinct + v));
  for (int v = 0; v < distinct; ++v) {
    ASSERT_EQ(t.text(slots[std::size_t(distinct + v)]), longText(v)) << v;
  }
}

TEST(HashIndex, GrowingWithTheTableSkipsNullsAndFindsEveryRow) {
  TextTable t;
  IndexSet dropped;
  // The index is set on the empty table, so it has to grow through the inserts alone.
  ASSERT_EQ(t.table.setIndexes(0, kMdbHashIndex, dropped), kMdbOk);
  std::multimap<std::int32_t, std::uint32_t> model;
  for (int i = 0; i < 50000; ++i) {
    // Each key comes up ten times and loses one or two of those rows to null, since 7 and 5000
    // share no factor. Of 50,000 rows 7,143 are null, which leaves 42,857 in the index.
    const bool null = i % 7 == 0;
    const std::int32_t k = i % 5000;
    const std::uint32_t s = t.add(k, "x", null);
    if (!null) model.emplace(k, s);
  }
  const HashIndex* index = t.table.hashIndex(0);
  EXPECT_EQ(index->size(), model.size());
  for (std::int32_t k = 0; k < 5000; k += 13) {
    std::multiset<std::uint32_t> got, want;
    ColumnKey key;
    key.i = k;
    index->find(key, [&](std::uint32_t s) { got.insert(s); });
    for (auto [it, end] = model.equal_range(k); it != end; ++it) want.insert(it->second);
    ASSERT_EQ(got, want) << k;
  }
}

}  // namespace
}  // namespace mdb
