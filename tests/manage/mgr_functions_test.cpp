// The management functions, through the dispatcher, over a node with a real
// SQLite back-end: replies as the host reads them (packed, then unpacked),
// and the log entries each function leaves.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "manage/mdb_mgr.h"
#include "platform/runtime/packer/packer_service.h"
#include "store/sys_table.h"
#include "sync/mdb_sync_thread.h"
#include "tests/support/management_call.h"
#include "tests/support/node_fixture.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using qvtest::callFunction;
using qvtest::field;
using qvtest::Fields;
using qvtest::Reply;
using qvtest::Rows;
using qvtest::sorted;

// Each test gets a fresh node whose back-end tables exist but whose cache is not loaded until
// start() is called. That gap lets a test add rows or attach a bus first, so that the load already
// sees them.
class Management : public ::testing::Test {
 protected:
  // Configured A, P, B: the table list holds them as B, P, A.
  static constexpr const char* kTables =
      "<t name=\"A\" logic_name=\"main\" type=\"1\"><statement><select>id,s</select>"
      "<from>a_src</from></statement></t>"
      "<t name=\"P\" logic_name=\"main\" type=\"0\"><statement><select>id,s</select>"
      "<from>p_src</from><where>id &gt; 0</where></statement></t>"
      "<t name=\"B\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
      "<from>b_src</from></statement></t>";

  // The row counts matter to the expectations: a_src has two rows, p_src one and b_src none, so a
  // good load of B still shows a count of 0.
  void SetUp() override {
    node.backend({"CREATE TABLE a_src (id INTEGER, s INTEGER)", "INSERT INTO a_src VALUES (1, 1)",
                  "INSERT INTO a_src VALUES (2, 2)", "CREATE TABLE p_src (id INTEGER, s INTEGER)",
                  "INSERT INTO p_src VALUES (1, 1)", "CREATE TABLE b_src (id INTEGER, s INTEGER)"});
  }
  // Loads the cache, then empties the statement recorder and the log, so that a test sees just
  // what its own calls caused and not the traces of the load. ASSERT_EQ here returns from this
  // helper, not from the test that called it, so a failed start is reported but the test body runs
  // on.
  void start(const std::string& tables = kTables, const std::string& syncs = "") {
    ASSERT_EQ(node.start(tables, "", syncs), 0);
    node.recorder->clear();
    node.log.clear();
  }

  // With withRow false the request carries no row at all, which the functions tell apart from a
  // row that lacks a field: QueryTable answers -1 to the first and -2 to the second.
  Reply call(int32 id, const Fields& fields = {}, bool withRow = true) {
    return callFunction(node, id, fields, withRow);
  }
  // Builds the rows of a status reply in the bar-separated form the fixtures use: status(-3, "x")
  // gives the single row "-3|x".
  static Rows status(int32 number, const std::string& text) {
    return {std::to_string(number) + "|" + text};
  }

  NodeFixture node;
};

// Comparing a reply's columns with these two tells a status answer from a data answer, since
// QueryTable replies in either shape and returns 0 for both.
const std::vector<std::string> kStatusFields{"error_no", "error_info"};

// The rows of a table list cut to its first seven fields, the table's
// configuration and state; the figures after them move on their own.
Rows listed(const Reply& reply) {
  Rows rows;
  for (const std::string& row : reply.rows) {
    std::size_t end = 0;
    // Each pass moves end to the next bar, so after seven passes it stands on the bar that closes
    // the seventh field. The added 1 steps over the bar found before; the first pass has none to
    // skip and searches from 0. A row with fewer bars sets end to npos, which stops the loop and
    // makes substr keep the whole row.
    for (int i = 0; i < 7 && end != std::string::npos; ++i) end = row.find('|', end + (i > 0));
    rows.push_back(row.substr(0, end));
  }
  return rows;
}

// The list runs against the configured order, so the expected rows and the row indexes used in the
// tests below are B = 0, P = 1, A = 2.
TEST_F(Management, TableListShowsEveryTableInListOrder) {
  start();
  Reply reply = call(1);
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.columns,
            (std::vector<std::string>{"table_name", "recored_count", "table_status", "data_source",
                                      "original_table_name", "sql", "cache_policy", "last_refresh",
                                      "refresh_age_ms", "notices_received", "notices_applied",
                                      "gap_repairs", "verify_differences", "hits", "misses",
                                      "stale_answers"}));
  // All sixteen fields travel as text, the counts and ages too, so a reader has to convert them.
  EXPECT_EQ(reply.types, std::string(16, 'S'));
  // P shows 0 rows although p_src has one that meets its condition: a type 0 table is not filled
  // at start but key by key as queries ask. The sql field holds the configured parts joined into
  // one statement, with the XML escape already turned back into a plain sign.
  EXPECT_EQ(listed(reply), (Rows{"B|0|0|main|b_src|select * from b_src|整表",
                                 "P|0|0|main|p_src|select id,s from p_src where id > 0|部分",
                                 "A|2|0|main|a_src|select id,s from a_src|整表"}));
  // A table whose copy failed shows status 1.
  node.backend({"DROP TABLE b_src"});
  // Function 4 reloads all the tables. B's source is gone, so its status turns to 1 while its
  // configured fields still show.
  call(4);
  EXPECT_EQ(listed(call(1))[0], "B|0|1|main|b_src|select * from b_src|整表");
}

