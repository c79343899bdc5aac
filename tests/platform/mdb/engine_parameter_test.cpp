// Named parameters (:name) and cli_parameter: a statement prepared once and
// fetched again with new values selects what the same text with those values
// written as literals selects, without being parsed again; and the
// declarations, fetches and DDL that cannot work say so.
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/mdb/engine_fixture.h"

namespace mdbtest {
namespace {

// Each test starts on a freshly filled people table and works through session_. A parameter is
// declared by address, so a test changes plain variables between fetches of one statement handle,
// and the engine has to pick the new values up at the next fetch. ids() turns a fetch into the
// list of ids that the tests compare.
class Parameters : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    createPeople();
    fillPeople();
  }

  // One parameter's variable, filled from text: nullptr is NULL.
  struct Var {
    // Set this before calling set() or var(): both choose the member to use by it.
    int type = kMdbInt32;
    int i = 0;
    double d = 0;
    char text[kMdbMaxText + 1] = {};
    int indicator = 0;
    // For NULL only the indicator changes and the old value stays behind. In the ":n is null" case
    // the second round still has "ALICE" in text, so a fetch that ignored the indicator would
    // select by it.
    void set(const char* v) {
      indicator = v == nullptr ? kMdbNullValue : 0;
      if (v == nullptr) return;
      if (type == kMdbInt32) i = std::stoi(v);
      if (type == kMdbDouble) d = std::stod(v);
      if (type == kMdbText) std::snprintf(text, sizeof text, "%s", v);
    }
    // The statement keeps this address after cli_parameter, so a Var must stay where it is for as
    // long as its statement is fetched.
    void* var() {
      return type == kMdbInt32    ? static_cast<void*>(&i)
             : type == kMdbDouble ? static_cast<void*>(&d)
                                  : static_cast<void*>(text);
    }
  };

  // The id passed in must be the variable bound to the id column of st, since cli_get_next
  // delivers each row into it. The row count that cli_fetch announced has to match the rows
  // delivered; an error code, being negative, fails both checks.
  std::vector<int> ids(int st, int& id) {
    std::vector<int> out;
    const int n = cli_fetch(st, 0);
    EXPECT_GE(n, 0);
    while (cli_get_next(st) == kMdbOk) out.push_back(id);
    EXPECT_EQ(static_cast<int>(out.size()), n);
    return out;
  }
};

// The name is handed to cli_parameter as it stands, so a case may spell it with its colon (":a")
// or in another letter case ("HI" for :hi).
struct Param {
  const char* name;
  int type;
  const char* first;   // value of the first fetch (nullptr: NULL)
  const char* second;  // of the second
};

struct ParamCase {
  const char* where;  // with parameters
  std::vector<Param> params;
  const char* firstLiteral;  // the same condition with the first values written in
  const char* secondLiteral;
};

