// CMdbTools against the real local engine: describing a back-end set,
// creating tables with their indexes, copying rows in batches, replacing
// the rows of a condition, and the reports of every failure.
#include "store/mdb_tools.h"
#include "common/report_locations.h"
#include "platform/mdb/mdb_debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_result_set.h"
#include "tests/support/recording_log.h"
#include "tests/support/store_engine_fixture.h"

namespace {

using qvtest::doubleCell;
using qvtest::EngineTest;
using qvtest::FakeCell;
using qvtest::FakeColumn;
using qvtest::FakeResultSet;
using qvtest::intCell;
using qvtest::nullCell;
using qvtest::RecordingLog;
using qvtest::TableRecord;
using qvtest::textCell;
using Entries = std::vector<RecordingLog::Entry>;

// The order of the columns is relied on throughout: row() builds its cells in this order, tests
// swap the price by index 2, and dropping the last element drops flag. The width is no limit for
// the copy: name is 64 wide here, yet texts of 2000 characters are stored through it.
const std::vector<FakeColumn> kColumns = {
    {"id", 'I', 10, 0}, {"name", 'S', 64, 0}, {"price", 'D', 12, 2}, {"flag", 'C', 1, 0}};

// Cells come in the order of kColumns, so both must change together. The default price 1.5 reads
// the same at the column's scale of 2, which lets these rows pass the exactness check that other
// tests provoke on purpose.
std::vector<FakeCell> row(int32 id, std::string name = "n", double price = 1.5,
                          std::string flag = "Y") {
  return {intCell(id), textCell(std::move(name)), doubleCell(price), textCell(std::move(flag))};
}

// Ids run upwards from firstId, so rows(3, 10) has the ids 10, 11 and 12. Tests that mix two sets
// give them separate ranges and can then tell by id which set a stored row came from. A count of 0
// gives an empty set.
std::vector<std::vector<FakeCell>> rows(int32 count, int32 firstId = 1) {
  std::vector<std::vector<FakeCell>> result;
  for (int32 i = 0; i < count; ++i) result.push_back(row(firstId + i));
  return result;
}

// The rows of a local table, each column as text (a NULL as "(NULL)"), read
// with the engine's own interface so that the tools are not checked against
// themselves.
std::vector<std::vector<std::string>> readTable(int session, const TableInfo& table,
                                                const char* where = nullptr) {
  // The condition goes into the statement as it stands, so a caller writes it in the engine's SQL,
  // without the word where.
  std::string sql = std::string("select * from ") + table.szTableName;
  if (where != nullptr) sql += std::string(" where ") + where;
  std::vector<std::vector<std::string>> result;
  const int statement = cli_statement(session, sql.c_str());
  // A fatal assertion needs a function returning void, so the failure is recorded here and an
  // empty result returned. Callers that index into the result therefore assert its size first.
  EXPECT_GE(statement, 0) << sql;
  if (statement < 0) return result;
  // Each column gets a place in all three value vectors, though just the one matching its type is
  // bound. The vectors have their full size before the first binding and must not grow afterwards,
  // because the statement is given the addresses of their elements.
  std::vector<int32> ints(table.iFieldNum);
  std::vector<double> doubles(table.iFieldNum);
  std::vector<std::vector<char>> texts(table.iFieldNum, std::vector<char>(kTextBufferSize));
  std::vector<int> nulls(table.iFieldNum);
  for (int32 i = 0; i < table.iFieldNum; ++i) {
    const FieldDescriptor& f = table.pFields[i];
    // A code other than int32 or double is read as text, and the text buffer has kTextBufferSize
    // bytes. The same three-way choice decides below how the value is printed, so both places must
    // agree.
    void* var = f.type == kMdbInt32    ? static_cast<void*>(&ints[i])
                : f.type == kMdbDouble ? static_cast<void*>(&doubles[i])
                                       : static_cast<void*>(texts[i].data());
    EXPECT_EQ(cli_column(statement, f.name, f.type, &nulls[i], var), 0) << f.name;
  }
  // The fetch comes after all bindings, and each successful get_next then fills the bound
  // variables with one row. The values are copied out inside the loop because the next row goes
  // into the same variables.
  EXPECT_GE(cli_fetch(statement, 0), 0);
  while (cli_get_next(statement) == 0) {
    std::vector<std::string> values;
    for (int32 i = 0; i < table.iFieldNum; ++i) {
      const int type = table.pFields[i].type;
      char number[64];
      // The NULL indicator is looked at before the type: the value alone could not tell a NULL
      // from a 0 or an empty text, a difference that the tests of copied NULLs depend on.
      if (nulls[i] == kMdbNullValue) {
        values.emplace_back("(NULL)");
      } else if (type == kMdbInt32) {
        std::snprintf(number, sizeof number, "%d", ints[i]);
        values.emplace_back(number);
      } else if (type == kMdbDouble) {
        // With %g a double is shown with up to six significant digits and no trailing zeros: 3.25
        // gives "3.25" and 1e10 gives "1e+10". Expected texts in the tests must be written in that
        // form.
        std::snprintf(number, sizeof number, "%g", doubles[i]);
        values.emplace_back(number);
      } else {
        values.emplace_back(texts[i].data());
      }
    }
    result.push_back(values);
  }
  // The statement is freed before its transaction ends. The commit acts on the whole session, so
  // calling this helper also commits whatever the test still had pending there; a check of
  // uncommitted state has to come before it.
  cli_free(statement);
  cli_commit(session);
  return result;
}

// Asks the engine itself which index each column has, in column order, so a test sees what was
// really created and not what the descriptors asked for. The engine's array is released with free,
// unlike the descriptors made by CMdbTools, which go with delete[]. A result of 0 or less gives an
// empty vector.
std::vector<int32> indexFlags(int session, const char* table) {
  FieldDescriptor* fields = nullptr;
  const int n = cli_describe(session, table, &fields);
  std::vector<int32> flags;
  for (int i = 0; i < n; ++i) flags.push_back(fields[i].flags);
  std::free(fields);
  return flags;
}

// ---------------------------------------------------------------------------
// Describing a back-end set.

TEST(DescribeTest, MapsTypeLettersAndCopiesTheColumns) {
  const std::string longName(300, 'n');
  FakeResultSet set({{"i", 'I', 10, 0},
                     {"d", 'D', 12, 3},
                     {"c", 'C', 1, 0},
                     {"s", 'S', 200, 0},
                     {"x", 'X', 7, 0},
                     {longName, 'S', 5, 1}},
                    {});
  TableRecord table("T");
  CMdbTools tools(nullptr);
  // Starts at a value the call cannot leave by chance, so the count checked below must have been
  // written by it.
  int32 count = -1;
  FieldDescriptor* fields = tools.createDescriptorByResultSet(&set, &table.info, &count);
  ASSERT_NE(fields, nullptr);
  table.info.pFields = fields;
  ASSERT_EQ(count, 6);

  struct Expected {
    int type;
    const char* name;
    char letter;
    int32 width;
    int32 scale;
  };
  // A name of 300 characters is kept with its first 255, and describing still succeeds. Two long
  // names that differ only after that point would therefore look the same locally.
  const std::string cut(255, 'n');
  const Expected expected[] = {{4, "i", 'I', 10, 0}, {7, "d", 'D', 12, 3},
                               {9, "c", 'C', 1, 0},  {9, "s", 'S', 200, 0},
                               {0, "x", 'X', 7, 0},  {9, cut.c_str(), 'S', 5, 1}};
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const ColumnInfo& column = table.info.pColumns[i];
    EXPECT_EQ(fields[i].type, expected[i].type);
    EXPECT_STREQ(column.szName, expected[i].name);
    EXPECT_EQ(column.cType, expected[i].letter);
    EXPECT_EQ(column.iWidth, expected[i].width);
    EXPECT_EQ(column.iScale, expected[i].scale);
    // The engine keeps the descriptor's name pointer: it must be the record's.
    EXPECT_EQ(fields[i].name, column.szName);
    // The record was made without indexes, so no column may carry a flag.
    EXPECT_EQ(fields[i].flags, 0);
    EXPECT_EQ(fields[i].refTableName, nullptr);
    EXPECT_EQ(fields[i].inverseRefFieldName, nullptr);
  }
}

