// CMdbResultSet in both modes: pass-through forwarding and disposal, the
// local mode's conversions and defaults on hand-filled value slots, and
// local sets over real engine statements bound the way the cache binds them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/mdb_result_set.h"
#include "store/mdb_tools.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_result_set.h"
#include "tests/support/printable_name.h"
#include "tests/support/store_engine_fixture.h"

namespace {

using qvtest::doubleCell;
using qvtest::EngineTest;
using qvtest::FakeColumn;
using qvtest::FakeResultSet;
using qvtest::intCell;
using qvtest::TableRecord;
using qvtest::textCell;

// ---------------------------------------------------------------------------
// Pass-through mode.

// A back-end set that answers every slot with its own marker value and
// records the call it received.
class RecordingBackEnd : public IR4ResultSet {
 public:
  // The event list is borrowed and must outlive this object. Sharing it with the connection is
  // what makes the order of the two disposals visible.
  explicit RecordingBackEnd(std::vector<std::string>* events) : m_events(events) {}
  virtual ~RecordingBackEnd() = default;

  std::string lastCall;
  // Holds the last pointer received: the name for calls by name, the length pointer for the raw
  // data calls. Comparing addresses shows that the argument itself was passed on and not a copy.
  const void* lastArgument = nullptr;

  // The comma operator records the call first and then yields the answer, which keeps each slot on
  // one line.
  int32 QueryInterface(const char*, void**) override { return note("QueryInterface"), 1; }
  int32 AddRef() override { return note("AddRef"), 1; }
  // Goes to the event list and not to lastCall, so disposal tests can still demand that lastCall
  // is empty. Nothing is deleted, because the tests keep this object on the stack.
  int32 Release() override {
    m_events->push_back("set released");
    return 0;
  }
  // The numeric answers differ from slot to slot, so a call forwarded to the wrong slot gives a
  // wrong number as well as a wrong name.
  int32 getColCount() override { return note("getColCount"), 103; }
  const char* getColName(int32 i) override { return note("getColName", i), "back name"; }
  char getColType(int32 i) override { return note("getColType", i), 'Q'; }
  int32 getColScale(int32 i) override { return note("getColScale", i), 106; }
  int32 getColWidth(int32 i) override { return note("getColWidth", i), 107; }
  int32 findColIndex(const char* n) override { return note("findColIndex", n), 108; }
  const char* getStrByIndex(int32 i) override { return note("getStrByIndex", i), "s9"; }
  const char* getStrByName(const char* n) override { return note("getStrByName", n), "s10"; }
  char getCharByIndex(int32 i) override { return note("getCharByIndex", i), 'k'; }
  char getCharByName(const char* n) override { return note("getCharByName", n), 'm'; }
  double getDoubleByIndex(int32 i) override { return note("getDoubleByIndex", i), 13.5; }
  double getDoubleByName(const char* n) override { return note("getDoubleByName", n), 14.5; }
  int32 getIntByIndex(int32 i) override { return note("getIntByIndex", i), 115; }
  int32 getIntByName(const char* n) override { return note("getIntByName", n), 116; }
  const void* getDataByIndex(int32 i, int32* length) override {
    note("getDataByIndex", i);
    lastArgument = length;
    return &m_data;
  }
  const void* getDataByName(const char* n, int32* length) override {
    note("getDataByName", n);
    // Must follow note, which has just stored the name here; for this call the length pointer is
    // the one to keep.
    lastArgument = length;
    return &m_data;
  }
  int32 reservedOp() override { return note("reservedOp"), 119; }
  int32 nextRow() override { return note("nextRow"), 120; }
  int32 isEndOfSet() override { return note("isEndOfSet"), 121; }
  int32 isEmptySet() override { return note("isEmptySet"), 122; }
  int32 destroy() override { return note("destroy"), 123; }

  const void* data() const { return &m_data; }

 private:
  void note(const char* call) { lastCall = call; }
  void note(const char* call, int32 index) {
    // The inner parentheses build a std::string first, so the outer plus joins text and does not
    // add to a char pointer. Index -1 of getColType becomes "getColType(-1)".
    lastCall = call + ("(" + std::to_string(index) + ")");
  }
  void note(const char* call, const char* name) {
    lastCall = std::string(call) + "(" + (name != nullptr ? name : "NULL") + ")";
    lastArgument = name;
  }