// Each case prepares one statement, declares its variables once and fetches twice. After each
// fetch the condition with literals runs as a statement of its own, and both must select the same
// ids in the same order.
TEST_F(Parameters, ReusedStatementSelectsWhatItsLiteralsWould) {
  const ParamCase cases[] = {
      {"id = :id", {{"id", kMdbInt32, "3", "6"}}, "id = 3", "id = 6"},
      {"id = :id", {{"id", kMdbText, " 3", "9"}}, "id = ' 3'", "id = '9'"},
      {"id = :id", {{"id", kMdbInt32, nullptr, "2"}}, "id = null", "id = 2"},
      {"score > :s", {{"s", kMdbInt32, "5", "-2"}}, "score > 5", "score > -2"},
      {"score > :s", {{"s", kMdbDouble, "7.5", "1e300"}}, "score > 7.5", "score > 1e300"},
      {"score = :s", {{"s", kMdbText, "7.25", "nan"}}, "score = 7.25", "score = 'nan'"},
      {"name = :n", {{"n", kMdbText, "O'Neil", ""}}, "name = 'O''Neil'", "name = ''"},
      {"name like :p", {{"p", kMdbText, "a%", "%\\%%"}}, "name like 'a%'", "name like '%\\%%'"},
      {"upper(name) = :n or :n is null",
       {{"n", kMdbText, "ALICE", nullptr}},
       "upper(name) = 'ALICE' or 'ALICE' is null",
       "upper(name) = null or null is null"},
      {"age between :lo and :hi",
       {{"lo", kMdbInt32, "0", "30"}, {"HI", kMdbInt32, "25", "30"}},
       "age between 0 and 25",
       "age between 30 and 30"},
      {"id in (:a, :b) and age + :a > 0",
       {{":a", kMdbInt32, "1", "8"}, {"b", kMdbInt32, "5", "6"}},
       "id in (1, 5) and age + 1 > 0",
       "id in (8, 6) and age + 8 > 0"},
      {"coalesce(:x, 4) = id",
       {{"x", kMdbInt32, nullptr, "7"}},
       "coalesce(null, 4) = id",
       "coalesce(7, 4) = id"},
      {"id > 0 order by age desc limit :n",
       {{"n", kMdbInt32, "3", nullptr}},
       "id > 0 order by age desc limit 3",
       "id > 0 order by age desc limit null"},
  };
  for (const ParamCase& c : cases) {
    const std::string sql = std::string("select * from people where ") + c.where;
    SCOPED_TRACE(sql);
    const int st = cli_statement(session_, sql.c_str());
    ASSERT_GE(st, 0);
    int id = 0;
    ASSERT_EQ(cli_column(st, "id", kMdbInt32, nullptr, &id), kMdbOk);
    // Sized once, before any address is taken: growing the vector later would move the elements
    // and leave the statement with dangling pointers.
    std::vector<Var> vars(c.params.size());
    for (std::size_t k = 0; k < c.params.size(); ++k) {
      vars[k].type = c.params[k].type;
      // The variables are declared before they hold any case value, so the rounds below pass only
      // if values are read at the fetch and not at the declaration.
      ASSERT_EQ(
          cli_parameter(st, c.params[k].name, vars[k].type, &vars[k].indicator, vars[k].var()),
          kMdbOk);
    }
    for (int round = 0; round < 2; ++round) {
      for (std::size_t k = 0; k < c.params.size(); ++k) {
        vars[k].set(round == 0 ? c.params[k].first : c.params[k].second);
      }
      // Counted right before the fetch and compared before select() runs, because the literal text
      // may need a parse of its own.
      const int parses = mdb_debug_parses(session_);
      const std::vector<int> got = ids(st, id);
      EXPECT_EQ(mdb_debug_parses(session_), parses) << "a fetch parses nothing";
      const Result want = select(std::string("select * from people where ") +
                                 (round == 0 ? c.firstLiteral : c.secondLiteral));
      // A failed literal query could leave an empty id list, which would pass for a match with an
      // empty fetch, so its code is checked first.
      ASSERT_GE(want.code, 0);
      EXPECT_EQ(got, want.ids) << "round " << round;
    }
    EXPECT_EQ(cli_free(st), kMdbOk);
  }
  // A key lookup through a parameter is still the hash probe.
  const int st = cli_statement(session_, "select * from people where id = :id");
  char buf[128];
  // No variable is declared here: the plan follows from the shape of the condition and needs no
  // value.
  ASSERT_EQ(mdb_debug_plan(st, buf, sizeof buf), kMdbOk);
  EXPECT_EQ(plan("select * from people where id = 1"), buf);
  cli_free(st);
}