TEST(DescribeTest, TakesFlagsFromTheFirstIndexOfExactlyThatName) {
  FakeResultSet set({{"a", 'I', 10, 0}, {"b", 'S', 10, 0}, {"c", 'D', 10, 2}, {"d", 'I', 1, 0}},
                    {});
  // In list order: a hash index on a shadows a later ordered one; "B" is
  // not b; "d " is not d.
  TableRecord table("T", {{"a", 1}, {"a", 2}, {"B", 1}, {"c", 2}, {"d ", 1}});
  CMdbTools tools(nullptr);
  int32 count = 0;
  table.info.pFields = tools.createDescriptorByResultSet(&set, &table.info, &count);
  ASSERT_NE(table.info.pFields, nullptr);
  std::vector<int32> flags;
  for (int i = 0; i < count; ++i) flags.push_back(table.info.pFields[i].flags);
  // The index type is passed on unchanged as the flag, whatever the column's type: a gets 1 from
  // its first entry, c gets 2, while b and d match no entry and stay 0.
  EXPECT_EQ(flags, (std::vector<int32>{1, 0, 2, 0}));
}

TEST(DescribeTest, FailuresReportAndLeaveNoDescriptors) {
  // The last field tells how far describing got. Without any column it fails before column records
  // exist; a failure at a later column leaves them attached to the table. So a caller must judge
  // success by the returned pointer and not by pColumns.
  struct Case {
    const char* name;
    std::vector<FakeColumn> columns;
    const char* where;
    bool columnsAttached;
  };
  const Case cases[] = {
      {"no_column", {}, qvloc::kToolsDescribeGetColCount, false},
      {"column_without_name",
       {{"a", 'I', 1, 0}, {std::nullopt, 'I', 1, 0}},
       qvloc::kToolsDescribeGetColName,
       true},
      {"no_such_type",
       {{"a", 'I', 1, 0}, {"b", qvtype::kNoColumn, 1, 0}},
       qvloc::kToolsDescribeGetColType,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResultSet set(c.columns, {});
    TableRecord table("T");
    RecordingLog log;
    CMdbTools tools(&log);
    int32 count = -1;
    EXPECT_EQ(tools.createDescriptorByResultSet(&set, &table.info, &count), nullptr);
    // A failure sets the count to 0, so a caller that stores it as the number of fields does not
    // keep a stale or negative one.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(table.info.pColumns != nullptr, c.columnsAttached);
    // Comparing the whole list also proves that one failure makes one report, carrying just the
    // table's name.
    EXPECT_EQ(log.entries(), (Entries{{c.where, 14503, {"T"}}}));

    // Without a log service the outcome is the same.
    CMdbTools quiet(nullptr);
    // Set back to -1 so that the 0 below comes from this second call. The table may still carry
    // the columns of the failed attempt, which must not change the outcome.
    count = -1;
    EXPECT_EQ(quiet.createDescriptorByResultSet(&set, &table.info, &count), nullptr);
    EXPECT_EQ(count, 0);
  }
}

TEST(DescribeTest, DescribingAgainReplacesTheColumns) {
  FakeResultSet first({{"a", 'I', 1, 0}}, {});
  FakeResultSet second({{"b", 'S', 1, 0}, {"c", 'D', 1, 1}}, {});
  TableRecord table("T");
  CMdbTools tools(nullptr);
  int32 count = 0;
  FieldDescriptor* old = tools.createDescriptorByResultSet(&first, &table.info, &count);
  ASSERT_NE(old, nullptr);
  // The returned array is the caller's to delete. It goes before the second description because
  // its names point into the column records of the first, which are about to be replaced.
  delete[] old;
  table.info.pFields = tools.createDescriptorByResultSet(&second, &table.info, &count);
  ASSERT_NE(table.info.pFields, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(table.info.pColumns[0].szName, "b");
  // Compares addresses, not texts: the new descriptor must point into the new column records, as a
  // pointer into the replaced ones would dangle.
  EXPECT_EQ(table.info.pFields[1].name, table.info.pColumns[1].szName);
}

// ---------------------------------------------------------------------------
// Creating tables.

class StoreTest : public EngineTest {
 public:
  // Describes `set` into `table` the way the start-up load does.
  void describe(FakeResultSet& set, TableRecord& table) {
    // A separate CMdbTools without a log does the describing, so the log of the test holds just
    // the reports of the call under test.
    CMdbTools tools(nullptr);
    int32 count = 0;
    table.info.pFields = tools.createDescriptorByResultSet(&set, &table.info, &count);
    // The count comes back through an argument and is stored here by the caller. The copy needs
    // both pFields and iFieldNum; a test that describes by hand has to set both as well.
    table.info.iFieldNum = count;
    ASSERT_NE(table.info.pFields, nullptr);
  }
  // Reports carry the session number as decimal text. It is read at each call because a test may
  // switch to another session part-way.
  std::string sessionText() const { return std::to_string(session); }
};

TEST_F(StoreTest, CreateTableAppliesEveryConfiguredIndex) {
  FakeResultSet set({{"h", 'I', 1, 0}, {"o", 'S', 9, 0}, {"n", 'D', 5, 2}, {"other", 'I', 1, 0}},
                    {});
  // An index configured with a kind the reader did not recognise has type 0.
  TableRecord table("T", {{"h", 1}, {"o", 2}, {"other", 0}});
  describe(set, table);
  CMdbTools tools(nullptr);
  EXPECT_EQ(tools.createTable(session, "T", table.info.pFields, table.info.iFieldNum), 0);
  // Columns h and o get the hash and the ordered index. Column n has no entry and other has one of
  // type 0: both end without an index, and the type 0 entry does not make the creation fail.
  EXPECT_EQ(indexFlags(session, "T"), (std::vector<int32>{1, 2, 0, 0}));
}

TEST_F(StoreTest, CreateTableUsesAnExistingTableWithoutTouchingItsIndexes) {
  FakeResultSet set({{"a", 'I', 1, 0}, {"b", 'S', 9, 0}}, {});
  TableRecord plain("T");
  describe(set, plain);
  CMdbTools tools(nullptr);
  ASSERT_EQ(tools.createTable(session, "T", plain.info.pFields, 2), 0);
  cli_commit(session);

  // Same columns (-19), now configured with indexes: nothing may change.
  TableRecord indexed("T", {{"a", 1}, {"b", 2}});
  describe(set, indexed);
  RecordingLog log;
  CMdbTools reporting(&log);
  // An existing table counts as success, so the caller can go on and fill it. The consequence is
  // that a changed index configuration has no effect on a table that is already there.
  EXPECT_EQ(reporting.createTable(session, "T", indexed.info.pFields, 2), 0);
  EXPECT_EQ(indexFlags(session, "T"), (std::vector<int32>{0, 0}));
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(StoreTest, CreateTableReportsTheEngineResult) {
  // The descriptor has no name, which the engine refuses as a bad argument. This is a failure
  // other than the table already existing, and so one that must be reported.
  FieldDescriptor fields[] = {{kMdbInt32, 0, nullptr, nullptr, nullptr}};
  RecordingLog log;
  CMdbTools tools(&log);
  // The method returns its own -1; the engine's code appears just in the report, as its third
  // value after the table and the session.
  EXPECT_EQ(tools.createTable(session, "T", fields, 1), -1);
  const Entries entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].where, qvloc::kToolsCreateTableCliCreateTable);
  EXPECT_EQ(entries[0].number, 14504);
  ASSERT_EQ(entries[0].values.size(), 3u);
  EXPECT_EQ(entries[0].values[0], "T");
  EXPECT_EQ(entries[0].values[1], sessionText());
  EXPECT_EQ(entries[0].values[2], std::to_string(kMdbBadArgument));
}

// ---------------------------------------------------------------------------
// Copying a back-end set.

// Past its first 1001 rows a set is read ahead on a second thread in
// batches: every row must still arrive whole and in its place.
TEST_F(StoreTest, LongSetsArriveRowForRow) {
  std::vector<std::vector<FakeCell>> source;
  for (int32 id = 1; id <= 5000; ++id) {
    // The order of the tests decides: id 35 is a multiple of both 5 and 7 and gets the null text
    // pointer. Id 7 gets 2000 times the letter h. As length and letter vary from row to row, text
    // left over from a neighbouring row would show.
    FakeCell name = id % 5 == 0   ? nullCell()
                    : id % 7 == 0 ? textCell(std::string(2000, static_cast<char>('a' + id % 26)))
                                  : textCell("name-" + std::to_string(id));
    FakeCell price = id % 3 == 0 ? qvtest::sqlNull() : doubleCell(id * 0.5);
    source.push_back({intCell(id), name, price, textCell(id % 2 ? "Y" : "N")});
  }
  FakeResultSet set(kColumns, source);
  TableRecord table("T");
  describe(set, table);
  CMdbTools tools(nullptr);
  ASSERT_EQ(tools.insertSetToMdb(session, &set, &table.info, 0), 0);
  EXPECT_EQ(table.info.iRecordCount.load(), 5000);
  // The ids lie on both sides of the change of threads (1001 and 1002), further on in the part
  // read ahead, and at the very end. They cover each kind of name too: 5 has a null pointer, 7 a
  // long text, 1 a short one.
  for (int32 id : {1, 5, 7, 1001, 1002, 1024, 2025, 3070, 4998, 5000}) {
    // Must follow the same order of tests as the source above. A null text pointer is expected as
    // the empty text, not as "(NULL)".
    std::string name = id % 5 == 0   ? ""
                       : id % 7 == 0 ? std::string(2000, static_cast<char>('a' + id % 26))
                                     : "name-" + std::to_string(id);
    char price[32];
    std::snprintf(price, sizeof(price), "%.2f", id * 0.5);
    auto stored = readTable(session, table.info, ("id = " + std::to_string(id)).c_str());
    ASSERT_EQ(stored.size(), 1u) << id;
    EXPECT_EQ(stored[0][1], name) << id;
    EXPECT_EQ(stored[0][2], id % 3 == 0 ? "(NULL)" : qvtest::doubleCell(id * 0.5).text) << id;
    EXPECT_EQ(stored[0][3], id % 2 ? "Y" : "N") << id;
  }
  // Integer division gives 1666, the number of multiples of 3 up to 5000. Counting over the whole
  // table catches a NULL that slipped into a row not sampled above.
  EXPECT_EQ(readTable(session, table.info, "price is null").size(), 5000u / 3);
}

// The set throws, or its nextRow fails as a statement that failed
// mid-stream (the set then looks ended), while the caller's thread reads it
// (500) or while the second thread reads ahead (3000): either way the copy
// fails with -6, never passing a short copy for the whole, and keeps the
// rows it stored before.
TEST_F(StoreTest, ReadFailureOfASetFailsTheCopy) {
  for (const bool throws : {true, false}) {
    // Row 500 lies within the first 1001 rows and row 3000 well past them, so both reading paths
    // meet both kinds of failure.
    for (std::size_t failAt : {std::size_t(500), std::size_t(3000)}) {
      FakeResultSet set(kColumns, rows(5000));
      if (throws) {
        set.onNextRow = [failAt](std::size_t read) {
          if (read == failAt) throw std::runtime_error("connection lost");
        };
      } else {
        set.failNextRowAt = failAt;
      }
      // The four runs share one database, so each needs a table of its own, such as T500x for the
      // throwing run and T500f for the failing one.
      const std::string name = "T" + std::to_string(failAt) + (throws ? "x" : "f");
      TableRecord table(name.c_str());
      describe(set, table);
      RecordingLog log;
      CMdbTools tools(&log);
      EXPECT_EQ(tools.insertSetToMdb(session, &set, &table.info, 0), -6) << failAt;
      EXPECT_EQ(log.at(qvloc::kToolsInsertSetDoInsert).size(), 1u) << failAt;
      // Whichever thread met the failure, the tools must not be left with an open transaction, or
      // later work on this session would join it.
      EXPECT_EQ(tools.inTrans(), 0) << failAt;
      // The rows stored before the failure are not taken back. After a -6 the table may hold part
      // of the set, so a caller must not treat it as loaded.
      EXPECT_EQ(readTable(session, table.info, "id = 1").size(), 1u) << failAt;
    }
  }
}

// Numbers that their local column cannot hold exactly stop the copy, on the
// caller's thread (row 2) and on the reading-ahead one (row 3000), with a
// report naming the table, the column and the back-end's text of the value.
// Cells as a back-end gives them: the text, the int32 reading (clamped, cut)
// and the double reading (rounded).
TEST_F(StoreTest, NumbersThatDoNotFitTheirColumnStopTheCopy) {
  const std::vector<FakeColumn> columns = {{"i", 'I', 10, 0}, {"d", 'D', 19, 0}};
  // From 2^53 on, neighbouring doubles are 2 apart. The text 9007199254740993 is therefore read as
  // 9007199254740992 and shown as another number than the back-end gave, while 9007199254740994
  // has a double of its own and passes.
  const double two53 = 9007199254740992.0;
  struct Case {
    const char* what;
    FakeCell i, d;
    const char* misfitColumn;  // nullptr: the row fits
    const char* value;
  } cases[] = {
      {"32-bit limits", intCell(2147483647), {"9007199254740992", 0, two53}, nullptr, nullptr},
      {"lowest int32",
       intCell(-2147483647 - 1),
       {"-9007199254740992", 0, -two53},
       nullptr,
       nullptr},
      {"2^53 + 2 has its double", intCell(1), {"9007199254740994", 0, two53 + 2}, nullptr, nullptr},
      {"a real double", intCell(1), {"1e+20", 0, 1e20}, nullptr, nullptr},
      {"a real double as fixed text",
       intCell(1),
       {"100000000000000000000.000000", 0, 1e20},
       nullptr,
       nullptr},
      // Shown with the column's no decimals it would read 0.
      {"a decimal finer than the column's scale", intCell(1), {"0.1", 0, 0.1}, "d", "0.1"},
      {"beyond 32 bits", {"2147483648", 2147483647, 2147483648.0}, intCell(1), "i", "2147483648"},
      {"beyond 32 bits below",
       {"-5000000000", -2147483647 - 1, -5e9},
       intCell(1),
       "i",
       "-5000000000"},
      {"a fraction", {"2.5", 2, 2.5}, intCell(1), "i", "2.5"},
      {"2^53 + 1", intCell(1), {"9007199254740993", 0, two53}, "d", "9007199254740993"},
      {"-(2^53 + 1)", intCell(1), {"-9007199254740993", 0, -two53}, "d", "-9007199254740993"},
      {"a decimal past 2^53",
       intCell(1),
       {"9007199254740992.5", 0, two53},
       "d",
       "9007199254740992.5"},
      {"beyond 64 bits",
       intCell(1),
       {"123456789012345678901234567890", 0, 1.2345678901234568e29},
       "d",
       "123456789012345678901234567890"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Indexes 1 and 2999 are the rows 2 and 3000, which puts the value once before and once after
    // the 1001 rows read on the caller's thread.
    for (std::size_t at : {std::size_t(1), std::size_t(2999)}) {
      SCOPED_TRACE(std::string(c.what) + " at row " + std::to_string(at + 1));
      // The other rows hold zeros, which fit both columns, so the planted row is the one possible
      // misfit. Even at index 2999 another 1000 rows follow it, which gives the check that the
      // copy stopped something to measure.
      std::vector<std::vector<FakeCell>> source(4000, {intCell(0), doubleCell(0)});
      source[at] = {c.i, c.d};
      FakeResultSet set(columns, source);
      const std::string name = "N" + std::to_string(n++);
      TableRecord table(name.c_str());
      describe(set, table);
      RecordingLog log;
      CMdbTools tools(&log);
      const int32 result = tools.insertSetToMdb(session, &set, &table.info, 0);
      const auto reports = log.at(qvloc::kToolsInsertSetDoInsertValueDoesNotFit);
      if (c.misfitColumn == nullptr) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(reports.empty());
        continue;
      }
      EXPECT_EQ(result, -6);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].values, (std::vector<std::string>{name, c.misfitColumn, c.value}));
      // A misfit makes two reports: the one naming the value, then the general one of the failed
      // copy. The second must not be repeated, although two threads can be at work.
      EXPECT_EQ(log.at(qvloc::kToolsInsertSetDoInsert).size(), 1u);
      EXPECT_LT(readTable(session, table.info).size(), 4000u) << "the copy stopped";
    }
  }
}