// Each table's figures: its last good load or refresh, and the queries
// answered from its copy (hits) or with the back-end asked (misses).
TEST_F(Management, TableListShowsWhenEachTableWasLastReadAndHowItAnswered) {
  start();
  const int32 session = node.impl->getUpdateSession();
  ASSERT_GE(session, 0);
  // The lambda releases each set itself, as the caller of a query must. Its ASSERT_NE leaves only
  // the lambda, so the queries after a failed one still run.
  auto ask = [&](bool byKey, const char* table, const char* where) {
    IR4ResultSet* set = byKey ? node.impl->QueryByKey(session, table, "*", where)
                              : node.impl->Query(session, table, "*", where);
    ASSERT_NE(set, nullptr) << table << " " << where;
    set->Release();
  };
  ask(false, "A", "id=1");  // local
  ask(false, "A", "");      // local
  ask(true, "P", "id=1");   // fetched and kept: a miss
  ask(true, "P", "id=1");   // held now: a hit
  ask(false, "P", "id=1");  // a partial table's Query goes to the back-end
  node.impl->closeUpdateSession(session);
  node.backend({"DROP TABLE b_src"});
  // Read before the failing refresh below, so that the last check can show that the failure left
  // B's time untouched.
  const std::string bLoaded = field(call(1), "last_refresh", 0);
  EXPECT_NE(node.impl->RefreshLocal("B", ""), 0);

  const Reply reply = call(1);
  struct Expected {
    const char* table;
    std::size_t row;
    const char* hits;
    const char* misses;
  };
  // The figures follow from the five queries above. P has one hit, the repeated key, and two
  // misses, the first fetch of that key and the plain Query. A answered both of its queries
  // locally, and nobody asked B.
  for (const Expected& e :
       {Expected{"B", 0, "0", "0"}, Expected{"P", 1, "1", "2"}, Expected{"A", 2, "2", "0"}}) {
    SCOPED_TRACE(e.table);
    EXPECT_EQ(field(reply, "hits", e.row), e.hits);
    EXPECT_EQ(field(reply, "misses", e.row), e.misses);
    // The length alone checks the layout: ten characters of date, one space and twelve of time
    // with milliseconds make 23. P passes as well, so a partial table has a time here too.
    EXPECT_EQ(field(reply, "last_refresh", e.row).size(), 23u) << "YYYY-MM-DD HH:MM:SS.mmm";
    const long age = std::stol(field(reply, "refresh_age_ms", e.row));
    EXPECT_GE(age, 0);
    // The bound is loose on purpose of being stable: it only shows that the age is in milliseconds
    // since a recent load, not an absolute time, without depending on the machine's speed.
    EXPECT_LT(age, 60000);
    for (const char* none : {"notices_received", "notices_applied", "gap_repairs",
                             "verify_differences", "stale_answers"}) {
      EXPECT_EQ(field(reply, none, e.row), "0") << none;
    }
  }
  EXPECT_EQ(field(reply, "last_refresh", 0), bLoaded) << "a failed refresh is not the last good";
}

TEST_F(Management, TableListWithoutConfigurationHasTheFieldsOnly) {
  CMDBImpl bare;
  void* manager = nullptr;
  ASSERT_EQ(bare.QueryInterface(qvid::kManager, &manager), 1);
  IPackService* packer = node.packer;
  IPacker* response = packer->GetPacker(1);
  response->StartPacking();
  // The interface pointer arrives as void*, so it must go back to IManager first and only then
  // down to CMDBMgr. A direct cast from void* would skip any pointer adjustment between the base
  // and the derived class. The function takes no request here, and a null one is accepted.
  EXPECT_EQ(
      mf_GetTableList(static_cast<CMDBMgr*>(static_cast<IManager*>(manager)), nullptr, response),
      0);
  ASSERT_EQ(response->FinishPacking(), 0);
  IR4ResultSet* set =
      packer->OpenUnpacker(response->PackedView()->data(), response->PackedView()->length());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->getColCount(), 16);
  // An empty set with its sixteen columns still lets a host lay out its table, unlike a reply with
  // no columns.
  EXPECT_EQ(set->isEmptySet(), 1);
  set->Release();
  response->Release();
}

