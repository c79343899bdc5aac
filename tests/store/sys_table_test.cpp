// The registry of cached tables: statuses by exact name, new records in
// front, cut names never found again.
#include <gtest/gtest.h>

#include <string>

#include "store/sys_table.h"

namespace {

TEST(SysTable, StatusesFollowTheExactName) {
  CSysTable registry;
  EXPECT_EQ(registry.createSysTable(0), 0);
  EXPECT_EQ(registry.addTable("city"), 0);
  EXPECT_EQ(registry.addTable("City"), 0);
  EXPECT_EQ(registry.addTable(nullptr), -1);

  struct Case {
    const char* name;
    int32 status;
  };
  // New records start at 1 (not usable) until their load succeeds.
  for (const Case& c : {Case{"city", 1}, Case{"City", 1}, Case{"nowhere", 1}}) {
    // "nowhere" was never added, yet it reads 1 like the new records, so a status of 1 does not
    // prove that a name is registered; the -1 from setTableStatus below does tell.
    EXPECT_EQ(registry.getTableStatus(c.name), c.status) << c.name;
  }
  EXPECT_EQ(registry.setTableStatus("city", 0), 0);
  EXPECT_EQ(registry.getTableStatus("city"), 0);
  EXPECT_EQ(registry.getTableStatus("City"), 1) << "names differ by case";
  EXPECT_EQ(registry.setTableStatus("nowhere", 0), -1);
  EXPECT_EQ(registry.getTableStatus(nullptr), 1);
  EXPECT_EQ(registry.setTableStatus(nullptr, 0), -1);
}

// The plug-in's typed status and the numbers the interfaces show are one
// record: a status set either way reads back the same both ways.
TEST(SysTable, TypedStatusAndItsNumberAreOneRecord) {
  CSysTable registry;
  ASSERT_EQ(registry.addTable("t"), 0);
  EXPECT_EQ(registry.statusOf("t"), TableStatus::kSetAside);
  EXPECT_EQ(registry.statusOf("nowhere"), TableStatus::kSetAside);
  EXPECT_EQ(registry.setStatus("nowhere", TableStatus::kUsable), -1);
  struct Case {
    int32 number;  // set as a number, or -1: set as kUsable
    TableStatus typed;
    int32 shown;
  };
  for (const Case& c : {Case{-1, TableStatus::kUsable, 0}, Case{1, TableStatus::kSetAside, 1},
                        Case{0, TableStatus::kUsable, 0}, Case{2, TableStatus::kSetAside, 2}}) {
    SCOPED_TRACE(c.number);
    ASSERT_EQ(c.number < 0 ? registry.setStatus("t", TableStatus::kUsable)
                           : registry.setTableStatus("t", c.number),
              0);
    EXPECT_EQ(registry.statusOf("t"), c.typed);
    EXPECT_EQ(registry.getTableStatus("t"), c.shown);
  }
  ASSERT_EQ(registry.setStatus("t", TableStatus::kSetAside), 0);
  EXPECT_EQ(registry.getTableStatus("t"), 1);
}

TEST(SysTable, TheNewestOfTwoEqualNamesAnswers) {
  CSysTable registry;
  ASSERT_EQ(registry.addTable("t"), 0);
  ASSERT_EQ(registry.setTableStatus("t", 0), 0);
  // The older record stays at 0, so the 1 read next can come from the new record alone.
  ASSERT_EQ(registry.addTable("t"), 0);  // in front, at 1
  EXPECT_EQ(registry.getTableStatus("t"), 1);
  EXPECT_EQ(registry.setTableStatus("t", 0), 0);
  EXPECT_EQ(registry.getTableStatus("t"), 0);
}

TEST(SysTable, NamesOf64CharactersOrMoreAreNeverFoundAgain) {
  CSysTable registry;
  const std::string fits(63, 'a');
  // 64 characters, one more than fits. The last one differs from the rest, so a record cut to 63
  // would hold only b's and not equal the full name.
  const std::string cut = std::string(63, 'b') + "c";
  ASSERT_EQ(registry.addTable(fits.c_str()), 0);
  ASSERT_EQ(registry.addTable(cut.c_str()), 0);
  EXPECT_EQ(registry.setTableStatus(fits.c_str(), 0), 0);
  EXPECT_EQ(registry.getTableStatus(fits.c_str()), 0);
  // addTable returned 0 for this name too, so the loss shows only at lookup.
  EXPECT_EQ(registry.setTableStatus(cut.c_str(), 0), -1);
  EXPECT_EQ(registry.getTableStatus(cut.c_str()), 1);
}

}  // namespace