TEST_F(StoreTest, CopiesEveryTypeWithNullsAsNulls) {
  const std::string longest(2000, 'x');
  // Two kinds of null are used here: sqlNull() is a cell that the set declares NULL, while
  // nullCell() just has a null text pointer. The copy must keep the first as NULL and turn the
  // second into an empty text.
  const FakeCell null = qvtest::sqlNull();
  FakeResultSet set(kColumns, {row(-7, "abc", 3.25, "Y"),
                               {intCell(2), textCell(longest), doubleCell(-0.5), nullCell()},
                               {intCell(3), nullCell(), doubleCell(1e10), textCell("")},
                               {null, null, null, null},
                               {intCell(0), textCell(""), doubleCell(0), textCell("")}});
  TableRecord table("T");
  describe(set, table);
  CMdbTools tools(nullptr);
  ASSERT_EQ(tools.insertSetToMdb(session, &set, &table.info, 0), 0);

  const auto stored = readTable(session, table.info, "id = 2");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][1], longest);
  EXPECT_EQ(readTable(session, table.info, "id = -7"),
            (std::vector<std::vector<std::string>>{{"-7", "abc", "3.25", "Y"}}));
  // A NULL text pointer from a set that tells no NULL is stored as empty.
  EXPECT_EQ(readTable(session, table.info, "id = 3"),
            (std::vector<std::vector<std::string>>{{"3", "", "1e+10", ""}}));
  // The same holds for the one-character column: its null pointer arrives as an empty text too.
  EXPECT_EQ(readTable(session, table.info, "id = 2")[0][3], "");
  // NULLs are NULLs, and the empty text and zero are values.
  EXPECT_EQ(readTable(session, table.info, "id is null"),
            (std::vector<std::vector<std::string>>{{"(NULL)", "(NULL)", "(NULL)", "(NULL)"}}));
  EXPECT_EQ(readTable(session, table.info, "id = 0"),
            (std::vector<std::vector<std::string>>{{"0", "", "0", ""}}));
  // The row made up of NULLs alone counts like the others.
  EXPECT_EQ(table.info.iRecordCount.load(), 5);
}