TEST_F(Parameters, DeclarationsAndTextsThatCannotWork) {
  struct DeclareCase {
    const char* where;
    const char* name;
    int type;
    int code;
  };
  // Names match in any letter case, with or without the colon. An int32 column takes text but no
  // double, a double column takes an int32, and a text column takes neither number type. An empty
  // name is merely unknown, while a null one is a bad argument.
  const DeclareCase cases[] = {
      {"id = :id", "ID", kMdbInt32, kMdbOk},
      {"id = :id", ":id", kMdbText, kMdbOk},
      {"id = :id", "nosuch", kMdbInt32, kMdbUnknownParameter},
      {"id = :id", "", kMdbInt32, kMdbUnknownParameter},
      {"id = 1", "id", kMdbInt32, kMdbUnknownParameter},
      {"id = :id", "id", kMdbDouble, kMdbTypeMismatch},
      {"name = :n", "n", kMdbInt32, kMdbTypeMismatch},
      {"name = :n", "n", kMdbDouble, kMdbTypeMismatch},
      {"score = :s", "s", kMdbInt32, kMdbOk},
      {"id = :id", "id", kMdbTextPtr, kMdbUnsupported},
      {"id = :id", "id", 5, kMdbBadArgument},
      {"id = :id", nullptr, kMdbInt32, kMdbBadArgument},
  };
  // One int serves for text and double declarations too, because nothing is fetched here and so
  // its value is not read.
  int var = 0;
  for (const DeclareCase& c : cases) {
    const std::string sql = std::string("select * from people where ") + c.where;
    const int st = cli_statement(session_, sql.c_str());
    ASSERT_GE(st, 0) << sql;
    EXPECT_EQ(cli_parameter(st, c.name, c.type, nullptr, &var), c.code)
        << sql << " / " << (c.name ? c.name : "null") << " / " << c.type;
    cli_free(st);
  }
  // A parameter stands only where a value may: not for a table, a sort key or a whole condition.
  // Its name must follow the colon directly and cannot start with a digit. cli_statement returns
  // the error in place of a handle, so there is nothing to free.
  const std::pair<const char*, int> texts[] = {
      {"select * from people where id = :", kMdbSyntaxError},
      {"select * from people where id = : x", kMdbSyntaxError},
      {"select * from people where id = :1", kMdbSyntaxError},
      {"select * from people order by :x", kMdbSyntaxError},
      {"select * from :t", kMdbSyntaxError},
      {"insert into people :x", kMdbSyntaxError},
      {"select * from people where :b", kMdbTypeMismatch},  // as a quoted literal there
  };
  for (const auto& [text, code] : texts) EXPECT_EQ(cli_statement(session_, text), code) << text;
  // The modulo operator before a name is not a parameter.
  EXPECT_EQ(select("select * from people where age %id = 0").ids, std::vector<int>({1, 4, 5, 7}));
  // Name and type are both good, so only the handle can decide the code.
  EXPECT_EQ(cli_parameter(12345, "id", kMdbInt32, nullptr, &var), kMdbBadHandle);
}

TEST_F(Parameters, FetchesThatCannotWork) {
  const int st = cli_statement(session_, "select * from people where id = :id or name = :n");
  ASSERT_GE(st, 0);
  // One char longer than name, to hold a text of kMdbMaxText + 1 characters and its terminator for
  // the too-long case below.
  char id[kMdbMaxText + 2] = "2";
  char name[kMdbMaxText + 1] = "x";
  EXPECT_EQ(cli_parameter(st, "id", kMdbText, nullptr, id), kMdbOk);
  EXPECT_EQ(cli_fetch(st, 0), kMdbNotBound) << "n is not declared";
  EXPECT_EQ(cli_parameter(st, "n", kMdbText, nullptr, name), kMdbOk);
  EXPECT_EQ(cli_fetch(st, 0), 1);
  // In turn: no number, not a whole number, beyond the int32 maximum of 2147483647, and no digits
  // at all.
  for (const char* text : {"abc", "1.5", "99999999999", ""}) {
    std::snprintf(id, sizeof id, "%s", text);
    EXPECT_EQ(cli_fetch(st, 0), kMdbTypeMismatch) << text;
    // The good fetch above left its one row unread. A failed fetch must drop that row, not let it
    // be delivered as if it belonged to the new values.
    EXPECT_EQ(cli_get_next(st), kMdbNotFetched);
  }
  std::string longText(kMdbMaxText + 1, '7');
  // One character over the limit: the answer is the length code, not the mismatch that a failed
  // conversion gives.
  std::snprintf(id, sizeof id, "%s", longText.c_str());
  EXPECT_EQ(cli_fetch(st, 0), kMdbValueTooLong);
  std::snprintf(id, sizeof id, "%s", "4");
  EXPECT_EQ(cli_fetch(st, 0), 1) << "a good value works again";
  EXPECT_EQ(cli_free(st), kMdbOk);
  EXPECT_EQ(cli_commit(session_), kMdbOk);
}