// A key of the partial table whose rows cannot be copied (a number beyond
// 32 bits) leaves the table to the back-end: the list must say so, and say
// it usable again once a refresh brings it back.
TEST_F(Management, TableListShowsTheStatusThatRoutesQueries) {
  // 4294967296 is 2 to the 32nd, one more than 32 bits can hold. The row can be there before
  // start() because a partial table copies nothing at load; the trouble comes only when key 7 is
  // asked for.
  node.backend({"INSERT INTO p_src VALUES (7, 4294967296)"});
  start();
  const int32 session = node.impl->getUpdateSession();
  ASSERT_GE(session, 0);
  IR4ResultSet* set = node.impl->QueryByKey(session, "P", "*", "id=7");
  ASSERT_NE(set, nullptr);
  // The caller still gets its answer, read from the back-end, although the row could not be kept.
  EXPECT_EQ(static_cast<IResultSetEx*>(set)->isBackEndSet(), 1);
  set->Release();
  node.impl->closeUpdateSession(session);
  ASSERT_EQ(node.status("P"), 1);
  EXPECT_EQ(listed(call(1))[1], "P|0|1|main|p_src|select id,s from p_src where id > 0|部分");

  // The refresh names key 1, whose values fit, so it succeeds: the status returns to 0 and the
  // count becomes 1 for that row.
  EXPECT_EQ(node.impl->RefreshLocal("P", "id=1"), 0);
  EXPECT_EQ(node.status("P"), 0);
  EXPECT_EQ(listed(call(1))[1], "P|1|0|main|p_src|select id,s from p_src where id > 0|部分");
}

// An absent table_name answers -2, while one that is present but empty goes through to the lookup
// and fails there with -4, like an unknown table. A condition that matches nothing is no error:
// the reply keeps the table's columns and has no rows.
TEST_F(Management, QueryTableAnswersRowsOrAStatus) {
  start();
  struct Case {
    const char* name;
    Fields fields;
    bool withRow;
    std::vector<std::string> columns;
    Rows rows;
  } cases[] = {
      {"all rows", {{"table_name", "A"}}, true, {"id", "s"}, {"1|1", "2|2"}},
      {"with a condition", {{"table_name", "A"}, {"where", "id=2"}}, true, {"id", "s"}, {"2|2"}},
      {"no matching row", {{"table_name", "A"}, {"where", "id=9"}}, true, {"id", "s"}, {}},
      {"no row in the request",
       {{"table_name", "A"}},
       false,
       kStatusFields,
       status(-1, "请求参数为空!")},
      {"no table name", {{"where", "id=1"}}, true, kStatusFields, status(-2, "非法参数!")},
      {"table not cached", {{"table_name", "X"}}, true, kStatusFields, status(-4, "查询出错!")},
      {"empty table name", {{"table_name", ""}}, true, kStatusFields, status(-4, "查询出错!")},
  };
  for (const Case& c : cases) {
    Reply reply = call(2, c.fields, c.withRow);
    EXPECT_EQ(reply.result, 0) << c.name;
    EXPECT_EQ(reply.columns, c.columns) << c.name;
    EXPECT_EQ(reply.rows, c.rows) << c.name;
  }
  EXPECT_EQ(node.log.withNumber(14515).size(), 0u) << "nothing is logged";

  // A partial table's local rows are not all of them: the back-end answers.
  EXPECT_EQ(call(2, {{"table_name", "P"}}).rows, (Rows{"1|1"}));
  // Without a local session.
  node.impl->m_lpConfig->m_options.iSize = 4096;
  // This comes last because the changed size stays with the node: from here on the query gets no
  // session and answers -3 instead of rows.
  EXPECT_EQ(call(2, {{"table_name", "A"}}).rows, status(-3, "非法session !"));
}