// A text longer than the engine holds, or a decimal its column cannot show
// at its scale, fails the copy, reported with the table, the column and the
// value (a text's length): nothing is cut or rounded silently.
TEST_F(StoreTest, LongTextsAndInexactDecimalsFailTheCopyNamingTableAndColumn) {
  const char* kTooLong = qvloc::kToolsInsertSetDoInsertTextTooLong;
  const char* kMisfit = qvloc::kToolsInsertSetDoInsertValueDoesNotFit;
  struct Case {
    const char* what;
    FakeColumn price;
    std::vector<FakeCell> cells;
    const char* where;                // the entry naming the value; nullptr: copied
    std::vector<std::string> report;  // its further values but the table's name
  };
  // One character more than the longest text that is accepted; the report gives this length
  // instead of the text itself.
  const std::string tooLong(2001, 'y');
  // Near 1234567890123456.78 doubles are 0.25 apart, so the value becomes .75 and no longer shows
  // as the back-end's text. Near 1234567890123.45 the step is about 0.0002, fine enough for two
  // decimals. The value 1.125 is exact as a double but has a third decimal that a scale of 2
  // cannot show.
  const Case cases[] = {
      {"longest text",
       kColumns[2],
       {intCell(1), textCell(std::string(2000, 'y')), doubleCell(1), textCell("Y")},
       nullptr,
       {}},
      {"text too long",
       kColumns[2],
       {intCell(1), textCell(tooLong), doubleCell(1), textCell("Y")},
       kTooLong,
       {"name", "2001"}},
      {"numeric(18,2) past a double",
       {"price", 'D', 18, 2},
       {intCell(1), textCell("n"), doubleCell(1234567890123456.78, "1234567890123456.78"),
        textCell("Y")},
       kMisfit,
       {"price", "1234567890123456.78"}},
      {"numeric(18,2) within a double",
       {"price", 'D', 18, 2},
       {intCell(1), textCell("n"), doubleCell(1234567890123.45, "1234567890123.45"), textCell("Y")},
       nullptr,
       {}},
      {"more decimals than shown",
       {"price", 'D', 12, 2},
       {intCell(1), textCell("n"), doubleCell(1.125, "1.125"), textCell("Y")},
       kMisfit,
       {"price", "1.125"}},
      {"a NULL in every column",
       kColumns[2],
       {qvtest::sqlNull(), qvtest::sqlNull(), qvtest::sqlNull(), qvtest::sqlNull()},
       nullptr,
       {}},
  };
  int tables = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FakeColumn> columns = kColumns;
    // Only the price column differs between the cases; the position must match that of kColumns.
    columns[2] = c.price;
    // The bad row comes after 1500 good ones: the reading thread finds it.
    for (std::size_t at : {std::size_t(0), std::size_t(1500)}) {
      std::vector<std::vector<FakeCell>> source;
      for (std::size_t i = 0; i < at; ++i)
        source.push_back(row(100 + static_cast<int32>(i), "n", 2.0));
      // The row under test comes last: alone in its set when at is 0, and as row 1501 otherwise.
      source.push_back(c.cells);
      FakeResultSet set(columns, source);
      const std::string name = "F" + std::to_string(tables++);
      TableRecord table(name.c_str());
      describe(set, table);
      RecordingLog log;
      CMdbTools tools(&log);
      const int32 result = tools.insertSetToMdb(session, &set, &table.info, 0);
      // A case that should copy has no entry to look up, so the misfit reports are fetched for it;
      // together with the check of the other location below, both must be empty.
      const auto entries = log.at(c.where != nullptr ? c.where : kMisfit);
      if (c.where == nullptr) {
        EXPECT_EQ(result, 0) << at;
        EXPECT_TRUE(entries.empty()) << at;
        EXPECT_TRUE(log.at(kTooLong).empty()) << at;
      } else {
        EXPECT_EQ(result, -6) << at;
        ASSERT_EQ(entries.size(), 1u) << at;
        std::vector<std::string> expected = c.report;
        // Table names are made up inside the loop, so the case lists just the further values and
        // the name is put in front here.
        expected.insert(expected.begin(), name);
        EXPECT_EQ(entries[0].number, 14502);
        EXPECT_EQ(entries[0].values, expected);
        EXPECT_EQ(log.at(qvloc::kToolsInsertSetDoInsert).size(), 1u) << at;
      }
    }
  }
}