// A key read keeps no copy of the caller's variables: declared again, the
// parameter is read from the new ones, indicator included, and a key held
// by several rows gives all of them.
TEST_F(Parameters, KeyReadFollowsItsDeclaredVariables) {
  const int st = cli_statement(session_, "select * from people where id = :id");
  ASSERT_GE(st, 0);
  int id = 0;
  ASSERT_EQ(cli_column(st, "id", kMdbInt32, nullptr, &id), kMdbOk);
  int first = 3, second = 6, indicator = 0;
  ASSERT_EQ(cli_parameter(st, "id", kMdbInt32, nullptr, &first), kMdbOk);
  EXPECT_EQ(ids(st, id), std::vector<int>({3}));
  ASSERT_EQ(cli_parameter(st, "id", kMdbInt32, &indicator, &second), kMdbOk);
  // The first variable is no longer declared. Changing it to 5 would bring row 5 if the statement
  // still read the old address.
  first = 5;
  EXPECT_EQ(ids(st, id), std::vector<int>({6}));
  // The variable still holds 6, but NULL equals nothing, so no row may come back.
  indicator = kMdbNullValue;
  EXPECT_EQ(ids(st, id), std::vector<int>());
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  insertPerson(6, "again", 1.0, 1);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  indicator = 0;
  EXPECT_EQ(ids(st, id), std::vector<int>({6, 6}));
  EXPECT_EQ(cli_free(st), kMdbOk);
  EXPECT_EQ(cli_commit(session_), kMdbOk);
}

// After its table changed, a statement with parameters is prepared again
// at its next fetch and keeps its variables while their types still fit.
TEST_F(Parameters, StatementReusedAfterDdl) {
  const int st = cli_statement(session_, "select * from people where id = :id");
  ASSERT_GE(st, 0);
  int key = 3;
  ASSERT_EQ(cli_parameter(st, "id", kMdbInt32, nullptr, &key), kMdbOk);
  EXPECT_EQ(cli_fetch(st, 0), 1);
  // Ends the read transaction first, since DDL inside an open transaction would become part of it
  // instead of committing at once.
  ASSERT_EQ(cli_commit(session_), kMdbOk);

  ASSERT_EQ(cli_alter_index(session_, "people", "id", kMdbOrderedIndex), kMdbOk);
  key = 5;
  EXPECT_EQ(cli_fetch(st, 0), 1);
  key = 50;
  EXPECT_EQ(cli_fetch(st, 0), 0);
  ASSERT_EQ(cli_commit(session_), kMdbOk);

  // Made again with a text key: the integer no longer fits, a text does.
  ASSERT_EQ(cli_drop_table(session_, "people"), kMdbOk);
  FieldDescriptor asText[] = {{kMdbText, kMdbHashIndex, "id", nullptr, nullptr}};
  ASSERT_EQ(cli_create_table(session_, "people", 1, asText), kMdbOk);
  // Used twice: as the value inserted into the new table, and later as the parameter's variable,
  // which is why the fetch by text finds that one row.
  char word[kMdbMaxText + 1] = "five";
  const int ins = cli_statement(session_, "insert into people");
  ASSERT_EQ(cli_column(ins, "id", kMdbText, nullptr, word), kMdbOk);
  ASSERT_EQ(cli_insert(ins, nullptr), kMdbOk);
  ASSERT_EQ(cli_free(ins), kMdbOk);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
  // The int32 variable declared for the old table is still attached, and the refusal comes from
  // the fetch, where the statement is prepared again.
  EXPECT_EQ(cli_fetch(st, 0), kMdbTypeMismatch);
  ASSERT_EQ(cli_parameter(st, "id", kMdbText, nullptr, word), kMdbOk);
  EXPECT_EQ(cli_fetch(st, 0), 1);
  // The refused declaration must leave the text variable in place: the fetches after the next
  // rebuild still read word, while key holds 50 and would find nothing.
  EXPECT_EQ(cli_parameter(st, "id", kMdbInt32, nullptr, &key), kMdbTypeMismatch);
  ASSERT_EQ(cli_commit(session_), kMdbOk);

  // Back to integers under the text parameter: "6" converts.
  ASSERT_EQ(cli_drop_table(session_, "people"), kMdbOk);
  createPeople();
  fillPeople();
  std::snprintf(word, sizeof word, "%s", "6");
  EXPECT_EQ(cli_fetch(st, 0), 1);
  std::snprintf(word, sizeof word, "%s", "six");
  EXPECT_EQ(cli_fetch(st, 0), kMdbTypeMismatch);
  ASSERT_EQ(cli_free(st), kMdbOk);
  ASSERT_EQ(cli_commit(session_), kMdbOk);
}

}  // namespace
}  // namespace mdbtest
