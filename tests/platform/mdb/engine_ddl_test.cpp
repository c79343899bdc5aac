// Tables and indexes: cli_create_table's answers, cli_describe's block,
// cli_alter_index, and cli_table_memory.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "tests/platform/mdb/engine_fixture.h"

namespace mdbtest {
namespace {

class Ddl : public EngineTest {};

// The descriptor keeps the name pointer as given, so the text must outlive it; the string literals
// passed here do.
FieldDescriptor field(int type, const char* name, int flags = 0) {
  return {type, flags, name, nullptr, nullptr};
}

TEST_F(Ddl, CreateTableAnswers) {
  // The id column gets a hash index here, while the cases below describe it without one and still
  // expect kMdbTableExists. Index flags therefore play no part in deciding whether two tables have
  // the same columns.
  const FieldDescriptor base[] = {field(kMdbInt32, "id", kMdbHashIndex), field(kMdbText, "name")};
  ASSERT_EQ(cli_create_table(session_, "t", 2, base), kMdbOk);
  struct Case {
    const char* what;
    const char* table;
    std::vector<FieldDescriptor> fields;
    int code;
  };
  // Cases on table t run into the existing table and differ in how the columns compare. Those on u
  // fail on their own arguments, and all of them use the same name so that a single cli_describe
  // afterwards can show that no table was left.
  const Case cases[] = {
      {"same columns", "t", {field(kMdbInt32, "id"), field(kMdbText, "name")}, kMdbTableExists},
      {"same, columns in other case",
       "t",
       {field(kMdbInt32, "ID"), field(kMdbText, "Name")},
       kMdbTableExists},
      {"other type",
       "t",
       {field(kMdbInt32, "id"), field(kMdbDouble, "name")},
       kMdbTableExistsOther},
      {"other name", "t", {field(kMdbInt32, "id"), field(kMdbText, "title")}, kMdbTableExistsOther},
      {"more columns",
       "t",
       {field(kMdbInt32, "id"), field(kMdbText, "name"), field(kMdbInt32, "x")},
       kMdbTableExistsOther},
      {"unknown type", "u", {field(5, "a")}, kMdbBadArgument},
      {"text by pointer", "u", {field(kMdbTextPtr, "a")}, kMdbUnsupported},
      {"nameless column", "u", {field(kMdbInt32, nullptr)}, kMdbBadArgument},
      {"duplicate column", "u", {field(kMdbInt32, "a"), field(kMdbInt32, "A")}, kMdbBadArgument},
      {"bad index flags", "u", {field(kMdbInt32, "a", 4)}, kMdbBadArgument},
      {"nameless table", "", {field(kMdbInt32, "a")}, kMdbBadArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        cli_create_table(session_, c.table, static_cast<int>(c.fields.size()), c.fields.data()),
        c.code)
        << c.what;
  }
  // A zero count, a missing column array and a missing table name are each tried with the other
  // arguments usable, so one fault alone must bring the refusal.
  EXPECT_EQ(cli_create_table(session_, "u", 0, base), kMdbBadArgument);
  EXPECT_EQ(cli_create_table(session_, "u", 1, nullptr), kMdbBadArgument);
  EXPECT_EQ(cli_create_table(session_, nullptr, 1, base), kMdbBadArgument);
  // None of the refused ones left a table behind.
  FieldDescriptor* d = nullptr;
  EXPECT_EQ(cli_describe(session_, "u", &d), kMdbUnknownTable);
}

// Table names are exact: names that differ only in case are two tables,
// each with its own rows, wherever a name is given. Keywords and column
// names keep ignoring case.
TEST_F(Ddl, TableNamesThatDifferInCaseAreTwoTables) {
  const FieldDescriptor f[] = {field(kMdbInt32, "id"), field(kMdbInt32, "a")};
  ASSERT_EQ(cli_create_table(session_, "pair", 2, f), kMdbOk);
  ASSERT_EQ(cli_create_table(session_, "PAIR", 2, f), kMdbOk);
  const FieldDescriptor g[] = {field(kMdbInt32, "id")};
  // One column against two: if Pair were taken for pair or PAIR, the answer would be
  // kMdbTableExistsOther, as the next line shows for an exact match.
  EXPECT_EQ(cli_create_table(session_, "Pair", 1, g), kMdbOk);
  EXPECT_EQ(cli_create_table(session_, "PAIR", 1, g), kMdbTableExistsOther);
  for (const auto& [table, id] : {std::pair<const char*, int>{"pair", 1}, {"PAIR", 2}}) {
    const int st = cli_statement(session_, (std::string("insert into ") + table).c_str());
    // The same value goes into both columns, so pair holds (1, 1) and PAIR holds (2, 2), and an id
    // in a result names the table it came from.
    int v = id;
    cli_column(st, "id", kMdbInt32, nullptr, &v);
    cli_column(st, "a", kMdbInt32, nullptr, &v);
    ASSERT_EQ(cli_insert(st, nullptr), kMdbOk) << table;
    cli_free(st);
  }
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  // One shape per table although the texts differ only in the name's case,
  // and in the remembered text too.
  for (int round = 0; round < 2; ++round) {
    // The condition a >= 1 fits the rows of both tables. Reading the wrong table, or reusing the
    // plan of the other name, would therefore show up as the wrong id and not as an empty result.
    EXPECT_EQ(select("select * from pair where a >= 1").ids, std::vector<int>{1});
    EXPECT_EQ(select("SELECT * FROM PAIR WHERE A >= 1").ids, std::vector<int>{2});
    EXPECT_EQ(select("select * from PAIR where a >= 2").ids, std::vector<int>{2});
    // A quoted name and a column qualified by its table have to find the same table as the plain
    // name.
    EXPECT_EQ(select("select * from \"pair\" where pair.a = 1").ids, std::vector<int>{1});
  }
  EXPECT_EQ(select("select * from Pair").code, 0);
  EXPECT_EQ(select("select * from pAIR").code, kMdbUnknownTable);
  FieldDescriptor* d = nullptr;
  EXPECT_EQ(cli_describe(session_, "Pair", &d), 1);
  std::free(d);
  EXPECT_EQ(cli_describe(session_, "paIR", &d), kMdbUnknownTable);
  // The column is given as A and found as a, while the table name must match exactly. The pair
  // table, with the same columns, must keep flags 0.
  EXPECT_EQ(cli_alter_index(session_, "PAIR", "A", kMdbHashIndex), kMdbOk);
  ASSERT_EQ(cli_describe(session_, "pair", &d), 2);
  EXPECT_EQ(d[1].flags, 0) << "the index went to PAIR only";
  std::free(d);
}

// A dropped table goes with its rows; within a transaction an abort brings
// it back, and a table made again under its name is a new one. Statements
// prepared before follow their columns by name into the new table.
TEST_F(Ddl, DropTableAndMakeItAgain) {
  createPeople();
  fillPeople();
  EXPECT_EQ(cli_drop_table(session_, "nosuch"), kMdbUnknownTable);
  EXPECT_EQ(cli_drop_table(session_, nullptr), kMdbBadArgument);
  EXPECT_EQ(cli_drop_table(session_, "PEOPLE"), kMdbUnknownTable) << "names are exact";

  // Inside a transaction: dropped and made again, then aborted.
  ASSERT_EQ(select("select * from people where id = 1").code, 1);
  // This drop happens inside the transaction that the select before it belongs to, so it can be
  // undone. The new table made under the same name must vanish with the abort too, or the eight
  // old rows could not come back.
  ASSERT_EQ(cli_drop_table(session_, "people"), kMdbOk);
  EXPECT_EQ(select("select * from people").code, kMdbUnknownTable);
  // In this layout x stands first, where the old table had id. A statement that remembered column
  // positions would read x in place of id.
  const FieldDescriptor other[] = {field(kMdbInt32, "x"), field(kMdbInt32, "id")};
  ASSERT_EQ(cli_create_table(session_, "people", 2, other), kMdbOk);
  EXPECT_EQ(select("select * from people").code, 0);
  ASSERT_EQ(cli_abort(session_), kMdbOk);
  EXPECT_EQ(select("select * from people").code, 8) << "the abort brought the rows back";
  ASSERT_EQ(cli_commit(session_), kMdbOk);

  // A statement prepared and bound on the old table, fetched on the new one.
  const int st = cli_statement(session_, "select * from people where id > 0");
  int id = 0;
  ASSERT_EQ(cli_column(st, "id", kMdbInt32, nullptr, &id), kMdbOk);
  ASSERT_EQ(cli_drop_table(session_, "people"), kMdbOk);  // commits at once
  ASSERT_EQ(cli_create_table(session_, "people", 2, other), kMdbOk);
  const int ins = cli_statement(session_, "insert into people");
  int x = 70, newId = 7;
  cli_column(ins, "x", kMdbInt32, nullptr, &x);
  cli_column(ins, "id", kMdbInt32, nullptr, &newId);
  ASSERT_EQ(cli_insert(ins, nullptr), kMdbOk);
  cli_free(ins);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  ASSERT_EQ(cli_fetch(st, 0), 1);
  ASSERT_EQ(cli_get_next(st), kMdbOk);
  EXPECT_EQ(id, 7) << "id, not the column that took its place";
  cli_free(st);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  FieldDescriptor* d = nullptr;
  ASSERT_EQ(cli_describe(session_, "people", &d), 2);
  std::free(d);
}

TEST_F(Ddl, DescribeGivesOneFreeableBlock) {
  // The expected values below show where the arguments go: the first to id, the second to score,
  // the third to name. The age column gets no index.
  createPeople(kMdbHashIndex, kMdbOrderedIndex, kMdbHashIndex | kMdbOrderedIndex);
  FieldDescriptor* d = nullptr;
  ASSERT_EQ(cli_describe(session_, "people", &d), 4);
  ASSERT_NE(d, nullptr);
  const struct {
    const char* name;
    int type;
    int flags;
  } want[] = {{"id", kMdbInt32, kMdbHashIndex},
              {"name", kMdbText, kMdbHashIndex | kMdbOrderedIndex},
              {"score", kMdbDouble, kMdbOrderedIndex},
              {"age", kMdbInt32, 0}};
  // The block holds four descriptors followed by the names. With terminators those take 3 + 5 + 6
  // + 4 = 18 bytes, so 64 is a loose upper limit for where a name may start, not the exact size.
  const char* blockEnd = reinterpret_cast<const char*>(d + 4) + 64;
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(d[i].name, want[i].name);
    EXPECT_EQ(d[i].type, want[i].type);
    EXPECT_EQ(d[i].flags, want[i].flags);
    EXPECT_EQ(d[i].refTableName, nullptr);
    // The names live inside the block.
    EXPECT_GE(d[i].name, reinterpret_cast<const char*>(d + 4));
    EXPECT_LT(d[i].name, blockEnd);
  }
  // One free releases the descriptors and their names together, so the names have to be compared
  // before it.
  std::free(d);
  EXPECT_EQ(cli_describe(session_, "nosuch", &d), kMdbUnknownTable);
  EXPECT_EQ(cli_describe(session_, "people", nullptr), kMdbBadArgument);
}

TEST_F(Ddl, AlterIndexChangesPlansAndMemory) {
  createPeople(0);
  fillPeople();
  // The size without an index on age is the baseline. It must grow with an index and return to
  // exactly this number once the index is dropped.
  const long long bare = cli_table_memory(session_, "people");
  EXPECT_GT(bare, 0);
  EXPECT_EQ(plan("select * from people where age = 30"), "scan filter");
  // Prepared while the plan is still a scan and left unused through three index changes, so its
  // first fetch has to cope with a table whose indexes are no longer the same.
  const int prepared = cli_statement(session_, "select * from people where age = 30");

  // The flags state the whole set of indexes the column is to have, not an addition to it. That is
  // why kMdbNoIndex further down takes away both indexes at once.
  ASSERT_EQ(cli_alter_index(session_, "people", "AGE", kMdbHashIndex), kMdbOk);
  EXPECT_EQ(plan("select * from people where age = 30"), "hash-eq(age)");
  EXPECT_GT(cli_table_memory(session_, "people"), bare);
  ASSERT_EQ(cli_alter_index(session_, "people", "age", kMdbOrderedIndex), kMdbOk);
  EXPECT_EQ(plan("select * from people where age = 30"), "ordered-eq(age)");
  ASSERT_EQ(cli_alter_index(session_, "people", "age", kMdbOrderedIndex | kMdbHashIndex), kMdbOk);
  // An equality on an indexed column needs no further filter in the plan, while the range keeps
  // one after the index.
  EXPECT_EQ(plan("select * from people where age > 30"), "ordered-range(age) filter");
  // Verified at this point because both indexes exist on the filled table, so both can be checked
  // against its rows.
  EXPECT_EQ(mdb_debug_verify_table(session_, "people"), 1);

  // A statement prepared before the changes is planned again when run.
  int id = 0;
  cli_column(prepared, "id", kMdbInt32, nullptr, &id);
  EXPECT_EQ(cli_fetch(prepared, 0), 1);
  EXPECT_EQ(cli_get_next(prepared), kMdbOk);
  EXPECT_EQ(id, 1);
  cli_free(prepared);

  ASSERT_EQ(cli_alter_index(session_, "people", "age", kMdbNoIndex), kMdbOk);
  EXPECT_EQ(plan("select * from people where age = 30"), "scan filter");
  // Exact equality, not a rough bound: memory that an index still held after its removal would
  // show here.
  EXPECT_EQ(cli_table_memory(session_, "people"), bare);
  EXPECT_EQ(select("select * from people where age = 30").ids, std::vector<int>{1});

  EXPECT_EQ(cli_alter_index(session_, "nosuch", "age", 1), kMdbUnknownTable);
  EXPECT_EQ(cli_alter_index(session_, "people", "nosuch", 1), kMdbUnknownColumn);
  EXPECT_EQ(cli_alter_index(session_, "people", "age", 4), kMdbBadArgument);
  EXPECT_EQ(cli_alter_index(session_, "people", nullptr, 1), kMdbBadArgument);
  EXPECT_EQ(cli_table_memory(session_, "nosuch"), kMdbUnknownTable);
}

TEST_F(Ddl, MemoryFollowsRowsAndTexts) {
  createPeople();
  const long long empty = cli_table_memory(session_, "people");
  const std::string longName(500, 'q');
  // The 2000 rows carry 500 characters each, which makes 1000000 bytes of text alone. The upper
  // limit of 1200 per row leaves 700 for everything else a row costs.
  for (int i = 0; i < 2000; ++i) insertPerson(1000 + i, longName.c_str(), i, i);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  const long long full = cli_table_memory(session_, "people");
  // At least the long texts themselves are counted.
  EXPECT_GT(full - empty, 2000LL * 500);
  EXPECT_LT(full - empty, 2000LL * 1200);
}

}  // namespace
}  // namespace mdbtest
