// cli_column, cli_insert, cli_get_next and cli_remove: what a binding
// accepts, what the statement kinds allow, and that text buffers are
// never overrun.
#include <cstring>

#include "tests/platform/mdb/engine_fixture.h"

namespace mdbtest {
namespace {

// Each test starts from the people table with the eight rows fillPeople adds; later counts, such
// as four rows under age 20 and four left after removing them, rest on that content.
class Binding : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    createPeople();
    fillPeople();
  }
};

struct BindCase {
  const char* sql;
  const char* column;
  int type;
  int code;
};

TEST_F(Binding, ColumnBindingChecksNameAndType) {
  int i = 0;
  // One int serves as the target for double and text types as well. That works because each
  // statement is freed right after cli_column, before a fetch or an insert could go through the
  // pointer.
  const BindCase cases[] = {
      {"select * from people", "id", kMdbInt32, kMdbOk},
      {"select * from people", "ID", kMdbInt32, kMdbOk},
      {"select * from people", "score", kMdbDouble, kMdbOk},
      {"select * from people", "name", kMdbText, kMdbOk},
      {"select * from people", "id", kMdbDouble, kMdbTypeMismatch},
      {"select * from people", "score", kMdbInt32, kMdbTypeMismatch},
      {"select * from people", "name", kMdbInt32, kMdbTypeMismatch},
      {"select * from people", "name", kMdbTextPtr, kMdbUnsupported},
      {"select * from people", "id", 5, kMdbBadArgument},
      {"select * from people", "nosuch", kMdbInt32, kMdbUnknownColumn},
      {"select * from people", nullptr, kMdbInt32, kMdbBadArgument},
      {"insert into people", "age", kMdbInt32, kMdbOk},
      {"insert into people", "age", kMdbText, kMdbTypeMismatch},
  };
  for (const BindCase& c : cases) {
    const int st = cli_statement(session_, c.sql);
    ASSERT_GE(st, 0);
    EXPECT_EQ(cli_column(st, c.column, c.type, nullptr, &i), c.code)
        << c.sql << " / " << (c.column ? c.column : "null") << " / " << c.type;
    cli_free(st);
  }
  const int st = cli_statement(session_, "select * from people");
  // The name and type fit here, so the refusal can come only from the missing target variable.
  EXPECT_EQ(cli_column(st, "id", kMdbInt32, nullptr, nullptr), kMdbBadArgument);
  cli_free(st);
}

TEST_F(Binding, StatementKindsRefuseTheOtherKindsCalls) {
  const int ins = cli_statement(session_, "insert into people");
  EXPECT_EQ(cli_fetch(ins, 0), kMdbUnsupported);
  EXPECT_EQ(cli_get_next(ins), kMdbUnsupported);
  EXPECT_EQ(cli_remove(ins), kMdbUnsupported);
  int id = 99;
  cli_column(ins, "id", kMdbInt32, nullptr, &id);
  EXPECT_EQ(cli_insert(ins, nullptr), kMdbNotBound);  // three columns unbound
  cli_free(ins);

  // The select walks through its states in order: nothing fetched, fetched for reading, one row
  // delivered, exhausted. Each call is tried where its state forbids it, and the refused
  // cli_remove must not disturb the cursor, since the next cli_get_next still delivers the row.
  const int sel = cli_statement(session_, "select * from people where id = 1");
  EXPECT_EQ(cli_insert(sel, nullptr), kMdbReadOnly);
  EXPECT_EQ(cli_get_next(sel), kMdbNotFetched);
  EXPECT_EQ(cli_remove(sel), kMdbNotFetched);
  EXPECT_EQ(cli_fetch(sel, 0), 1);
  EXPECT_EQ(cli_remove(sel), kMdbNotFetched);  // fetched for reading only
  EXPECT_EQ(cli_get_next(sel), kMdbOk);
  // The condition matches one row, so the second call already runs out. The third shows that the
  // end is a lasting state, not a one-time signal.
  EXPECT_EQ(cli_get_next(sel), kMdbNoMoreRows);
  EXPECT_EQ(cli_get_next(sel), kMdbNoMoreRows);
  cli_free(sel);

  // These are refused when the statement is made, so no handle comes back to be freed. Only the
  // sign of the result is checked, not which code it is. One closing semicolon is accepted, as
  // tested below, while two are not.
  for (const char* bad : {"delete from people", "update people set id = 1", "select id from people",
                          "insert into people values (1)", "insert into nosuch",
                          "select * from nosuch", "", "   ", "select * from people;;"}) {
    EXPECT_LT(cli_statement(session_, bad), 0) << bad;
  }
  const int withSemicolon = cli_statement(session_, "select * from people;");
  EXPECT_GE(withSemicolon, 0);
  cli_free(withSemicolon);
}

TEST_F(Binding, RebindingReplacesTheVariable) {
  const int st = cli_statement(session_, "select * from people where id = 2");
  int first = -1, second = -1;
  // Both calls succeed on the same column. Had the second added a target instead of replacing the
  // first, first would hold 2 as well after cli_get_next.
  cli_column(st, "id", kMdbInt32, nullptr, &first);
  cli_column(st, "id", kMdbInt32, nullptr, &second);
  ASSERT_EQ(cli_fetch(st, 0), 1);
  ASSERT_EQ(cli_get_next(st), kMdbOk);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, 2);
  cli_free(st);
}