TEST_F(Management, UpDateTableReloadsOneTableLocally) {
  start();
  // The back-end changes after the load, so the copy still holds 1|1 and 2|2. Only a reload can
  // bring in 11 or 12, which makes each reloaded row visible.
  node.backend({"UPDATE a_src SET s=s+10"});
  // A missing where is refused, but an empty one is a valid request for the whole table, so a host
  // must send the field even when it has no condition. Missing fields are logged as "(null)". The
  // refused condition would look balanced once wrapped, as (id=2) or (id=2), and so reach beyond
  // its own parentheses; its log entry carries the reason as a fourth value.
  struct Case {
    const char* name;
    Fields fields;
    bool withRow;
    Rows reply;
    Rows logged;  // the 14515 entry's values, if any
  } cases[] = {
      {"no row",
       {},
       false,
       status(-1, "同步请求解析失败"),
       {"同步请求解析失败", "(null)", "(null)"}},
      {"no condition",
       {{"table_name", "A"}},
       true,
       status(-2, "同步请求中表名为空"),
       {"同步请求中表名为空", "A", "(null)"}},
      {"no table name",
       {{"where", ""}},
       true,
       status(-2, "同步请求中表名为空"),
       {"同步请求中表名为空", "(null)", ""}},
      {"not cached",
       {{"table_name", "X"}, {"where", "id=1"}},
       true,
       status(-3, "该表未被缓存"),
       {"该表未被缓存", "X", "id=1"}},
      {"not one expression",
       {{"table_name", "A"}, {"where", "id=2) or (id=2"}},
       true,
       status(-4, "条件不是单一表达式"),
       {"条件不是单一表达式", "A", "id=2) or (id=2", "右括号无对应的左括号"}},
      {"one row", {{"table_name", "A"}, {"where", "id=1"}}, true, status(0, "succeed!"), {}},
  };
  for (const Case& c : cases) {
    node.log.clear();
    EXPECT_EQ(call(3, c.fields, c.withRow).rows, c.reply) << c.name;
    auto entries = node.log.withNumber(14515);
    if (c.logged.empty()) {
      EXPECT_TRUE(entries.empty()) << c.name;
    } else {
      ASSERT_EQ(entries.size(), 1u) << c.name;
      EXPECT_EQ(entries[0].where, qvloc::kMgrUpDateTable);
      EXPECT_EQ(entries[0].values, c.logged) << c.name;
    }
  }
  // Row 2 still holds its old value, which proves two things: the reload of id=1 touched nothing
  // else, and the refused condition on id=2 never reached the table.
  EXPECT_EQ(sorted(node.localRows("A")), (Rows{"1|11", "2|2"})) << "only the condition's rows";
  // An empty condition reloads the whole table.
  EXPECT_EQ(call(3, {{"table_name", "A"}, {"where", ""}}).rows, status(0, "succeed!"));
  EXPECT_EQ(sorted(node.localRows("A")), (Rows{"1|11", "2|12"}));
  EXPECT_EQ(node.log.withNumber(14514).size(), 0u);

  // A reload that fails answers with the refresh's own code.
  node.backend({"DROP TABLE a_src"});
  // Function 3 passes on -12, the code of a local refresh. The announced reload in the next test
  // gives -1001 for the same broken table.
  EXPECT_EQ(call(3, {{"table_name", "A"}, {"where", ""}}).rows,
            status(-12, "updateLocalTable error!"));
  EXPECT_EQ(node.log.withNumber(14515).size(), 0u) << "logged only by the refresh";
}

TEST_F(Management, SyncTableReloadsAndTellsThePeers) {
  // The bus has to be in place before start(), which wires the node to it. The sync range covers
  // just number 2 of group app, so the single peer whose queue is checked is app#2.
  node.bus = std::make_shared<qvrt::InProcessBus>();
  start(kTables, "<syncs><r as_group_name=\"app\" first=\"2\" last=\"2\"/></syncs>");
  node.backend({"UPDATE a_src SET s=7 WHERE id=1"});
  EXPECT_EQ(call(5, {{"table_name", "A"}, {"where", "id=1"}}).rows,
            status(0, "同步本地内存数据库表成功!"));
  EXPECT_TRUE(node.log.contains(Entry{qvloc::kMgrSyncTable, 14514, {"A"}}));
  EXPECT_EQ(node.localRows("A", "id=1"), (Rows{"1|7"}));
  EXPECT_EQ(node.bus->waiting("app#2"), 1u);

  // A failed reload still sends its notice.
  node.backend({"DROP TABLE a_src"});
  node.log.clear();
  // The notice goes out whatever the local outcome, since a peer may still be able to read its own
  // back-end. The waiting count therefore rises from 1 to 2 although this node's reload failed.
  EXPECT_EQ(call(5, {{"table_name", "A"}, {"where", "id=1"}}).rows,
            status(-1001, "同步本地内存数据库表失败"));
  EXPECT_EQ(node.bus->waiting("app#2"), 2u);
  EXPECT_EQ(node.log.withNumber(14514).size(), 0u);
  EXPECT_EQ(node.log.withNumber(14515).size(), 0u);

  EXPECT_EQ(call(5, {{"table_name", "A"}}).rows, status(-2, "同步请求中表名为空"));
  EXPECT_TRUE(
      node.log.contains(Entry{qvloc::kMgrSyncTable, 14515, {"同步请求中表名为空", "A", "(null)"}}));
  EXPECT_EQ(node.bus->waiting("app#2"), 2u) << "a refused request announces nothing";
  // The statement separator makes this more than one expression, so the request ends before the
  // reload and before the notice, and the count stays at 2.
  EXPECT_EQ(call(5, {{"table_name", "A"}, {"where", "id=1; delete from a_src"}}).rows,
            status(-4, "条件不是单一表达式"));
  EXPECT_EQ(node.bus->waiting("app#2"), 2u) << "a refused condition announces nothing";
}