TEST_F(StoreTest, EmptySetCreatesTheTableAndWarns) {
  FakeResultSet set(kColumns, {});
  TableRecord table("T");
  describe(set, table);
  // A count that the copy would not arrive at by itself, so the check at the end shows it was left
  // alone. It also shows that the warning appears even while the counter claims rows.
  table.info.iRecordCount = 5;
  RecordingLog log;
  CMdbTools tools(&log);

  ::testing::internal::CaptureStdout();
  const int32 result = tools.insertSetToMdb(session, &set, &table.info, 0);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "WARNNING:MDB [T]CACHE IS EMPTY!!!\n");
  EXPECT_EQ(log.entries(),
            (Entries{{qvloc::kToolsInsertSetDoInsertEmptyWarnning, 14502, {"T", sessionText()}}}));
  EXPECT_EQ(table.info.iRecordCount.load(), 5);
  // No row, so no commit: the table shows once the session commits.
  cli_commit(session);
  // The rows are counted through another session, where a negative result means the table could
  // not be read. A plain 0 thus proves that the table exists and is empty.
  EXPECT_EQ(visibleRows("T"), 0);
}

TEST_F(StoreTest, RecordCountGrowsOnlyFromAPositiveCount) {
  struct Case {
    int32 before;
    int32 copied;
    int32 after;
  };
  // A positive count is added to: 7 and 3 give 10. Anything else counts as 0 first, so -2 and 3
  // give 3, and -2 without a row becomes 0.
  const Case cases[] = {{7, 0, 7}, {7, 3, 10}, {0, 3, 3}, {-2, 3, 3}, {-2, 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.copied);
    FakeResultSet set(kColumns, rows(c.copied));
    TableRecord table("T" + std::to_string(n++));
    describe(set, table);
    table.info.iRecordCount = c.before;
    CMdbTools tools(nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tools.insertSetToMdb(session, &set, &table.info, 0), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(table.info.iRecordCount.load(), c.after);
  }
}

TEST_F(StoreTest, AnEmptyCopyIntoALoadedTableDoesNotWarn) {
  FakeResultSet first(kColumns, rows(2, 1));
  FakeResultSet none(kColumns, {});
  TableRecord table("T", {{"id", 2}});
  describe(first, table);
  RecordingLog log;
  CMdbTools tools(&log);
  ASSERT_EQ(tools.insertSetToMdb(session, &first, &table.info, 0), 0);
  ::testing::internal::CaptureStdout();
  // Set to -1 so that the 0 checked below must have been written by the call, even though no row
  // was copied.
  int32 copied = -1;
  EXPECT_EQ(tools.insertSetInTransaction(session, &none, &table.info, &copied), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The call leaves the commit to its caller; the session is committed here before another session
  // counts the rows.
  cli_commit(session);
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(visibleRows("T"), 2);
}

TEST_F(StoreTest, NoDataCreatesTheTableOnly) {
  FakeResultSet set(kColumns, rows(3));
  TableRecord table("T");
  describe(set, table);
  RecordingLog log;
  CMdbTools tools(&log);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tools.insertSetToMdb(session, &set, &table.info, 1), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  cli_commit(session);
  EXPECT_EQ(visibleRows("T"), 0);
  // The set still has its rows to give: with the last argument at 1, the copy creates the table
  // without reading the set to its end.
  EXPECT_EQ(set.isEndOfSet(), 0);
  EXPECT_EQ(table.info.iRecordCount.load(), 0);
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(StoreTest, RowsGoIntoAnExistingTable) {
  FakeResultSet first(kColumns, rows(2, 1));
  FakeResultSet second(kColumns, rows(3, 10));
  TableRecord table("T", {{"id", 2}});
  describe(first, table);
  CMdbTools tools(nullptr);
  ASSERT_EQ(tools.insertSetToMdb(session, &first, &table.info, 0), 0);
  // The second set was never described. It is copied with the descriptors made from the first,
  // which works because both have the same columns. The table exists by now, and the counter goes
  // from 2 to 5.
  ASSERT_EQ(tools.insertSetToMdb(session, &second, &table.info, 0), 0);
  EXPECT_EQ(visibleRows("T"), 5);
  EXPECT_EQ(table.info.iRecordCount.load(), 5);
}

// Every failure of the copy: its result and exactly the reports it makes.
TEST_F(StoreTest, CopyFailuresAndTheirReports) {
  struct Case {
    const char* name;
    const char* table;
    // Prepares the table (and the database) for the failure.
    std::function<void(StoreTest&, TableRecord&, FakeResultSet&)> prepare;
    int32 result;
    // A function rather than a plain list, because the expected texts contain the session number
    // and a case may switch sessions while preparing.
    std::function<Entries(const std::string& session)> reports;
  };
  const Case cases[] = {
      {"no_descriptors", "F", [](StoreTest&, TableRecord&, FakeResultSet&) {}, -1,
       [](const std::string& s) {
         // Nothing was described, so the record has no descriptors and the copy gives up before it
         // touches the engine's table.
         return Entries{{qvloc::kToolsInsertSetDescribe, 14502, {"F", s}}};
       }},
      {"table_not_created", "F",
       [](StoreTest& t, TableRecord& table, FakeResultSet& set) {
         t.describe(set, table);
         table.info.pFields[1].name = nullptr;
       },
       -2,
       [](const std::string& s) {
         // Two entries in this order: the creation reports the engine's code, then the copy
         // reports that its creation step failed.
         return Entries{{qvloc::kToolsCreateTableCliCreateTable,
                         14504,
                         {"F", s, std::to_string(kMdbBadArgument)}},
                        {qvloc::kToolsInsertSetCreateTable, 14502, {"F", s}}};
       }},
      // A table of the same name with other columns is used as it is; its
      // columns cannot be bound.
      {"binding_refused_by_engine", "F",
       [](StoreTest& t, TableRecord& table, FakeResultSet& set) {
         FieldDescriptor other[] = {{kMdbInt32, 0, "other", nullptr, nullptr}};
         ASSERT_EQ(cli_create_table(t.session, "F", 1, other), 0);
         cli_commit(t.session);
         t.describe(set, table);
       },
       -5,
       [](const std::string& s) {
         return Entries{{qvloc::kToolsInsertSetBindColumn, 14502, {"F", s}}};
       }},
      // The table can be made, but no insert statement can name it.
      {"no_insert_statement", "bad name",
       [](StoreTest& t, TableRecord& table, FakeResultSet& set) { t.describe(set, table); }, -4,
       [](const std::string& s) {
         return Entries{{qvloc::kToolsInsertSetGetStatement, 14502, {"bad name", s}}};
       }},
      // The back-end table changed after it was described: other columns
      // are never copied.
      {"column_added", "F",
       [](StoreTest& t, TableRecord& table, FakeResultSet& set) {
         // The order matters: the table is described from the old columns first and the set
         // replaced afterwards, so the two disagree when the copy starts.
         t.describe(set, table);
         std::vector<FakeColumn> more = kColumns;
         more.push_back({"extra", 'I', 10, 0});
         std::vector<std::vector<FakeCell>> wide = rows(3);
         for (auto& r : wide) r.push_back(intCell(9));
         set = FakeResultSet(more, wide);
       },
       -7,
       [](const std::string& s) {
         return Entries{
             {qvloc::kToolsInsertSetColumnsDiffer, 14502, {"F", s, "5 columns, local 4"}}};
       }},
      {"column_dropped", "F",
       [](StoreTest& t, TableRecord& table, FakeResultSet& set) {
         t.describe(set, table);
         set = FakeResultSet({kColumns.begin(), kColumns.end() - 1}, {{intCell(1)}});
       },
       -7,
       [](const std::string& s) {
         return Entries{
             {qvloc::kToolsInsertSetColumnsDiffer, 14502, {"F", s, "3 columns, local 4"}}};
       }},
      {"column_of_another_type", "F",
       [](StoreTest& t, TableRecord& table, FakeResultSet& set) {
         t.describe(set, table);
         std::vector<FakeColumn> other = kColumns;
         // Index 2 is the price, which the report calls column 3, as it counts from 1. The number
         // of columns is unchanged, so the types have to be compared as well.
         other[2].type = 'S';
         set = FakeResultSet(other, rows(3));
       },
       -7,
       [](const std::string& s) {
         return Entries{{qvloc::kToolsInsertSetColumnsDiffer,
                         14502,
                         {"F", s, "column 3: price S, local price D"}}};
       }},
      // The database's size limit stops the copy part-way.
      {"copy_failed", "F",
       [](StoreTest& t, TableRecord& table, FakeResultSet& set) {
         t.describe(set, table);
         // The limit is 256 KiB, while the 500 rows below bring about 1,000,000 characters of
         // names, so the copy must run out of room. With fewer than 1001 rows this happens before
         // a first batch is complete.
         t.session = t.openDatabase(t.databaseName("small"), 256u << 10);
         ASSERT_GE(t.session, 0);
         std::vector<std::vector<FakeCell>> big;
         for (int32 i = 0; i < 500; ++i) big.push_back(row(i, std::string(2000, 'b')));
         set = FakeResultSet(kColumns, big);
       },
       -6,
       [](const std::string& s) {
         return Entries{{qvloc::kToolsInsertSetDoInsert, 14502, {"F", s}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases use the table name F, and one replaces the session, so each starts on a newly set
    // up database. The session number is read again after this.
    TearDown();
    SetUp();
    FakeResultSet set(kColumns, rows(3));
    TableRecord table(c.table);
    c.prepare(*this, table, set);
    // A fatal assertion inside prepare leaves just that function. Without this check the test
    // would go on with a half-prepared table.
    if (HasFatalFailure()) return;
    RecordingLog log;
    CMdbTools tools(&log);
    EXPECT_EQ(tools.insertSetToMdb(session, &set, &table.info, 0), c.result);
    EXPECT_EQ(log.entries(), c.reports(sessionText()));
    // No failure may count rows, not even the one that stops part-way.
    EXPECT_EQ(table.info.iRecordCount.load(), 0);
  }
}

TEST_F(StoreTest, UnknownTypeLetterIsNeverFilled) {
  FakeResultSet set({{"id", 'I', 1, 0}, {"z", 'Z', 1, 0}}, {{intCell(1), textCell("q")}});
  TableRecord table("U");
  describe(set, table);
  ASSERT_EQ(table.info.pFields[1].type, 0);
  RecordingLog log;
  CMdbTools tools(&log);
  // This engine already refuses a column of code 0 when the table is
  // created (so the copy ends at createTable); the binding refuses it too.
  EXPECT_NE(tools.insertSetToMdb(session, &set, &table.info, 0), 0);
  EXPECT_FALSE(log.entries().empty());
  // Below 1 covers both outcomes: a negative number when the table was not created and 0 when it
  // exists without rows.
  EXPECT_LT(visibleRows("U"), 1);
}

// Binding stops at the first column it cannot bind and leaves no text
// buffer behind: the caller's clean-up must find every slot NULL.
TEST_F(StoreTest, BindingFailuresReleaseTheBuffersMadeSoFar) {
  FieldDescriptor table[] = {{kMdbText, 0, "s", nullptr, nullptr},
                             {kMdbInt32, 0, "i", nullptr, nullptr},
                             {kMdbDouble, 0, "d", nullptr, nullptr}};
  ASSERT_EQ(cli_create_table(session, "B", 3, table), 0);
  cli_commit(session);
  struct Case {
    const char* name;
    std::vector<FieldDescriptor> fields;
    int32 result;
  };
  // Each failing case binds the text column s first, so there is a buffer to release. The results
  // tell which kind of column failed: -2 for text, also when asked for by pointer, -3 for int32,
  // -4 for double and -5 for an unknown code.
  const Case cases[] = {
      {"all_bound", {table[0], table[1], table[2]}, 0},
      {"unknown_code", {table[0], table[1], {0, 0, "d", nullptr, nullptr}}, -5},
      {"text_by_pointer", {table[0], {kMdbTextPtr, 0, "s", nullptr, nullptr}}, -2},
      {"text_refused", {table[0], {kMdbText, 0, "nope", nullptr, nullptr}}, -2},
      {"int_refused", {table[0], {kMdbInt32, 0, "nope", nullptr, nullptr}}, -3},
      {"double_refused", {table[0], {kMdbDouble, 0, "nope", nullptr, nullptr}}, -4},
  };
  CMdbTools tools(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32 statement = tools.getStatement(session, "insert into B");
    ASSERT_GE(statement, 0);
    std::vector<FieldDescriptor> fields = c.fields;
    const int32 n = static_cast<int32>(fields.size());
    std::vector<QvValue> slots(n);
    // Slots have to start as NULL: when binding stops early, later slots may not have been
    // reached, and the clean-up and the check below look at those as well.
    for (QvValue& slot : slots) slot.szValue = nullptr;
    EXPECT_EQ(tools.bindColumn(statement, n, fields.data(), slots.data()), c.result);
    if (c.result == 0) {
      // On success the buffer belongs to the caller and starts as an empty text. Releasing it also
      // sets the slot back to NULL, which the loop below checks for this case too.
      ASSERT_NE(slots[0].szValue, nullptr);
      EXPECT_EQ(slots[0].szValue[0], '\0');
      CMdbTools::freeTextBuffers(n, fields.data(), slots.data());
    }
    // Just the text slots are looked at; the slots of numbers hold no buffer.
    for (int32 i = 0; i < n; ++i) {
      if (fields[i].type == kMdbText || fields[i].type == kMdbTextPtr) {
        EXPECT_EQ(slots[i].szValue, nullptr) << i;
      }
    }
    tools.freeStatement(statement);
  }
}

// Where a long copy commits: the session's count of committed write
// transactions, and what another session sees once the copy is over.
class BatchTest : public StoreTest {
 protected:
  using Moments = std::vector<std::pair<std::size_t, int>>;
  int commits() { return mdb_debug_write_commits(session); }
  // Records, at every nextRow of `set`, how many rows another session can
  // see, keeping only the moments at which it could read at all.
  void watch(FakeResultSet& set) {
    // The table name is fixed, so this works for a test whose table is called T. The hook keeps a
    // pointer to the test object, which outlives the sets declared in the test body.
    set.onNextRow = [this](std::size_t read) {
      const int visible = visibleRows("T");
      if (visible >= 0) moments.emplace_back(read, visible);
    };
  }
  Moments moments;
};

TEST_F(BatchTest, CommitsAfterEvery1001stRow) {
  // The number of commits is the row count divided by 1001, rounded up. A set of 1001 rows needs
  // no further commit for a rest, 1002 rows need a second one, and 5000 rows make four full
  // batches and a rest of 996.
  struct Case {
    std::size_t rows;
    int commits;
  } cases[] = {{1000, 1}, {1001, 1}, {1002, 2}, {2002, 2}, {2500, 3}, {5000, 5}};
  for (const Case& c : cases) {
    FakeResultSet set(kColumns, rows(c.rows));
    std::string name = "T" + std::to_string(c.rows);
    TableRecord table(name.c_str());
    describe(set, table);
    CMdbTools tools(nullptr);
    ASSERT_EQ(tools.createTable(session, name.c_str(), table.info.pFields, table.info.iFieldNum),
              0);
    // The table is created and committed beforehand, so that this commit is not counted as one of
    // the copy's.
    cli_commit(session);
    int before = commits();
    ASSERT_EQ(tools.insertSetToMdb(session, &set, &table.info, 0), 0);
    // A commit after every 1001st row, and one for the rest.
    EXPECT_EQ(commits() - before, c.commits) << c.rows << " rows";
    EXPECT_EQ(visibleRows(name.c_str()), static_cast<int>(c.rows));
    EXPECT_EQ(table.info.iRecordCount.load(), static_cast<int32>(c.rows));
  }
}

TEST_F(BatchTest, ReplacingCommitsOnceAtTheEnd) {
  // The old ids are 1 to 10 and the fresh ones start at 100, so the condition on ids up to 4
  // removes four old rows and cannot touch a new one.
  FakeResultSet old(kColumns, rows(10, 1));
  TableRecord table("T");
  describe(old, table);
  CMdbTools tools(nullptr);
  ASSERT_EQ(tools.insertSetToMdb(session, &old, &table.info, 0), 0);

  FakeResultSet fresh(kColumns, rows(2500, 100));
  watch(fresh);
  int before = commits();
  ASSERT_EQ(tools.replaceRows(session, "select * from T where id <= 4", &table.info, &fresh), 0);
  EXPECT_EQ(tools.inTrans(), 0);
  // An ordinary copy of 2500 rows would commit three times. Here removal and insertion share one
  // transaction, so readers see either the old rows or the complete new state.
  EXPECT_EQ(commits() - before, 1);

  // Neither the removal nor any new row was readable before the end.
  EXPECT_EQ(moments, Moments{});
  EXPECT_EQ(visibleRows("T"), 6 + 2500);
}

// ---------------------------------------------------------------------------
// Replacing the rows of a condition.

TEST_F(StoreTest, ReplaceRowsRemovesTheSelectionAndCopiesTheFreshRows) {
  struct Case {
    const char* name;
    const char* condition;
    int32 countBefore;
    int32 freshRows;
    int32 countAfter;
    // The counter and the rows really there are checked apart because they may differ: with a
    // count of 1 and three rows removed, the counter stops at 0 and two fresh rows make it 2,
    // while the table holds 4.
    int visibleAfter;
  };
  // The local table holds ids 1..5.
  const Case cases[] = {
      {"some_match", "id <= 2", 5, 3, 6, 6},
      {"none_match", "id > 100", 5, 2, 7, 7},
      // The count never goes below 0, whatever it was.
      {"count_too_small", "id <= 3", 1, 2, 2, 4},
      {"no_fresh_rows", "id <= 3", 5, 0, 2, 2},
      {"all_removed", "id <= 5", 5, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "R" + std::to_string(n++);
    FakeResultSet old(kColumns, rows(5, 1));
    TableRecord table(name);
    describe(old, table);
    CMdbTools tools(nullptr);
    ASSERT_EQ(tools.insertSetToMdb(session, &old, &table.info, 0), 0);
    // Overwrites the count left by the load, which lets a case start from a counter that does not
    // match the table.
    table.info.iRecordCount = c.countBefore;

    // Fresh ids start at 50, above the old ids 1 to 5, so the query for ids below 50 further down
    // finds just the old rows that were left.
    FakeResultSet fresh(kColumns, rows(c.freshRows, 50));
    const std::string sql = "select * from " + name + " where " + c.condition;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tools.replaceRows(session, sql.c_str(), &table.info, &fresh), 0);
    // The empty-cache warning only where the table is left empty.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              c.countAfter == 0 ? "WARNNING:MDB [" + name + "]CACHE IS EMPTY!!!\n" : "");
    // With no fresh row nothing commits; the caller's detach does.
    cli_commit(session);
    EXPECT_EQ(table.info.iRecordCount.load(), c.countAfter);
    EXPECT_EQ(visibleRows(name.c_str()), c.visibleAfter);
    // The old rows left are those the condition did not select.
    EXPECT_EQ(static_cast<int>(readTable(session, table.info, "id < 50").size()),
              c.visibleAfter - c.freshRows);
    EXPECT_EQ(tools.inTrans(), 0);
  }
}

TEST_F(StoreTest, ReplaceRowsFailures) {
  FakeResultSet old(kColumns, rows(3, 1));
  TableRecord table("T");
  describe(old, table);
  CMdbTools tools(nullptr);
  ASSERT_EQ(tools.insertSetToMdb(session, &old, &table.info, 0), 0);

  FakeResultSet fresh(kColumns, rows(2, 50));
  // Both a text that is no SQL and a select from an unknown table end as -1, before anything is
  // removed or copied.
  EXPECT_EQ(tools.replaceRows(session, "this is not sql", &table.info, &fresh), -1);
  EXPECT_EQ(tools.replaceRows(session, "select * from Missing", &table.info, &fresh), -1);

  // The insertion's -1 (no descriptors) comes out as -5, after the removal.
  FieldDescriptor* fields = table.info.pFields;
  // The descriptors are put aside for one call and restored afterwards, so that the last case gets
  // as far as comparing the columns. In both failures the insertion's code comes out lowered by 4:
  // -1 as -5 and -7 as -11.
  table.info.pFields = nullptr;
  EXPECT_EQ(tools.replaceRows(session, "select * from T where id = 1", &table.info, &fresh), -5);
  table.info.pFields = fields;
  EXPECT_EQ(tools.inTrans(), 0);
  // Fresh rows of other columns (-7) come out as -11.
  FakeResultSet narrow({kColumns.begin(), kColumns.end() - 1}, {{intCell(1)}});
  EXPECT_EQ(tools.replaceRows(session, "select * from T where id = 2", &table.info, &narrow), -11);
  // A failed insertion must also end the transaction that the removal had opened, so that the
  // session can be used again.
  EXPECT_EQ(tools.inTrans(), 0);
}

}  // namespace