// A text buffer of kMdbMaxText + 1 bytes followed by a guard.
struct Guarded {
  // Room for the longest stored text and its terminator. A write of one byte too many lands in
  // guard, which directly follows.
  char text[kMdbMaxText + 1];
  char guard[16];
};

TEST_F(Binding, LongTextsAreCutAndNeverOverrunTheBuffer) {
  struct TextCase {
    std::string in;
    std::size_t storedLen;
  };
  // Two bytes that form one character in GBK. After 1999 bytes the pair would end at 2001, past
  // the limit of 2000, and keeping its first byte alone would leave half a character; after 1998
  // bytes it ends at exactly 2000 and stays.
  const std::string gbkPair = "\xD5\xC5";
  const TextCase cases[] = {
      {std::string(2000, 'x'), 2000},
      {std::string(2500, 'y'), 2000},
      {std::string(1999, 'z') + gbkPair, 1999},  // the pair would be split: dropped
      {std::string(1998, 'w') + gbkPair, 2000},
      {"", 0},
      {std::string(11, 'a'), 11},  // the longest text kept inside a row
      {std::string(12, 'b'), 12},
      {std::string(255, '\xFF'), 255},
      {std::string(256, 'c'), 256},
  };
  int id = 100;
  for (const TextCase& c : cases) {
    // The copy is exactly as long as the text and its terminator, so a read beyond the terminator
    // would leave the allocation instead of going unnoticed in spare room.
    std::vector<char> in(c.in.size() + 1);
    std::memcpy(in.data(), c.in.c_str(), c.in.size() + 1);
    double score = 1;
    int age = 1;
    const int ins = cli_statement(session_, "insert into people");
    cli_column(ins, "id", kMdbInt32, nullptr, &id);
    cli_column(ins, "name", kMdbText, nullptr, in.data());
    cli_column(ins, "score", kMdbDouble, nullptr, &score);
    cli_column(ins, "age", kMdbInt32, nullptr, &age);
    ASSERT_EQ(cli_insert(ins, nullptr), kMdbOk);
    cli_free(ins);

    Guarded out;
    // Filling text as well as guard matters: without a terminator written by the engine, strlen
    // would run on through the 0x5A bytes and give a wrong length.
    std::memset(&out, 0x5A, sizeof out);
    const int sel =
        cli_statement(session_, ("select * from people where id = " + std::to_string(id)).c_str());
    cli_column(sel, "name", kMdbText, nullptr, out.text);
    ASSERT_EQ(cli_fetch(sel, 0), 1);
    ASSERT_EQ(cli_get_next(sel), kMdbOk);
    EXPECT_EQ(std::strlen(out.text), c.storedLen);
    // The expected value is a prefix of the input. For 1999 z's and the pair it is the z's alone,
    // so both the cut and the bytes before it are compared.
    EXPECT_EQ(std::string(out.text), c.in.substr(0, c.storedLen));
    for (char g : out.guard) EXPECT_EQ(g, 0x5A);
    cli_free(sel);
    // A new id for each case keeps the lookup by id down to one row, as the rows of earlier cases
    // stay in the table.
    ++id;
  }
}

TEST_F(Binding, InsertReturnsRowIdsAndRemoveTakesTheFetchedRows) {
  const int sel = cli_statement(session_, "select * from people where age < 20");
  // The second argument 1 fetches for update, which cli_remove requires. One cli_remove then takes
  // all four fetched rows, without stepping through them first.
  ASSERT_EQ(cli_fetch(sel, 1), 4);
  EXPECT_EQ(cli_remove(sel), kMdbOk);
  EXPECT_EQ(cli_get_next(sel), kMdbNoMoreRows);  // the fetched rows are gone
  cli_free(sel);
  EXPECT_EQ(select("select * from people where age < 20").code, 0);
  EXPECT_EQ(select("select * from people").code, 4);

  MdbRowId a = 0, b = 0;
  int id = 50, age = 1;
  double score = 0;
  char name[kMdbMaxText + 1] = "n";
  const int ins = cli_statement(session_, "insert into people");
  cli_column(ins, "id", kMdbInt32, nullptr, &id);
  cli_column(ins, "name", kMdbText, nullptr, name);
  cli_column(ins, "score", kMdbDouble, nullptr, &score);
  cli_column(ins, "age", kMdbInt32, nullptr, &age);
  // The statement and its bindings are used twice unchanged, giving two rows that are alike in all
  // columns. The id is no unique key, so only the row ids tell them apart, and the lookup by id 50
  // finds both.
  ASSERT_EQ(cli_insert(ins, &a), kMdbOk);
  ASSERT_EQ(cli_insert(ins, &b), kMdbOk);
  EXPECT_NE(a, b);
  cli_free(ins);
  EXPECT_EQ(select("select * from people where id = 50").code, 2);
}

}  // namespace
}  // namespace mdbtest