  std::vector<std::string>* m_events;
  // Just its address matters: it is the raw data pointer that has to come back unchanged.
  int m_data = 0;
};

// Writes "connection closed" to the events when given back.
using RecordingConnection = qvtest::FakeConnection;

// Turns an answer into text so that one table can hold results of different types. A char is
// streamed as the character itself, not as its number.
template <typename T>
std::string shown(T value) {
  std::ostringstream os;
  os << value;
  return os.str();
}
// Being no template, this overload wins for C strings, and it lets a null answer be told from an
// empty one.
std::string shown(const char* text) { return text != nullptr ? text : "<NULL>"; }

struct ForwardCase {
  const char* call;  // what the back-end must have received
  // Takes the interface and not CMdbResultSet, so the call goes through the virtual slot as a user
  // of the interface would make it.
  std::function<std::string(IR4ResultSet&)> invoke;
  const char* result;  // the back-end's answer, as text
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ForwardCase& c, std::ostream* os) { testsupport::printName(c.call, os); }

class PassThroughTest : public ::testing::TestWithParam<ForwardCase> {
 protected:
  // Declared first, because both recorders below take its address and must be destroyed before it.
  std::vector<std::string> events;
  RecordingBackEnd backEnd{&events};
  RecordingConnection connection{&events};
};

TEST_P(PassThroughTest, ForwardsTheSlotUnchanged) {
  // Made with new and not deleted here, since Release ends the set.
  CMdbResultSet* set = new CMdbResultSet(&backEnd, &connection);
  EXPECT_EQ(GetParam().invoke(*set), GetParam().result);
  EXPECT_EQ(backEnd.lastCall, GetParam().call);
  set->Release();
}

// A named array gives the column name one fixed address, which later tests compare as a pointer.
const char kName[] = "col";

INSTANTIATE_TEST_SUITE_P(
    Slots, PassThroughTest,
    ::testing::Values(
        ForwardCase{"getColCount", [](IR4ResultSet& s) { return shown(s.getColCount()); }, "103"},
        ForwardCase{"getColName(4)", [](IR4ResultSet& s) { return shown(s.getColName(4)); },
                    "back name"},
        // The back-end's own answers are passed on, even out of range.
        ForwardCase{"getColType(-1)", [](IR4ResultSet& s) { return shown(s.getColType(-1)); }, "Q"},
        ForwardCase{"getColScale(6)", [](IR4ResultSet& s) { return shown(s.getColScale(6)); },
                    "106"},
        ForwardCase{"getColWidth(7)", [](IR4ResultSet& s) { return shown(s.getColWidth(7)); },
                    "107"},
        ForwardCase{"findColIndex(col)",
                    [](IR4ResultSet& s) { return shown(s.findColIndex(kName)); }, "108"},
        ForwardCase{"findColIndex(NULL)",
                    [](IR4ResultSet& s) { return shown(s.findColIndex(nullptr)); }, "108"},
        ForwardCase{"getStrByIndex(9)", [](IR4ResultSet& s) { return shown(s.getStrByIndex(9)); },
                    "s9"},
        ForwardCase{"getStrByName(col)",
                    [](IR4ResultSet& s) { return shown(s.getStrByName(kName)); }, "s10"},
        ForwardCase{"getCharByIndex(11)",
                    [](IR4ResultSet& s) { return shown(s.getCharByIndex(11)); }, "k"},
        ForwardCase{"getCharByName(col)",
                    [](IR4ResultSet& s) { return shown(s.getCharByName(kName)); }, "m"},
        ForwardCase{"getDoubleByIndex(13)",
                    [](IR4ResultSet& s) { return shown(s.getDoubleByIndex(13)); }, "13.5"},
        ForwardCase{"getDoubleByName(col)",
                    [](IR4ResultSet& s) { return shown(s.getDoubleByName(kName)); }, "14.5"},
        ForwardCase{"getIntByIndex(15)", [](IR4ResultSet& s) { return shown(s.getIntByIndex(15)); },
                    "115"},
        ForwardCase{"getIntByName(col)",
                    [](IR4ResultSet& s) { return shown(s.getIntByName(kName)); }, "116"},
        ForwardCase{"nextRow", [](IR4ResultSet& s) { return shown(s.nextRow()); }, "120"},
        ForwardCase{"isEndOfSet", [](IR4ResultSet& s) { return shown(s.isEndOfSet()); }, "121"},
        ForwardCase{"isEmptySet", [](IR4ResultSet& s) { return shown(s.isEmptySet()); }, "122"}),
    [](const ::testing::TestParamInfo<ForwardCase>& param) {
      // GoogleTest needs unique test names of letters, digits and underscores, so other characters
      // are dropped: "getColType(-1)" becomes "getColType1". A new case must still differ from the
      // others after that.
      std::string name;
      for (const char* c = param.param.call; *c != '\0'; ++c) {
        // The cast is needed because isalnum is undefined for negative char values.
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

TEST(PassThroughSetTest, ForwardsNamesAndRawDataArgumentsThemselves) {
  std::vector<std::string> events;
  RecordingBackEnd backEnd(&events);
  RecordingConnection connection(&events);
  CMdbResultSet* set = new CMdbResultSet(&backEnd, &connection);
  int32 length = 0;
  EXPECT_EQ(set->getDataByIndex(17, &length), backEnd.data());
  EXPECT_EQ(backEnd.lastCall, "getDataByIndex(17)");
  EXPECT_EQ(backEnd.lastArgument, &length);
  EXPECT_EQ(set->getDataByName(kName, &length), backEnd.data());
  EXPECT_EQ(backEnd.lastArgument, &length);
  set->getIntByName(kName);
  // Compares two addresses: the caller's own name pointer has to reach the back-end.
  EXPECT_EQ(backEnd.lastArgument, kName);
  set->Release();
}

TEST(PassThroughSetTest, AnswersItsOwnSlotsWithoutTheBackEnd) {
  std::vector<std::string> events;
  RecordingBackEnd backEnd(&events);
  RecordingConnection connection(&events);
  CMdbResultSet* set = new CMdbResultSet(&backEnd, &connection);
  // Starts at a known address, so a write by the refused request would show.
  void* out = &events;
  EXPECT_EQ(set->QueryInterface("com.marovek.tulda.mdb", &out), 0);
  EXPECT_EQ(out, &events);
  EXPECT_EQ(set->AddRef(), 0);
  EXPECT_EQ(set->reservedOp(), 0);
  EXPECT_EQ(set->isBackEndSet(), 1);
  EXPECT_EQ(set->getErrorCode(), 0);
  // An empty lastCall proves that none of the five answers above came from the back-end.
  EXPECT_EQ(backEnd.lastCall, "");
  EXPECT_TRUE(events.empty());
  set->Release();
}

TEST(PassThroughSetTest, DisposalReleasesTheSetThenGivesTheConnectionBack) {
  // Both ways end the set, so each case makes a new one and does not touch it after the call.
  const std::vector<std::pair<const char*, std::function<int32(CMdbResultSet*)>>> ways = {
      {"Release", [](CMdbResultSet* s) { return s->Release(); }},
      {"destroy", [](CMdbResultSet* s) { return s->destroy(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.first);
    std::vector<std::string> events;
    RecordingBackEnd backEnd(&events);
    RecordingConnection connection(&events);
    EXPECT_EQ(way.second(new CMdbResultSet(&backEnd, &connection)), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"set released", "connection closed"}));
    // destroy goes through the set's own Release, never the back-end's destroy.
    EXPECT_EQ(backEnd.lastCall, "");
  }
}

// ---------------------------------------------------------------------------
// Local mode on hand-filled slots: the engine's part (writing the row into
// the slots) is played by the test. The statement and session are invalid
// handles, which the engine refuses harmlessly at destruction.

class HandFilled {
 public:
  struct Column {
    const char* name;
    // 'I' is read from iValue, 'D' from dValue, and 'C' and 'S' from a text buffer.
    char type;
    int32 scale;
  };
  // The trailing parentheses zero both arrays, so a numeric slot that a test leaves unfilled has a
  // defined value.
  explicit HandFilled(const std::vector<Column>& columns)
      : slots(new QvValue[columns.size()]()), m_columns(new ColumnInfo[columns.size()]()) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::snprintf(m_columns[i].szName, sizeof m_columns[i].szName, "%s", columns[i].name);
      m_columns[i].cType = columns[i].type;
      // Gives every column its own width, 13 for column 3, so a width read from the wrong column
      // is noticed.
      m_columns[i].iWidth = 10 + static_cast<int32>(i);
      m_columns[i].iScale = columns[i].scale;
      // Text slots hold a pointer and need a buffer before text() can write. It comes from
      // CMdbTools because the set takes it over together with the slots.
      if (columns[i].type == 'C' || columns[i].type == 'S')
        slots[i].szValue = CMdbTools::newTextBuffer();
    }
    m_table.iFieldNum = static_cast<int32>(columns.size());
    m_table.pColumns = m_columns;
  }
  // Frees the descriptions alone, since the slots went to the set. An instance should therefore be
  // opened exactly once and must outlive its set, which is given the address of m_table.
  ~HandFilled() { delete[] m_columns; }
  // A copy would delete the same column array a second time.
  HandFilled(const HandFilled&) = delete;
  HandFilled& operator=(const HandFilled&) = delete;

  // The set takes the slots and their text buffers.
  // The set takes the indicators too, when given (new[]).
  template <typename Set = CMdbResultSet>
  Set* open(int32 rows = 1, int* nulls = nullptr) {
    return new Set(-1, -1, rows, &m_table, slots, nullptr, nulls);
  }
  void text(int32 i, const char* value) {
    // Longer text is cut to the buffer and stays terminated.
    std::snprintf(slots[i].szValue, kTextBufferSize, "%s", value);
  }

  QvValue* slots;

 private:
  ColumnInfo* m_columns;
  TableInfo m_table{};
};

class LocalValuesTest : public ::testing::Test {
 protected:
  // Columns 0 and 6 share the name "id", and 2 and 7 share "price". Their values differ, so a
  // lookup by name reveals which column it read.
  void SetUp() override {
    values.slots[0].iValue = -7;
    values.text(1, "hello");
    values.slots[2].dValue = 3.14159;
    values.text(3, "Yes");
    values.slots[4].dValue = 2.5;
    values.text(5, "");
    values.slots[6].iValue = 42;
    values.slots[7].dValue = 9.75;
    set = values.open();
  }
  // Ends the set while values is still alive, because the set refers to the table description
  // inside it.
  void TearDown() override { EXPECT_EQ(set->destroy(), 0); }

  HandFilled values{{{"id", 'I', 0},
                     {"name", 'S', 0},
                     {"price", 'D', 2},
                     {"flag", 'C', 0},
                     {"ratio", 'D', 4},
                     {"none", 'C', 0},
                     {"id", 'I', 0},
                     {"price", 'D', 1}}};
  CMdbResultSet* set = nullptr;
};

TEST_F(LocalValuesTest, ValuesAsText) {
  struct Case {
    int32 index;
    const char* text;
  };
  // Numbers are rounded to the column's scale: 3.14159 at scale 2 gives "3.14" and 9.75 at scale 1
  // gives "9.8". A C column shows just its first character, so "Yes" reads as "Y".
  for (const Case& c : {Case{0, "-7"}, Case{2, "3.14"}, Case{3, "Y"}, Case{4, "2.5000"},
                        Case{5, ""}, Case{7, "9.8"}}) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(shown(set->getStrByIndex(c.index)), c.text);
  }
  EXPECT_EQ(set->getCharByIndex(3), 'Y');
  EXPECT_EQ(set->getCharByIndex(1), 'h');
  EXPECT_EQ(set->getCharByIndex(5), '\0');
  EXPECT_EQ(set->getIntByIndex(0), -7);
  // The scale shapes the text alone; the number itself comes back unrounded.
  EXPECT_DOUBLE_EQ(set->getDoubleByIndex(2), 3.14159);
}

TEST_F(LocalValuesTest, TextColumnsAreHandedOutInPlace) {
  // An S text is the bound buffer itself, so it shows the next row's value.
  const char* name = set->getStrByIndex(1);
  EXPECT_EQ(name, values.slots[1].szValue);
  values.text(1, "next row");
  EXPECT_STREQ(name, "next row");
}

TEST_F(LocalValuesTest, FormattedTextStaysInItsColumnBuffer) {
  const char* first = set->getStrByIndex(2);
  const char* second = set->getStrByIndex(2);
  EXPECT_EQ(first, second);
  // Other columns and the character getter do not disturb it.
  const char* id = set->getStrByIndex(0);
  EXPECT_NE(id, first);
  values.slots[0].iValue = 8;
  // The slot now holds 8 and the character getter sees it, while the text handed out earlier still
  // reads "-7". The getter therefore must not format into the column's own text buffer.
  EXPECT_EQ(set->getCharByIndex(0), '8');
  EXPECT_STREQ(id, "-7");
  EXPECT_STREQ(first, "3.14");
}

TEST_F(LocalValuesTest, DuplicateNamesReadTheFirstColumn) {
  EXPECT_EQ(set->findColIndex("id"), 0);
  EXPECT_EQ(set->findColIndex("price"), 2);
  EXPECT_EQ(set->getIntByName("id"), -7);
  EXPECT_DOUBLE_EQ(set->getDoubleByName("price"), 3.14159);
  EXPECT_EQ(shown(set->getStrByName("price")), "3.14");
  // For a numeric column the character is the first one of its text, here the sign of "-7".
  EXPECT_EQ(set->getCharByName("id"), '-');
  EXPECT_EQ(set->getCharByName("flag"), 'Y');
  // Names are whole and case-sensitive.
  EXPECT_EQ(set->findColIndex("ID"), -1);
  // A prefix of "id" is not a match.
  EXPECT_EQ(set->findColIndex("i"), -1);
}

TEST_F(LocalValuesTest, OutOfRangeAndUnknownNamesGiveTheDefaults) {
  // The count is also the first index past the end; together with -1 it tests both edges of the
  // range.
  const int32 count = set->getColCount();
  ASSERT_EQ(count, 8);
  int32 length = 77;
  struct Case {
    const char* what;
    std::string got;
    std::string expected;
  };
  // The entries are evaluated in the order written, so "length untouched" reads length after both
  // raw data calls have had the chance to change it. The character getters default to the digit
  // '0' here, as shown streams a char as itself; an empty text within range gives '\0' instead.
  const Case cases[] = {
      {"getColName(count)", shown(set->getColName(count)), "<NULL>"},
      {"getColName(-1)", shown(set->getColName(-1)), "<NULL>"},
      {"getColType(-1)", shown(static_cast<int>(set->getColType(-1))), "-1"},
      {"getColType(count)", shown(static_cast<int>(set->getColType(count))), "-1"},
      {"getColScale(count)", shown(set->getColScale(count)), "0"},
      {"getColWidth(-1)", shown(set->getColWidth(-1)), "-1"},
      {"getColWidth(count)", shown(set->getColWidth(count)), "-1"},
      {"getStrByIndex(-1)", shown(set->getStrByIndex(-1)), "<NULL>"},
      {"getStrByIndex(count)", shown(set->getStrByIndex(count)), "<NULL>"},
      {"getCharByIndex(-1)", shown(set->getCharByIndex(-1)), "0"},
      {"getCharByIndex(count)", shown(set->getCharByIndex(count)), "0"},
      {"getIntByIndex(count)", shown(set->getIntByIndex(count)), "0"},
      {"getIntByIndex(-1)", shown(set->getIntByIndex(-1)), "0"},
      {"getDoubleByIndex(count)", shown(set->getDoubleByIndex(count)), "0"},
      {"findColIndex(NULL)", shown(set->findColIndex(nullptr)), "-1"},
      {"findColIndex(unknown)", shown(set->findColIndex("nope")), "-1"},
      {"getStrByName(NULL)", shown(set->getStrByName(nullptr)), "<NULL>"},
      {"getStrByName(unknown)", shown(set->getStrByName("nope")), "<NULL>"},
      {"getCharByName(NULL)", shown(set->getCharByName(nullptr)), "0"},
      {"getCharByName(unknown)", shown(set->getCharByName("nope")), "0"},
      {"getDoubleByName(NULL)", shown(set->getDoubleByName(nullptr)), "0"},
      {"getIntByName(unknown)", shown(set->getIntByName("nope")), "0"},
      {"getDataByIndex(0)", shown(set->getDataByIndex(0, &length) == nullptr), "1"},
      {"getDataByName(id)", shown(set->getDataByName("id", &length) == nullptr), "1"},
      {"length untouched", shown(length), "77"},
      {"QueryInterface", shown(set->QueryInterface("x", nullptr)), "0"},
      {"QueryInterface(nulls)", shown(set->QueryInterface(kResultSetNullsId, nullptr)), "0"},
      {"AddRef", shown(set->AddRef()), "0"},
      {"reservedOp", shown(set->reservedOp()), "0"},
      {"isBackEndSet", shown(set->isBackEndSet()), "0"},
      {"getErrorCode", shown(set->getErrorCode()), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // The columns' own descriptions are there in range.
  EXPECT_EQ(shown(set->getColName(7)), "price");
  EXPECT_EQ(set->getColType(4), 'D');
  EXPECT_EQ(set->getColScale(4), 4);
  EXPECT_EQ(set->getColWidth(3), 13);
}

// A NULL reads as the empty text, 0 and 0.0 whatever the column's type, and
// the set's extension tells it from a value.
TEST(LocalNullsTest, NullsReadAsDefaultsAndAreToldByTheExtension) {
  HandFilled values({{"i", 'I', 0}, {"s", 'S', 0}, {"d", 'D', 2}, {"c", 'C', 0}, {"v", 'I', 0}});
  values.slots[4].iValue = 0;
  // One indicator per column, allocated with new[] because the set takes the array over. The last
  // column holds a real zero, to be told apart from the four NULLs.
  int* nulls = new int[5]{kMdbNullValue, kMdbNullValue, kMdbNullValue, kMdbNullValue, 0};
  CMdbResultSet* set = values.open(1, nulls);
  // The integer and the floating-point column also give an empty text, not "0" or "0.00".
  for (int32 i = 0; i < 4; ++i) EXPECT_STREQ(set->getStrByIndex(i), "") << i;
  EXPECT_EQ(set->getIntByIndex(0), 0);
  EXPECT_EQ(set->getDoubleByIndex(2), 0.0);
  EXPECT_EQ(set->getCharByIndex(1), '\0');
  EXPECT_STREQ(set->getStrByIndex(4), "0");  // a zero is a value
  IResultSetNulls* view = nullsOf(set);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->isNullByIndex(0), 1);
  EXPECT_EQ(view->isNullByIndex(3), 1);
  EXPECT_EQ(view->isNullByIndex(4), 0);
  EXPECT_EQ(view->isNullByName("d"), 1);
  EXPECT_EQ(view->isNullByName("v"), 0);
  // Unknown names and indexes out of range answer 0, so 0 alone does not prove that the column
  // exists.
  EXPECT_EQ(view->isNullByName("nope"), 0);
  EXPECT_EQ(view->isNullByName(nullptr), 0);
  EXPECT_EQ(view->isNullByIndex(5), 0);
  EXPECT_EQ(view->isNullByIndex(-1), 0);
  EXPECT_EQ(view->Release(), 0);  // a part of the set: nothing ends
  // The set was opened with one row, so this step leaves it. The first indicator is still set in
  // the array, yet the answer turns to 0.
  set->nextRow();
  EXPECT_EQ(view->isNullByIndex(0), 0);  // past the last row
  // Ends the view as well, since it is a part of the set.
  set->Release();

  // A set made without indicators offers no extension.
  HandFilled plain({{"i", 'I', 0}});
  set = plain.open();
  // A non-null start shows that the refusal leaves the caller's pointer alone.
  void* out = &plain;
  EXPECT_EQ(set->QueryInterface(kResultSetNullsId, &out), 0);
  EXPECT_EQ(out, &plain);
  set->Release();
}

// The pass-through set hands out the back-end set's extension, or none.
TEST(PassThroughSetTest, HandsOutTheBackEndsNullExtension) {
  std::vector<std::string> events;
  RecordingConnection connection(&events);
  FakeResultSet offering({{"a", 'I', 10, 0}}, {{qvtest::sqlNull()}});
  FakeResultSet silent({{"a", 'I', 10, 0}}, {{qvtest::sqlNull()}});
  // Makes this back-end refuse the extension, although its cell is NULL as well.
  silent.offersNulls = false;
  CMdbResultSet* set = new CMdbResultSet(&offering, &connection);
  IResultSetNulls* view = nullsOf(set);
  ASSERT_NE(view, nullptr);
  // The same address is expected: the set passes on the back-end's own object and puts no wrapper
  // around it.
  EXPECT_EQ(view, nullsOf(&offering));
  EXPECT_EQ(view->isNullByIndex(0), 1);
  set->Release();
  set = new CMdbResultSet(&silent, &connection);
  EXPECT_EQ(nullsOf(set), nullptr);
  set->Release();
}

// getStrByName goes through the table of operations, so a set that replaces
// the lookup or the conversion changes it too.
class RenamingSet : public CMdbResultSet {
 public:
  using CMdbResultSet::CMdbResultSet;
  int32 findColIndex(const char* name) override {
    // strcmp needs a real string, so this lookup must not be given a null name.
    return std::strcmp(name, "alias") == 0 ? 1 : CMdbResultSet::findColIndex(name);
  }
  const char* getStrByIndex(int32 index) override {
    return index == 0 ? "replaced" : CMdbResultSet::getStrByIndex(index);
  }
};

TEST(LocalDispatchTest, StrByNameUsesTheOverriddenSlots) {
  HandFilled values({{"id", 'I', 0}, {"name", 'S', 0}});
  values.slots[0].iValue = 5;
  values.text(1, "bound");
  CMdbResultSet* set = values.open<RenamingSet>();
  // The overridden lookup turns "alias" into 1, and the base conversion reads column 1. A direct
  // call to the base lookup would not know the name.
  EXPECT_STREQ(set->getStrByName("alias"), "bound");
  // Here the base lookup gives 0 and the overridden conversion answers, which shows that both
  // steps are virtual calls.
  EXPECT_STREQ(set->getStrByName("id"), "replaced");
  set->Release();
}

TEST(LocalFormatTest, FloatingPointTextAlwaysFitsItsBuffer) {
  struct Case {
    int32 scale;
    double value;
    const char* text;
  };
  // Two characters plus 38 zeros make 40. The string must outlive the case table, which keeps just
  // its c_str() pointer.
  const std::string forty = "1." + std::string(38, '0');
  // Exact ties go to the even digit, so 2.5 without decimals is "2". With 30 decimals
  // 123456789012.5 would need 12 + 1 + 30 = 43 characters, so the short form is used; the short
  // form keeps 15 significant digits, as the negative 1e300-sized case shows.
  const Case cases[] = {
      {2, 3.14159, "3.14"},
      {0, 2.5, "2"},
      {4, -0.00004, "-0.0000"},
      // 40 characters fit exactly.
      {38, 1.0, forty.c_str()},
      // One more would be cut into a wrong number; the short form stays right.
      {39, 1.0, "1"},
      {30, 123456789012.5, "123456789012.5"},
      {2, 1e300, "1e+300"},
      {2, -1.234567890123456789e+300, "-1.23456789012346e+300"},
      // A negative scale is taken as no decimals.
      {-3, 7.0, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " " << c.value);
    // Built anew for each value, because the set takes the slots with it when it ends.
    HandFilled values({{"d", 'D', c.scale}});
    values.slots[0].dValue = c.value;
    CMdbResultSet* set = values.open();
    const char* text = set->getStrByIndex(0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_LE(std::strlen(text), 40u);
    set->Release();
  }
}

TEST(LocalWideTest, ColumnsPastTheInnerBuffersStillFormat) {
  std::vector<HandFilled::Column> columns;
  std::vector<std::string> names;
  // All names are stored before any c_str() is taken. Growing the vector moves its strings, and
  // pointers to short ones would then be stale.
  for (int i = 0; i < 300; ++i) names.push_back("c" + std::to_string(i));
  for (int i = 0; i < 300; ++i) {
    // The three other types sit beyond index 255, so each kind of conversion is also tried on a
    // far column.
    const char type = i == 260 ? 'C' : i == 270 ? 'D' : i == 280 ? 'S' : 'I';
    columns.push_back({names[i].c_str(), type, 1});
  }
  // Copies the names into its own descriptions, so the pointers in columns are needed for the
  // names no longer than this.
  HandFilled values(columns);
  for (int i = 0; i < 300; ++i) {
    if (columns[i].type == 'I') values.slots[i].iValue = i * 10;
  }
  values.text(260, "Qx");
  values.slots[270].dValue = 2.25;
  values.text(280, "wide");
  CMdbResultSet* set = values.open();

  std::vector<const char*> texts;
  // All 300 pointers are collected before one is read; columns sharing a buffer would then show
  // the text of the later column.
  for (int i = 0; i < 300; ++i) texts.push_back(set->getStrByIndex(i));
  // Every column keeps its own text at the same time.
  for (int i : {0, 253, 254, 255, 256, 299}) {
    SCOPED_TRACE(i);
    ASSERT_NE(texts[i], nullptr);
    EXPECT_EQ(std::string(texts[i]), std::to_string(i * 10));
  }
  EXPECT_STREQ(texts[260], "Q");
  // 2.25 is an exact tie at one decimal and goes to the even digit, giving "2.2".
  EXPECT_STREQ(texts[270], "2.2");
  EXPECT_STREQ(texts[280], "wide");
  EXPECT_EQ(set->getIntByName("c299"), 2990);
  // The first digit of "2990".
  EXPECT_EQ(set->getCharByIndex(299), '2');
  set->Release();
}

// ---------------------------------------------------------------------------
// Local mode over real engine statements.

class LocalSetTest : public EngineTest {
 protected:
  void SetUp() override {
    // Has to come first: it prepares the engine session that the insert below uses.
    EngineTest::SetUp();
    FakeResultSet backEnd(
        {{"id", 'I', 10, 0}, {"name", 'S', 64, 0}, {"price", 'D', 12, 2}, {"flag", 'C', 1, 0}},
        {{intCell(-7), textCell("first"), doubleCell(3.14159, "3.14"), textCell("Y")},
         {intCell(2), textCell("second"), doubleCell(2.5), textCell("")},
         {intCell(3), textCell("third"), doubleCell(-1), textCell("N")}});
    CMdbTools tools(nullptr);
    int32 count = 0;
    // The descriptors and the field count are derived from the back-end set's columns. The insert
    // needs both in table.info, so this step cannot be moved below it.
    table.info.pFields = tools.createDescriptorByResultSet(&backEnd, &table.info, &count);
    table.info.iFieldNum = count;
    ASSERT_NE(table.info.pFields, nullptr);
    ASSERT_EQ(tools.insertSetToMdb(session, &backEnd, &table.info, 0), 0);
  }

  // Opens a local set the way the cache answers a query: bind, fetch, move
  // to the first row, then hand everything to the set (the read hold too).
  CMdbResultSet* select(const char* where,
                        TULDA2::CReadWriteLock* lock = nullptr) NO_THREAD_SAFETY_ANALYSIS {
    CMdbTools tools(nullptr);
    char* sql = tools.getLocalSelectSql("T", where);
    const int32 statement = tools.getStatement(session, sql);
    // The statement text is needed just until the statement exists, and it was allocated with
    // new[].
    delete[] sql;
    EXPECT_GE(statement, 0);
    // Zeroed and allocated with new[], since the set takes the array over; the engine writes each
    // row into it through the bindings.
    QvValue* slots = new QvValue[table.info.iFieldNum]();
    // Taken before the rows are fetched and not released here: the set gives the hold back when it
    // ends. The caller's lock must therefore outlive the set.
    if (lock != nullptr) lock->ReadAcquire();
    EXPECT_EQ(tools.bindColumn(statement, table.info.iFieldNum, table.info.pFields, slots), 0);
    const int rows = cli_fetch(statement, 0);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a pointer.
    EXPECT_GE(rows, 0);
    // Moves to the first row and fills the slots, so the set starts on a readable row. An empty
    // selection answers kMdbNoMoreRows, which is fine here.
    const int first = cli_get_next(statement);
    EXPECT_TRUE(first == 0 || first == kMdbNoMoreRows) << first;
    return new CMdbResultSet(session, statement, rows, &table.info, slots, lock);
  }

  // Must outlive every set opened on it, because a set is given the address of table.info.
  TableRecord table{"T"};
};

TEST_F(LocalSetTest, EmptySelectionIsAtItsEndAtOnce) {
  // The largest stored id is 3, so no row matches.
  CMdbResultSet* set = select("id = 1000");
  EXPECT_EQ(set->isEmptySet(), 1);
  EXPECT_EQ(set->isEndOfSet(), 1);
  EXPECT_EQ(set->getColCount(), 4);
  EXPECT_EQ(set->isBackEndSet(), 0);
  EXPECT_EQ(set->destroy(), 0);
}

TEST_F(LocalSetTest, WalksThreeRowsReadingEachInPlace) {
  // The explicit order makes the walk predictable: -7, 2, 3.
  CMdbResultSet* set = select("id < 10 order by id");
  EXPECT_EQ(set->isEmptySet(), 0);
  // Fetched once, before the walk, to check that its address stays good for all three rows.
  const char* name = set->getStrByIndex(1);
  struct Row {
    const char* id;
    const char* name;
    const char* price;
    const char* flag;
    char flagChar;
  };
  // The prices are formatted at scale 2, so 2.5 reads "2.50" and -1 reads "-1.00". The empty flag
  // gives '\0' as its character.
  const Row expected[] = {{"-7", "first", "3.14", "Y", 'Y'},
                          {"2", "second", "2.50", "", '\0'},
                          {"3", "third", "-1.00", "N", 'N'}};
  std::vector<int32> ends;
  for (const Row& row : expected) {
    SCOPED_TRACE(row.id);
    // Sampled before each row is read, and once more after the loop: the end is reported after the
    // third nextRow, not while the last row is current.
    ends.push_back(set->isEndOfSet());
    EXPECT_STREQ(set->getStrByIndex(0), row.id);
    EXPECT_STREQ(set->getStrByName("name"), row.name);
    EXPECT_STREQ(name, row.name);  // the same buffer, refilled by the engine
    EXPECT_STREQ(set->getStrByIndex(2), row.price);
    EXPECT_STREQ(set->getStrByIndex(3), row.flag);
    EXPECT_EQ(set->getCharByIndex(3), row.flagChar);
    set->nextRow();
  }
  ends.push_back(set->isEndOfSet());
  EXPECT_EQ(ends, (std::vector<int32>{0, 0, 0, 1}));
  EXPECT_EQ(set->getIntByName("id"), 3);  // the last row stays in the slots
  EXPECT_EQ(set->Release(), 0);
}

TEST_F(LocalSetTest, DestructionEndsTheReadTransaction) {
  // A second session has a transaction of its own, so it can collide with the set's read.
  const int writer = openSession();
  ASSERT_GE(writer, 0);
  // With no waiting time the blocked call answers at once; the test runs on one thread, so nobody
  // could release the lock while it waited.
  cli_set_lock_timeout(writer, 0);
  FieldDescriptor other[] = {{kMdbInt32, 0, "x", nullptr, nullptr}};

  CMdbResultSet* set = select(nullptr);
  EXPECT_EQ(set->isEmptySet(), 0);
  // While the set lives its select holds the database for reading.
  EXPECT_EQ(cli_create_table(writer, "W", 1, other), kMdbLockTimeout);
  set->Release();
  // The same call as before now succeeds, so the set's read was what stood in its way.
  EXPECT_EQ(cli_create_table(writer, "W", 1, other), 0);
  // Ends the writer's own transaction, which the successful creation left open.
  cli_commit(writer);
}

}  // namespace