TEST_F(Management, ReloadingEveryTableNamesTheFailedOnes) {
  start();
  // Every form of the all-tables reload: locally (4) and announced (6).
  for (int32 function : {4, 6}) {
    SCOPED_TRACE(function);
    const char* location = function == 4 ? qvloc::kMgrUpDateMDB : qvloc::kMgrSyncMDB;
    node.log.clear();
    node.recorder->clear();
    EXPECT_EQ(call(function, {}, false).rows, status(-1, "同步请求解析失败"));
    EXPECT_TRUE(node.log.contains(Entry{location, 14515, {"同步请求解析失败", "all tables", ""}}));
    // The recorder holds the statements sent to the back-end, so an empty list shows that the
    // request was refused before any table was read.
    EXPECT_TRUE(node.recorder->statements().empty()) << "nothing reloaded";

    node.log.clear();
    EXPECT_EQ(call(function).rows, status(0, "succeed!"));
    EXPECT_TRUE(node.log.contains(Entry{location, 14514, {"all tables"}}));
  }

  // The first and second tables of the list fail, the third reloads.
  node.backend({"DROP TABLE b_src", "ALTER TABLE p_src RENAME TO p_gone", "UPDATE a_src SET s=5"});
  for (int32 function : {4, 6}) {
    SCOPED_TRACE(function);
    node.log.clear();
    Reply reply = call(function);
    EXPECT_EQ(reply.columns, kStatusFields);
    EXPECT_EQ(reply.rows, status(function == 4 ? -12 : -1001, "内存数据库缓存表[B,P]更新失败"));
    const char* location = function == 4 ? qvloc::kMgrUpDateMDB : qvloc::kMgrSyncMDB;
    EXPECT_TRUE(node.log.contains(Entry{location, 14515, {"内存数据库缓存表更新失败", "B,P", ""}}));
    EXPECT_EQ(sorted(node.localRows("A")), (Rows{"1|5", "2|5"}));
  }
}

// A reply's texts come back whole, however narrow the back-end declared the
// column (its width counts characters, or is a limit the data ignores) and
// however long the configured statement or the list of failed tables.
class WholeTexts : public ::testing::TestWithParam<Backend> {
 protected:
  // The back-end is chosen by the test's parameter, so each test of this class runs once for each
  // kind.
  NodeFixture node{GetParam()};
};

// True when a row is `tail` or ends with it as its last fields.
bool anyRowEndsWith(const Rows& rows, const std::string& tail) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
    // The bar in front of the tail forces the match to start at a field: "1|ab" does not end with
    // the field "b", because "ab" is compared with "|b". The size test comes first so that the
    // subtraction below it cannot wrap round.
    return row == tail ||
           (row.size() > tail.size() &&
            row.compare(row.size() - tail.size() - 1, std::string::npos, "|" + tail) == 0);
  });
}

TEST_P(WholeTexts, RepliesNeverCutAValue) {
  if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  const bool postgres = GetParam() == Backend::kPostgres;
  // Four characters in a VARCHAR(4): eight bytes in GBK, twelve in UTF-8 (a
  // PostgreSQL server keeps UTF-8, and a longer text than four characters).
  const std::string name =
      postgres ? "\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D\xE5\xAD\x97" : "中文名字";
  // SQLite does not enforce the length of a VARCHAR, so it stores eight characters in a column
  // declared for four. PostgreSQL would refuse that insert, hence the shorter code there.
  const std::string code = postgres ? "abcd" : "abcdefgh";
  node.backend({"CREATE TABLE w_src (id INTEGER, code VARCHAR(4), name VARCHAR(4))",
                "INSERT INTO w_src VALUES (1, '" + code + "', '" + name + "')"});
  // The condition goes into an XML configuration, so its signs are escaped here; the sql string
  // further down holds the same condition as the reply shows it.
  const std::string longWhere = "id &gt; 0 and code &lt;&gt; '" + std::string(300, 'x') + "'";
  std::string tables =
      "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>id,code,name</select>"
      "<from>w_src</from></statement></t>"
      "<t name=\"Q\" logic_name=\"main\" type=\"0\"><statement><select>*</select>"
      "<from>w_src</from></statement></t>"
      "<t name=\"L\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
      "<from>w_src</from><where>" +
      longWhere + "</where></statement></t>";
  // Six tables whose names add up to far more than 255 bytes, all failing.
  std::string failed;
  for (int i = 0; i < 6; ++i) {
    // Each name is 61 bytes, so six names and five commas make 371 bytes, well past a field or
    // buffer of 255.
    const std::string table = std::string(60, 'n') + std::to_string(i);
    tables += "<t name=\"" + table +
              "\" logic_name=\"main\" type=\"1\"><statement><select>*</select><from>gone" +
              std::to_string(i) + "</from></statement></t>";
    failed = failed.empty() ? table : table + "," + failed;  // the list holds them in reverse
  }
  // The start returns 0 although six tables have no source: a table that cannot be loaded is
  // marked as failed and does not stop the node.
  ASSERT_EQ(node.start(tables), 0);
  // Drops the entries the failed loads left, so that the count of 14515 entries at the end covers
  // the calls below alone.
  node.log.clear();

  const std::string row = "1|" + code + "|" + name;
  const std::string sql =
      "select * from w_src where id > 0 and code <> '" + std::string(300, 'x') + "'";
  // The tails are compared up to the end of the row, so a value cut even by one byte fails. The
  // two long cases exceed 255 bytes on purpose, and Q's rows come from the back-end since its
  // table is partial.
  struct Case {
    const char* what;
    int32 function;
    Fields fields;
    std::string tail;  // the last fields of one row of the reply
  } cases[] = {
      {"the local copy's rows", 2, {{"table_name", "W"}}, row},
      {"the back-end's rows (a partial table)", 2, {{"table_name", "Q"}}, row},
      {"a selection of them", 2, {{"table_name", "W"}, {"where", "id = 1"}}, row},
      {"a long configured statement", 1, {}, "w_src|" + sql + "|整表"},
      {"a long list of failed tables", 4, {}, "内存数据库缓存表[" + failed + "]更新失败"},
  };
  for (const Case& c : cases) {
    Reply reply = callFunction(node, c.function, c.fields);
    // A table list's configured fields come before its figures.
    EXPECT_TRUE(anyRowEndsWith(c.function == 1 ? listed(reply) : reply.rows, c.tail))
        << c.what << ": no row ends with " << c.tail << "; rows:\n"
        << ::testing::PrintToString(reply.rows);
  }
  // The log keeps every failed name too; nothing says a reply was cut.
  auto entries = node.log.withNumber(14515);
  // A shortened reply would be logged under 14515 as well, so exactly one entry, the list of
  // failed tables, means that no value was cut in any case.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].values, (std::vector<std::string>{"内存数据库缓存表更新失败", failed, ""}));
}

INSTANTIATE_TEST_SUITE_P(Backends, WholeTexts,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kPostgres ? "Postgres" : "Sqlite";
                         });

// A host's packer with a limit of its own: it refuses any text longer than
// `cap` bytes, however wide the field.
class CappedPacker final : public IPacker {
 public:
  // Takes over the caller's reference to inner and gives it back in the destructor. The wrapper
  // itself lives on the stack, so AddRef and Release count nothing and must not delete it.
  CappedPacker(IPacker* inner, std::size_t cap) : m_inner(inner), m_cap(cap) {}
  ~CappedPacker() { m_inner->Release(); }
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 reservedPacker3() override { return 0; }
  int32 StartPacking() override { return m_inner->StartPacking(); }
  int32 reservedPacker5() override { return 0; }
  int32 AddColumn(const char* name, char type, int32 width, int32 scale) override {
    return m_inner->AddColumn(name, type, width, scale);
  }
  int32 PutString(const char* value) override {
    // The limit counts bytes, not characters. A refused value never reaches the inner packer, so
    // no field is used up and the caller can put a shorter text in the same place.
    return std::strlen(value) > m_cap ? -3 : m_inner->PutString(value);
  }
  int32 PutInteger(int32 value) override { return m_inner->PutInteger(value); }
  int32 reservedPacker9() override { return 0; }
  int32 reservedPacker10() override { return 0; }
  int32 reservedPacker11() override { return 0; }
  int32 FinishPacking() override { return m_inner->FinishPacking(); }
  void* PackedBuffer() override { return m_inner->PackedBuffer(); }
  int32 PackedLength() override { return m_inner->PackedLength(); }
  int32 reservedPacker15() override { return 0; }
  int32 reservedPacker16() override { return 0; }
  int32 reservedPacker17() override { return 0; }
  IPackedView* PackedView() override { return m_inner->PackedView(); }
  void FreePacked(void* bytes) override { m_inner->FreePacked(bytes); }

 private:
  IPacker* m_inner;
  std::size_t m_cap;
};

// Where a packer still refuses a value, the value is cut on a whole
// character, the later fields stay in place, and the log says so.
TEST_F(Management, AValueAPackerRefusesIsCutOnAWholeCharacterAndSaidSo) {
  // 中文名字 in code page 936 whatever the compiler does with literals: two
  // bytes a character.
  constexpr const char* kName = "\xD6\xD0\xCE\xC4\xC3\xFB\xD7\xD6";
  node.backend({"CREATE TABLE w_src (id INTEGER, name VARCHAR(4), s INTEGER)",
                "INSERT INTO w_src VALUES (1, '" + std::string(kName) + "', 7)"});
  start(
      "<t name=\"W\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
      "<from>w_src</from></statement></t>");
  // The name is eight bytes, two for each character. A cap of 8 lets it through; 7 leaves room for
  // three characters, or six bytes; 5 for two, or four bytes; and 1 for none, which gives an empty
  // field. The other two values are one digit each, so even the cap of 1 does not touch them.
  struct Case {
    std::size_t cap;
    const char* name;  // as the reply holds it
    bool said;
  } cases[] = {{8, kName, false},
               {7, "\xD6\xD0\xCE\xC4\xC3\xFB", true},
               {5, "\xD6\xD0\xCE\xC4", true},
               {1, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    node.log.clear();
    // The request is built with an ordinary packer, since the limit is meant for the response
    // alone.
    IPacker* packed = node.packer->GetPacker(1);
    packed->StartPacking();
    packed->AddColumn("table_name", 'S', 0, 0);
    packed->PutString("W");
    ASSERT_EQ(packed->FinishPacking(), 0);
    IR4ResultSet* request =
        node.packer->OpenUnpacker(packed->PackedView()->data(), packed->PackedView()->length());
    packed->Release();
    CappedPacker response(node.packer->GetPacker(1), c.cap);
    response.StartPacking();
    // Called directly and not through the dispatcher helper, because the test has to supply its
    // own response packer.
    EXPECT_EQ(mf_QueryTable(static_cast<CMDBMgr*>(node.manager()), request, &response), 0);
    request->Release();
    ASSERT_EQ(response.FinishPacking(), 0);
    IR4ResultSet* set =
        node.packer->OpenUnpacker(response.PackedView()->data(), response.PackedView()->length());
    ASSERT_NE(set, nullptr);
    // The 7 after the name shows that a refused value still fills its field; if it were dropped,
    // the later values would move one column to the left.
    EXPECT_EQ(NodeFixture::drain(set), (Rows{std::string("1|") + c.name + "|7"}));
    // The comparison works both ways: a cut must be logged, and an uncut reply must not claim one.
    // This relies on the log being cleared for each case.
    EXPECT_EQ(
        node.log.contains(Entry{qvloc::kMgrQueryTable, 14515, {"查询结果的值未能完整返回", "W"}}),
        c.said);
  }
}

// Neighbouring entries of one group become one row that runs from the first entry's start to the
// last one's end, so 1-2 and 7-8 show as 1-8 although 3 to 6 were never configured. Direct entries
// have no numbers and show 0 for both. Separate groups come out in reverse of the configured
// order.
TEST_F(Management, UpdateRangesGroupConsecutiveEntries) {
  struct Case {
    const char* name;
    const char* syncs;
    Rows rows;
  } cases[] = {
      {"one AS range",
       "<r ar_group_name=\"R\" as_group_name=\"GRP\" first=\"3\" last=\"5\"/>",
       {"R|GRP|||3|5"}},
      {"two ranges of one group in a row",
       "<r as_group_name=\"G\" first=\"1\" last=\"2\"/><r as_group_name=\"G\" first=\"7\" "
       "last=\"8\"/>",
       {"|G|||1|8"}},
      {"direct entries side by side show the later configured",
       "<r ar_group_name=\"x\" ar_ospf_name=\"o1\" ar_nbr_name=\"n1\"/>"
       "<r ar_group_name=\"y\" ar_ospf_name=\"o2\" ar_nbr_name=\"n2\"/>",
       {"||o2|n2|0|0"}},
      {"groups apart",
       "<r as_group_name=\"G\" first=\"1\" last=\"1\"/><r as_group_name=\"H\" first=\"4\" "
       "last=\"5\"/>",
       {"|H|||4|5", "|G|||1|1"}},
  };
  for (const Case& c : cases) {
    // The node is started anew for each case, because the ranges are read from the configuration
    // at start.
    start(kTables, std::string("<syncs>") + c.syncs + "</syncs>");
    Reply reply = call(7);
    EXPECT_EQ(reply.columns,
              (std::vector<std::string>{"ar_group_name", "as_group_name", "ar_oapf_name",
                                        "ar_nbr_name", "first", "last"}))
        << c.name;
    EXPECT_EQ(reply.types, "SSSSII") << c.name;
    EXPECT_EQ(reply.rows, c.rows) << c.name;
  }
}

// The node's view of the cache, but in another sync mode and with another
// message-centre worker: what a function shows in each, whatever the node
// was started with.
class ModeView final : public CacheView {
 public:
  // Borrows both pointers and owns neither, so the real view and the worker must outlive it. A
  // null worker is allowed and stands for a node without one.
  ModeView(CacheView* inner, int32 mode, CMdbSyncThread* worker)
      : m_inner(inner), m_mode(mode), m_worker(worker) {}
  IMdbService* cacheService() override { return m_inner->cacheService(); }
  int32 onEvent(int32 event, ProgressCallback callback) override {
    return m_inner->onEvent(event, callback);
  }
  const CMdbConfig* configuration() const override { return m_inner->configuration(); }
  const CSysTable* statusRegistry() const override { return m_inner->statusRegistry(); }
  ILogService* logService() const override { return m_inner->logService(); }
  void report(const char* where, int32 number, const char* v1, const char* v2, const char* v3,
              const char* v4) const override {
    m_inner->report(where, number, v1, v2, v3, v4);
  }
  int32 reloadTable(TableInfo* table, const char* where, bool announce) override {
    return m_inner->reloadTable(table, where, announce);
  }
  int32 reloadAllTables(bool announce, bool dropPartialRows, std::string* failedNames,
                        const std::function<bool(TableInfo*)>& only) override {
    return m_inner->reloadAllTables(announce, dropPartialRows, failedNames, only);
  }
  // This and centreWorker are the two answers that do not come from the real view; the rest is
  // passed on, so a new method of CacheView needs a forwarding line here.
  int32 syncMode() const override { return m_mode; }
  CMdbSyncThread* centreWorker() const override { return m_worker; }
  bool transmitWired() const override { return m_inner->transmitWired(); }
  NoticeFigures noticeFigures() override { return m_inner->noticeFigures(); }
  std::vector<qvsync::SequenceTracker::Peer> peers() override { return m_inner->peers(); }

 private:
  CacheView* m_inner;
  int32 m_mode;
  CMdbSyncThread* m_worker;
};

TEST_F(Management, UpdateRangeInMessageCentreModeShowsTheWorker) {
  start();
  // The view is declared before the manager that points to it, so it is destroyed after it. Both
  // last for one call, which leaves the node's own manager and mode as they were.
  auto callIn = [this](int32 mode, CMdbSyncThread* worker) {
    ModeView view(node.impl, mode, worker);
    CMDBMgr manager(&view);
    return callFunction(&manager, node.packer, 7);
  };
  EXPECT_EQ(callIn(1, nullptr).columns.size(), 0u) << "no worker: an empty reply";
  // The worker is built but never initialised, which is why the reply below shows the
  // uninitialised status, empty topic and subscriber names and zeros in the remaining fields.
  CMdbSyncThread worker(node.impl, nullptr);
  Reply reply = callIn(1, &worker);
  EXPECT_EQ(reply.columns,
            (std::vector<std::string>{
                "status", "msg_in_queue", "max_msg_in_queue", "deal_msgs", "topic_name", "sub_name",
                "send_sync_msg", "send_sync_msg_succ", "proc_sync_msg_succ", "lost_sync_msg",
                "seq_gaps", "seq_duplicates", "unreadable_msg", "notice_repairs", "outbox_msgs",
                "outbox_oldest_ms", "outbox_overflows"}));
  EXPECT_EQ(reply.rows, (Rows{"未初始化|0|0|0|||0|0|0|0|0|0|0|0|0|0|0"}));
  // The worker is passed here as well, so the empty reply is due to the mode and not to a missing
  // worker.
  EXPECT_EQ(callIn(2, &worker).columns.size(), 0u) << "any other mode: an empty reply";
}

}  // namespace
