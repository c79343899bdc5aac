// CMdbConfig over real XML configurations, read through the runtime's
// configuration nodes, with a recording log and a main object of its own.
// Compiled with the plug-in's GBK literals, so the expected texts below are
// the same bytes the reader sends.
#include "config/mdb_config.h"
#include "common/report_locations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/config/config_service.h"
#include "store/mdb_tools.h"
#include "tests/support/fake_backend.h"
#include "tests/support/recording_log.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;

// The directory comes from the build as a macro. It is held as a std::string so that a slash and a
// file name can be appended with plus.
const std::string kFixtures = QVMDB_CONFIG_FIXTURES;

// An expected report names the place that sent it as well as its number, because the number alone
// is ambiguous: 14509 comes from both kTableInfo and kTableList, and 14507 from both kNoTables and
// kNoRanges.
constexpr const char* kTableInfo = qvloc::kConfigGetTableInfo;
constexpr const char* kTableList = qvloc::kConfigGetTableList;
constexpr const char* kIndexInfo = qvloc::kConfigGetIndexInfo;
constexpr const char* kSyncList = qvloc::kConfigGetSyncAsList;
constexpr const char* kNoTables = qvloc::kConfigNoTables;
constexpr const char* kNoRanges = qvloc::kConfigNoRanges;

using qvtest::FakeQVDB;

// One reader over one configuration, built the way start-up builds it.
class Reader {
 public:
  // Takes over the caller's reference to root, which may be null. With withLog false the
  // configuration gets no log at all, while the member log still exists and stays empty, so a case
  // can compare its size with that of a logged reader.
  explicit Reader(IConfigNode* root, IQVDBService* qvdb = nullptr, bool withLog = true)
      : m_root(root) {
    // The configuration is built in the body, when log and tools already exist, since reports and
    // statement texts are produced during construction. The callback captures this, so the reader
    // has to stay at its address; the declared destructor and the unique_ptr member rule out
    // moving and copying it.
    config = std::make_unique<CMdbConfig>(
        root, withLog ? &log : nullptr, qvdb,
        [this](TableInfo* table) { return tools.getSelectSql(table, nullptr); });
  }
  // The model goes first, while the tree, the log and the tools it was given are still alive. Left
  // to member destruction, it would go after the Release below.
  ~Reader() {
    config.reset();
    if (m_root != nullptr) m_root->Release();
  }
  // Gives the configuration tree back early: the model must not depend on it.
  void releaseRoot() {
    // The root is null when the reader was built over a failed load or when this was called
    // before.
    if (m_root != nullptr) m_root->Release();
    // Clearing the pointer keeps the destructor from giving the same reference back a second time.
    m_root = nullptr;
  }

  // Declaration order matters here: tools is built with the address of log, and members are
  // destroyed in reverse, so neither the tools nor the model outlives the log.
  qvtest::RecordingLog log;
  CMdbTools tools{&log};
  std::unique_ptr<CMdbConfig> config;

 private:
  // The one reference this reader holds; it is given back either by releaseRoot or by the
  // destructor.
  IConfigNode* m_root;
};

// The caller owns the returned node and has to Release it or hand it to a Reader. The check is an
// EXPECT because a fatal assertion cannot be used in a function that returns a value; after a
// failed load the null goes on to Reader, which accepts it.
IConfigNode* fixture(const char* name) {
  IConfigNode* root = qvrt::loadConfigFile((kFixtures + "/" + name).c_str());
  EXPECT_NE(root, nullptr) << name;
  return root;
}

// The same ownership as for fixture, for a configuration written inline; on failure the message
// shows the whole text.
IConfigNode* parse(const std::string& xml) {
  IConfigNode* root = qvrt::loadConfigString(xml.c_str());
  EXPECT_NE(root, nullptr) << xml;
  return root;
}

// Walks the list from its front. New tables are put at the front, so the names come out in the
// reverse of their order in the configuration.
std::vector<std::string> tableNames(const CMdbConfig& config) {
  std::vector<std::string> names;
  for (const TableInfo* t = config.tables(); t != nullptr; t = t->lpNext) {
    names.emplace_back(t->szTableName);
  }
  return names;
}

// "ar|as#n" for AS entries, "ospf/nbr" for neighbour entries; both forms
// show every text field so that a stray copy is visible.
std::vector<std::string> ranges(const SyncRange* head) {
  std::vector<std::string> out;
  for (const SyncRange* r = head; r != nullptr; r = r->lpNext) {
    // The AS group name decides the form, as it does in the reader: an entry that has one is an AS
    // entry, even if neighbour names are filled in too.
    if (r->as_group_name[0] != '\0') {
      // A plain entry gives "grp|node#3". Had neighbour names leaked into it, " +ospf/nbr" would
      // follow and the comparison with the expected text would fail.
      out.push_back(std::string(r->ar_group_name) + "|" + r->as_group_name + "#" +
                    std::to_string(r->as_no) +
                    (r->ar_ospf_name[0] || r->ar_nbr_name[0]
                         ? std::string(" +") + r->ar_ospf_name + "/" + r->ar_nbr_name
                         : ""));
    } else {
      // A clean neighbour entry gives "o/b". A group name or a non-zero number left in the record
      // adds " !", which no expected text contains.
      out.push_back(std::string(r->ar_ospf_name) + "/" + r->ar_nbr_name +
                    (r->ar_group_name[0] || r->as_no ? " !" : ""));
    }
  }
  return out;
}

// Pairs of column name and kind in list order, so one comparison checks the names, the kinds and
// the order together.
std::vector<std::pair<std::string, int32>> indexes(const IndexInfo* head) {
  std::vector<std::pair<std::string, int32>> out;
  for (const IndexInfo* i = head; i != nullptr; i = i->lpNext)
    out.emplace_back(i->szName, i->iType);
  return out;
}

// Makes a null pointer printable in failure messages, since streaming a null char pointer is not
// allowed.
std::string text(const char* value) { return value != nullptr ? value : "(NULL)"; }

// ---------------------------------------------------------------------------
// Whole configurations

TEST(CMdbConfigFile, CompleteConfigurationBuildsTheModelInReverseOrder) {
  Reader reader(fixture("full.xml"));
  // Everything below must come from the reader's own copies.
  reader.releaseRoot();
  const CMdbConfig& config = *reader.config;

  // The first entry is read only when the check fails, which means the log has one. With an empty
  // log the streamed part is not evaluated, so the index does no harm.
  EXPECT_EQ(reader.log.size(), 0u) << reader.log.entries()[0];
  EXPECT_EQ(config.options().iSize, 64);
  EXPECT_EQ(config.options().iExtend, 8);
  EXPECT_EQ(config.tableCount(), 3);
  EXPECT_EQ(tableNames(config), (std::vector<std::string>{"C", "B", "A"}));

  const TableInfo* a = config.findTableInfo("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->iCachePolicy, 1);
  EXPECT_STREQ(a->szLogicName, "crm");
  EXPECT_STREQ(a->szSelect, "id, name");
  EXPECT_STREQ(a->szFrom, "t_a");
  // The closing brace stays as it is; convertWhere turns only an opening brace into a less-than
  // sign.
  EXPECT_STREQ(a->szWhere, "id <= 100 and note = '}'");
  // The statement is put together from the three stored parts: "select " and szSelect, " from "
  // and szFrom, then " where " and szWhere when there is a condition.
  EXPECT_STREQ(a->szSql, "select id, name from t_a where id <= 100 and note = '}'");
  // Like the tables, the indexes stand in reverse order. Kind 0 is what an index gets when its
  // type text is neither "1" nor "2".
  EXPECT_EQ(indexes(a->lpIndexs),
            (std::vector<std::pair<std::string, int32>>{{"code", 0}, {"name", 2}, {"id", 1}}));
  // A range is expanded into one entry per number, each put at the front, so the numbers 1 to 3
  // read 3, 2, 1.
  EXPECT_EQ(ranges(a->lpSyncs),
            (std::vector<std::string>{"grp|node#3", "grp|node#2", "grp|node#1"}));

  const TableInfo* b = config.findTableInfo("B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->iCachePolicy, 0);
  // An absent condition is null, not an empty text, and szSql then ends after the from part.
  EXPECT_EQ(b->szWhere, nullptr);
  // This star was written in the configuration: a select that is absent also becomes a star, but
  // with a report, and the log above is empty.
  EXPECT_STREQ(b->szSql, "select * from t_b");
  EXPECT_EQ(b->lpIndexs, nullptr);
  EXPECT_EQ(b->lpSyncs, nullptr);

  const TableInfo* c = config.findTableInfo("C");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->szSql, "select x, y from bill.t_c");

  // Reading the configuration fills in names, texts and lists only. The column and field arrays
  // and the record count still have to be empty at this point.
  for (const TableInfo* t = config.tables(); t != nullptr; t = t->lpNext) {
    SCOPED_TRACE(t->szTableName);
    EXPECT_EQ(t->iFieldNum, 0);
    EXPECT_EQ(t->pFields, nullptr);
    EXPECT_EQ(t->pColumns, nullptr);
    EXPECT_EQ(t->iRecordCount.load(), 0);
  }
  // The later range element comes first.
  EXPECT_EQ(ranges(config.ranges()),
            (std::vector<std::string>{"ospf1/nbr1", "|qvmdb#2", "|qvmdb#1"}));
}

TEST(CMdbConfigFile, LookupIsExactAndRefusesNull) {
  Reader reader(fixture("full.xml"));
  EXPECT_EQ(reader.config->findTableInfo(nullptr), nullptr);
  // Letter case counts, and so does a trailing space in the next lookup; the name is not trimmed
  // or folded before the comparison.
  EXPECT_EQ(reader.config->findTableInfo("a"), nullptr);
  EXPECT_EQ(reader.config->findTableInfo("A "), nullptr);
  EXPECT_EQ(reader.config->findTableInfo(""), nullptr);
  // A refused record must leave the count alone, which the next line checks against the three
  // tables of the fixture.
  EXPECT_EQ(reader.config->addTableInfo(nullptr), -1);
  EXPECT_EQ(reader.config->tableCount(), 3);
}

// Allocated with new[] because a text placed in a record belongs to the model, and array memory
// has to be freed with delete[]. The extra byte holds the terminator.
char* heapText(const char* value) {
  char* copy = new char[std::strlen(value) + 1];
  std::strcpy(copy, value);
  return copy;
}

// Under LeakSanitizer this also shows that a record's loading arrays, texts
// and lists go with the model.
TEST(CMdbConfigFile, AddedRecordGoesToTheFrontAndIsReleasedWithTheModel) {
  Reader reader(fixture("full.xml"));
  // Built by hand with one element in each list and two in each array, so that every kind of
  // memory a record can own has something to release.
  TableInfo* extra = new TableInfo();
  extra->szTableName = heapText("X");
  extra->szSql = heapText("select * from x");
  extra->lpIndexs = new IndexInfo{heapText("c"), 1, nullptr};
  extra->lpSyncs = new SyncRange();
  // The count matches the length of both arrays below. It has to, since code that walks a record's
  // columns or fields has nothing else to go by.
  extra->iFieldNum = 2;
  extra->pColumns = new ColumnInfo[2]();
  extra->pFields = new FieldDescriptor[2]();
  // From a return of 0 on, the model owns the record and all that hangs from it. The pointer may
  // still be compared below but must not be deleted here.
  EXPECT_EQ(reader.config->addTableInfo(extra), 0);
  EXPECT_EQ(reader.config->tables(), extra);
  EXPECT_EQ(reader.config->findTableInfo("X"), extra);
}

// A fixture with the sizes it should give and the exact list of reports, in the order in which
// they are sent.
struct OutlineCase {
  const char* fixture;
  int32 size;
  int32 extend;
  std::vector<Entry> reports;
};

TEST(CMdbConfigFile, OutlineWithoutTables) {
  const std::vector<OutlineCase> cases = {
      // No "args" at all: defaults, nothing read, nothing said.
      {"no_args.xml", 4, 4, {}},
      // "args" without "args/qvmdb": sizes read, ranges not, nothing said.
      {"args_without_tables.xml", 32, 4, {}},
      // An empty table section, no range section.
      {"empty_tables.xml",
       20,
       4,
       {{kNoTables, 14507, {"无表配置!"}}, {kNoRanges, 14507, {"无同步区间配置!"}}}},
  };
  for (const OutlineCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    Reader reader(fixture(c.fixture));
    EXPECT_EQ(reader.config->options().iSize, c.size);
    EXPECT_EQ(reader.config->options().iExtend, c.extend);
    EXPECT_EQ(reader.config->tableCount(), 0);
    EXPECT_EQ(reader.config->tables(), nullptr);
    EXPECT_EQ(reader.config->ranges(), nullptr);
    // The whole list is compared, so an additional report, an absent one or a changed order fails
    // as well as a wrong text.
    EXPECT_EQ(reader.log.entries(), c.reports);
  }
}

// Every "args" option lands in the one options record, with its default
// when absent and its own reading of odd values.
TEST(CMdbConfigOptions, ArgsAttributesFillTheOptionsRecord) {
  struct Case {
    const char* args;  // the attributes of <args>; NULL: no <args> at all
    int32 size, extend, step, verify;
    bool centre, repair;
    const char* file;
  };
  const std::vector<Case> cases = {
      {nullptr, 4, 4, 5000, 0, false, true, ""},
      {"", 20, 4, 5000, 0, false, true, ""},
      {R"(size="64" extend="8" timeout="7" verify_interval="30" mc_sync="1")"
       R"( mc_reload_on_reconnect="0" config_file="other.xml")",
       64, 8, 7, 30, true, false, "other.xml"},
      // An empty timeout keeps the step; a negative interval is off; only 1
      // chooses the centre; any non-zero number keeps the repair.
      {R"(timeout="" verify_interval="-5" mc_sync="2" mc_reload_on_reconnect="3" config_file="")",
       20, 4, 5000, 0, false, true, ""},
      {R"(timeout="abc" mc_reload_on_reconnect="x")", 20, 4, 0, 0, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args != nullptr ? c.args : "(no args)");
    // A null and an empty args differ. The first gives "<plugin/>" and a size of 4; the second
    // gives an args element without attributes and a size of 20.
    const std::string xml = c.args == nullptr
                                ? std::string("<plugin/>")
                                : std::string("<plugin><args ") + c.args + "/></plugin>";
    // The static reader is checked on a tree of its own, which is released before the values are
    // compared. The options record must therefore hold its texts itself and not point into the
    // tree.
    IConfigNode* root = parse(xml);
    const PluginOptions direct = CMdbConfig::readOptions(root);
    root->Release();
    // Parsed again because the first tree is already released and a Reader takes over the
    // reference it is given.
    Reader reader(parse(xml));
    // Both ways of reading must agree. For timeout="abc" both give a step of 0, because text
    // without digits counts as the number 0, while timeout="" counts as absent and keeps 5000.
    for (const PluginOptions& o : {reader.config->options(), direct}) {
      EXPECT_EQ(o.iSize, c.size);
      EXPECT_EQ(o.iExtend, c.extend);
      EXPECT_EQ(o.iProgressStep, c.step);
      EXPECT_EQ(o.iVerifySeconds, c.verify);
      EXPECT_EQ(o.bMessageCentre, c.centre);
      EXPECT_EQ(o.bRepairOnReconnect, c.repair);
      EXPECT_EQ(o.sConfigFile, c.file);
    }
  }
}

TEST(CMdbConfigFile, MissingRootReadsNothing) {
  // A file that cannot be parsed yields a null root, so the null reader below stands for a
  // start-up whose configuration failed to load.
  EXPECT_EQ(qvrt::loadConfigFile((kFixtures + "/malformed.xml").c_str()), nullptr);
  Reader reader(nullptr);
  // The sizes are those of a configuration without args, 4 and 4, not the 20 used when args is
  // there without a size.
  EXPECT_EQ(reader.config->options().iSize, 4);
  EXPECT_EQ(reader.config->options().iExtend, 4);
  EXPECT_EQ(reader.config->tables(), nullptr);
  EXPECT_EQ(reader.log.size(), 0u);
}

// ---------------------------------------------------------------------------
// Table entries and their reports. Each case's tables follow a valid table
// "ok" (so the list is never empty), and a valid global range follows, so
// only the case's own reports appear.

std::string withTables(const std::string& tables,
                       const std::string& syncs = "<r as_group_name=\"n\"/>") {
  // The table "ok" comes first in the text and so ends up last in the list, which is why the
  // expected names end with it. It is written as a table element while the cases use t; both are
  // read, so the element's name does not matter. The default range gives the single entry "|n#0".
  return "<plugin><args size=\"1\"><qvmdb>"
         "<table name=\"ok\" logic_name=\"db\"><statement><select>a</select>"
         "<from>f</from></statement></table>" +
         tables + "</qvmdb><syncs>" + syncs + "</syncs></args></plugin>";
}

// The names are those left in the model, front to back, including "ok". The last field has a
// default so that the cases that need no data source service can leave it out.
struct TableCase {
  const char* what;
  std::string tables;
  std::vector<Entry> reports;
  std::vector<std::string> names;
  bool withQvdb = false;
};

TEST(CMdbConfigTables, EachFaultIsReportedExactlyAndDecidesTheTable) {
  // A complete statement, used where the fault under test lies elsewhere, so that the select and
  // from checks add no reports.
  const std::string stmt = "<statement><select>s</select><from>f</from></statement>";
  // The cases also fix the order of the checks. An element with nothing but type="7" gives the
  // name report alone, and an unknown data source hides both a bad policy and an absent statement.
  // A select fault is different: it does not end the table, so a from fault can follow it and both
  // are reported.
  const std::vector<TableCase> cases = {
      {"name missing",
       "<t logic_name=\"db\">" + stmt + "</t>",
       {{kTableInfo, 14509, {"NULL 或 空串", "表名配错!"}}},
       {"ok"}},
      {"name empty",
       "<t name=\"\" logic_name=\"db\">" + stmt + "</t>",
       {{kTableInfo, 14509, {"NULL 或 空串", "表名配错!"}}},
       {"ok"}},
      {"name missing wins over every later fault",
       "<t type=\"7\"/>",
       {{kTableInfo, 14509, {"NULL 或 空串", "表名配错!"}}},
       {"ok"}},
      {"logic_name missing",
       "<t name=\"t1\">" + stmt + "</t>",
       {{kTableInfo, 14509, {"t1", "logic_name配错"}}},
       {"ok"}},
      {"logic_name empty",
       "<t name=\"t1\" logic_name=\"\">" + stmt + "</t>",
       {{kTableInfo, 14509, {"t1", "logic_name配错"}}},
       {"ok"}},
      {"type absent is partial, 1 whole, 0 partial",
       "<t name=\"p\" logic_name=\"db\">" + stmt +
           "</t><t name=\"w\" logic_name=\"db\" type=\"1\">" + stmt +
           "</t><t name=\"z\" logic_name=\"db\" type=\"0\">" + stmt + "</t>",
       {},
       {"z", "w", "p", "ok"}},
      {"type 2 refused",
       "<t name=\"t1\" logic_name=\"db\" type=\"2\">" + stmt + "</t>",
       {{kTableInfo, 14509, {"t1", "缓存策略不支持!"}}},
       {"ok"}},
      {"type -1 refused",
       "<t name=\"t1\" logic_name=\"db\" type=\"-1\">" + stmt + "</t>",
       {{kTableInfo, 14509, {"t1", "缓存策略不支持!"}}},
       {"ok"}},
      {"select missing: star, kept",
       "<t name=\"t1\" logic_name=\"db\"><statement><from>f</from></statement></t>",
       {{kTableInfo, 14509, {"t1", "select子句配错"}}},
       {"t1", "ok"}},
      {"select without text: star, kept",
       "<t name=\"t1\" "
       "logic_name=\"db\"><statement><select></select><from>f</from></statement></t>",
       {{kTableInfo, 14509, {"t1", "select子句配错"}}},
       {"t1", "ok"}},
      {"from missing",
       "<t name=\"t1\" logic_name=\"db\"><statement><select>s</select></statement></t>",
       {{kTableInfo, 14509, {"t1", "from子句配错"}}},
       {"ok"}},
      {"from only white space",
       "<t name=\"t1\" logic_name=\"db\"><statement><select>s</select><from>  "
       "</from></statement></t>",
       {{kTableInfo, 14509, {"t1", "from子句配错"}}},
       {"ok"}},
      {"select and from missing: both reports, select first",
       "<t name=\"t1\" logic_name=\"db\"/>",
       {{kTableInfo, 14509, {"t1", "select子句配错"}}, {kTableInfo, 14509, {"t1", "from子句配错"}}},
       {"ok"}},
      {"statement texts outside the statement element do not count",
       "<t name=\"t1\" logic_name=\"db\"><select>s</select><from>f</from></t>",
       {{kTableInfo, 14509, {"t1", "select子句配错"}}, {kTableInfo, 14509, {"t1", "from子句配错"}}},
       {"ok"}},
      {"duplicate name: first wins",
       "<t name=\"ok\" logic_name=\"other\">" + stmt + "</t>",
       {{kTableList, 14509, {"ok", "表名配置重复!"}}},
       {"ok"}},
      {"names differing in case are two tables",
       "<t name=\"OK\" logic_name=\"db\">" + stmt + "</t>",
       {},
       {"OK", "ok"}},
      {"index without name dropped",
       "<t name=\"t1\" logic_name=\"db\">" + stmt +
           "<indexs><i type=\"1\"/><i name=\"\" type=\"1\"/></indexs></t>",
       {{kIndexInfo, 14510, {"NULL 或 空串", "索引名配错"}},
        {kIndexInfo, 14510, {"NULL 或 空串", "索引名配错"}}},
       {"t1", "ok"}},
      {"index without type dropped",
       "<t name=\"t1\" logic_name=\"db\">" + stmt +
           "<indexs><i name=\"c\"/><i name=\"d\" type=\"\"/></indexs></t>",
       {{kIndexInfo, 14510, {"NULL 或 空串", "索引类型配错"}},
        {kIndexInfo, 14510, {"NULL 或 空串", "索引类型配错"}}},
       {"t1", "ok"}},
      {"own range with first above last",
       "<t name=\"t1\" logic_name=\"db\">" + stmt +
           "<syncs><sync><r as_group_name=\"g\" first=\"3\" last=\"1\"/></sync></syncs></t>",
       {{kSyncList, 14508, {"起始值>终止值", "AS 区间号配错!"}}},
       {"t1", "ok"}},
      {"own range without group or neighbour pair",
       "<t name=\"t1\" logic_name=\"db\">" + stmt +
           "<syncs><sync><r ar_ospf_name=\"o\"/></sync></syncs></t>",
       {{kSyncList, 14508, {"NULL 或 空串", "AS 组名配错!"}}},
       {"t1", "ok"}},
      {"unknown data source refused when the service is wired",
       "<t name=\"t1\" logic_name=\"nowhere\">" + stmt + "</t>",
       {{kTableInfo, 14509, {"t1", "QVDB无配置的logic_name!"}}},
       {"ok"},
       true},
      {"data source is checked before the policy",
       "<t name=\"t1\" logic_name=\"nowhere\" type=\"2\"/>",
       {{kTableInfo, 14509, {"t1", "QVDB无配置的logic_name!"}}},
       {"ok"},
       true},
      {"unknown data source accepted without the service",
       "<t name=\"t1\" logic_name=\"nowhere\">" + stmt + "</t>",
       {},
       {"t1", "ok"}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each case, so its counters start at zero, and declared before the reader so that it
    // outlives the model. It knows "db", the source of the table "ok", so that table passes the
    // check too.
    FakeQVDB qvdb({"db"});
    Reader reader(parse(withTables(c.tables)), c.withQvdb ? &qvdb : nullptr);
    EXPECT_EQ(reader.log.entries(), c.reports);
    EXPECT_EQ(tableNames(*reader.config), c.names);
    // The count is kept apart from the list, so it is compared separately; a refused table must
    // not be counted.
    EXPECT_EQ(reader.config->tableCount(), static_cast<int32>(c.names.size()));
    // This also has to hold when the table is refused after its connection was opened. In the
    // cases without the service both numbers are 0.
    EXPECT_EQ(qvdb.connection.closed, qvdb.opened) << "every connection is given back";
  }
}

// The second "ok" differs in source, from part, policy and index, so any field taken over from it
// would show. A duplicate is dropped whole, not merged.
TEST(CMdbConfigTables, FirstOfTwoEqualNamesIsTheOneKept) {
  Reader reader(parse(
      withTables("<t name=\"ok\" logic_name=\"other\" type=\"1\"><statement><select>b</select>"
                 "<from>g</from></statement><indexs><i name=\"x\" type=\"1\"/></indexs></t>")));
  const TableInfo* kept = reader.config->findTableInfo("ok");
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept->szLogicName, "db");
  EXPECT_STREQ(kept->szFrom, "f");
  EXPECT_EQ(kept->iCachePolicy, 0);
  EXPECT_EQ(kept->lpIndexs, nullptr);
}

// The star is stored in szSelect itself and not just written into the statement, so later users of
// the field see it as well.
TEST(CMdbConfigTables, MissingSelectDefaultsToStarInTheStatement) {
  Reader reader(parse(
      withTables("<t name=\"t1\" logic_name=\"db\"><statement><from>t</from><where>a{b}</where>"
                 "</statement></t>")));
  const TableInfo* t = reader.config->findTableInfo("t1");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->szSelect, "*");
  // A less-than sign cannot stand unescaped in XML text, so the configuration writes an opening
  // brace for it: "a{b}" becomes "a<b}".
  EXPECT_STREQ(t->szWhere, "a<b}");
  EXPECT_STREQ(t->szSql, "select * from t where a<b}");
}

// An element that is there but has no text counts as absent. An empty string kept here would risk
// a statement that ends in a bare "where".
TEST(CMdbConfigTables, EmptyWhereMeansNoCondition) {
  Reader reader(parse(
      withTables("<t name=\"t1\" logic_name=\"db\"><statement><select>s</select><from>t</from>"
                 "<where></where></statement></t>")));
  const TableInfo* t = reader.config->findTableInfo("t1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->szWhere, nullptr);
  EXPECT_STREQ(t->szSql, "select s from t");
}

TEST(CMdbConfigTables, DataSourceCheckAsksForTheLogicNameAndGivesItBack) {
  FakeQVDB qvdb({"db", "crm"});
  Reader reader(parse(withTables(
                    "<t name=\"t1\" logic_name=\"crm\"><statement><from>x</from><select>s</select>"
                    "</statement></t>")),
                &qvdb);
  // The service is asked once for each table, in the order of the configuration: "db" for "ok",
  // then "crm" for t1.
  EXPECT_EQ(qvdb.asked, (std::vector<std::string>{"db", "crm"}));
  EXPECT_EQ(qvdb.opened, 2);
  // Checked while the model is still alive, so the connections have to be given back during
  // reading and not when the model is destroyed.
  EXPECT_EQ(qvdb.connection.closed, 2);
  EXPECT_EQ(tableNames(*reader.config), (std::vector<std::string>{"t1", "ok"}));
}

TEST(CMdbConfigTables, ASourceThatIsDownKeepsItsTablesAndAnUnknownOneDropsThem) {
  // The second list holds sources that are configured but cannot be reached now. "crm" is such a
  // source, while "nowhere" is in neither list.
  FakeQVDB qvdb({"db"}, {"crm"});
  Reader reader(parse(withTables(
                    "<t name=\"down\" logic_name=\"crm\"><statement><from>x</from></statement></t>"
                    "<t name=\"lost\" logic_name=\"nowhere\"><statement><from>x</from></statement>"
                    "</t>")),
                &qvdb);
  EXPECT_EQ(tableNames(*reader.config), (std::vector<std::string>{"down", "ok"}));
  const TableInfo* kept = reader.config->findTableInfo("down");
  ASSERT_NE(kept, nullptr);
  const std::vector<Entry> logged = reader.log.entries();
  // The entries are searched for, not compared as a whole list, because both tables also lack a
  // select, which can add reports of its own. The report for an unreachable source carries the
  // logic name as a third value; the one for an unknown source does not.
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      Entry{kTableInfo, 14509, {"down", "数据源暂不可连接,表保留", "crm"}}),
            logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      Entry{kTableInfo, 14509, {"lost", "QVDB无配置的logic_name!"}}),
            logged.end());
}

// Written without withTables, since the valid table and range it adds would keep the two closing
// reports away. The order is the fault of the single table first, then no tables, then no ranges.
TEST(CMdbConfigTables, NoTableAcceptedIsReportedAfterTheTableFaults) {
  Reader reader(parse("<plugin><args><qvmdb><t name=\"x\"/></qvmdb></args></plugin>"));
  EXPECT_EQ(reader.log.entries(), (std::vector<Entry>{{kTableInfo, 14509, {"x", "logic_name配错"}},
                                                      {kNoTables, 14507, {"无表配置!"}},
                                                      {kNoRanges, 14507, {"无同步区间配置!"}}}));
}

TEST(CMdbConfigTables, WithoutALogTheModelIsTheSame) {
  // Gathers several faults in one text: an element reusing the name "ok" without a statement, one
  // without a name, one without a select whose index has no type, and a range element without any
  // names. Each has to be passed over or defaulted in the same way with and without a log.
  const std::string xml = withTables(
      "<t name=\"ok\" logic_name=\"db\"/><t logic_name=\"db\"/><t name=\"s\" logic_name=\"db\">"
      "<statement><from>f</from></statement><indexs><i name=\"c\"/></indexs></t>",
      "<r/>");
  Reader logged(parse(xml));
  Reader silent(parse(xml), nullptr, false);
  // Makes sure the text really causes reports; otherwise the comparison below would prove nothing
  // about the silent reader.
  EXPECT_GT(logged.log.size(), 0u);
  EXPECT_EQ(silent.log.size(), 0u);
  EXPECT_EQ(tableNames(*silent.config), tableNames(*logged.config));
  EXPECT_EQ(silent.config->ranges(), nullptr);
}

// The report has to reach the host as code page 936, whatever the source
// file's encoding.
TEST(CMdbConfigTables, DuplicateReportReachesTheLogAsGbkBytes) {
#if QVMDB_GBK_LITERALS
  // The second "ok" is otherwise complete, so being a duplicate is its one fault.
  Reader reader(parse(
      withTables("<t name=\"ok\" "
                 "logic_name=\"db\"><statement><from>f</from><select>s</select></statement></t>")));
  // Takes just the entries sent from the table list reader, whatever else was logged.
  const std::vector<Entry> found = reader.log.at(kTableList);
  // Fatal, like the next check, because the lines below index into the entry and its values.
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].values.size(), 2u);
  EXPECT_EQ(found[0].values[0], "ok");
  // The bytes are spelled out so that the expected text does not depend on how this file's
  // literals are encoded: six characters of two bytes each and an ASCII exclamation mark, 13 bytes
  // in all.
  EXPECT_EQ(found[0].values[1],
            "\xB1\xED\xC3\xFB\xC5\xE4\xD6\xC3\xD6\xD8\xB8\xB4!");  // 表名配置重复!
#else
  // Shows up as skipped, not passed, so a build with UTF-8 literals does not claim to have checked
  // the bytes.
  GTEST_SKIP() << "this compiler keeps the plug-in's texts in UTF-8";
#endif
}

// ---------------------------------------------------------------------------
// Indexes

TEST(CMdbConfigIndexes, OnlyTheExactTextsNameAKind) {
  struct Case {
    const char* type;
    int32 expected;
  };
  // The type is compared as text and not converted to a number: "01" and " 1" would both read as 1
  // but give kind 0. An unknown text keeps the index without a report, unlike an absent or empty
  // type, which drops it.
  const std::vector<Case> cases = {{"1", 1},  {"2", 2},  {"3", 0},  {"hash", 0},
                                   {"01", 0}, {" 1", 0}, {"1 ", 0}, {"-", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Reader reader(
        parse(withTables("<t name=\"t1\" logic_name=\"db\"><statement><from>f</from>"
                         "<select>s</select></statement><indexs><i name=\"col\" type=\"" +
                         std::string(c.type) + "\"/></indexs></t>")));
    const TableInfo* t = reader.config->findTableInfo("t1");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(indexes(t->lpIndexs),
              (std::vector<std::pair<std::string, int32>>{{"col", c.expected}}));
    EXPECT_EQ(reader.log.size(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Synchronisation ranges, read as the global list

struct RangeCase {
  // The entries are in list order, written the way ranges() writes them. The reports leave out the
  // one for an empty range list, which the loop adds.
  const char* what;
  std::string elements;
  std::vector<std::string> entries;
  std::vector<Entry> reports;
};

TEST(CMdbConfigRanges, EntriesReportsAndOrder) {
  // Both texts are longer than the fields they are read into, 40 characters against 32 and 45
  // against 37, so the cut can be seen in the result.
  const std::string long40(40, 'g');
  const std::string long45(45, 'o');
  // The numbers are cut to their low 8 bits before they are compared. So 256 to 257 becomes 0 to 1
  // and gives two entries, and -1 to 255 becomes the single number 255. The pair 3 and 258 becomes
  // 3 and 2 and is refused, although 258 is the larger number as written.
  const std::vector<RangeCase> cases = {
      {"first and last 5", "<r as_group_name=\"n\" first=\"5\" last=\"5\"/>", {"|n#5"}, {}},
      {"first and last absent", "<r as_group_name=\"n\"/>", {"|n#0"}, {}},
      {"first and last empty", "<r as_group_name=\"n\" first=\"\" last=\"\"/>", {"|n#0"}, {}},
      {"a range in descending order",
       "<r as_group_name=\"n\" first=\"1\" last=\"3\"/>",
       {"|n#3", "|n#2", "|n#1"},
       {}},
      {"first above last",
       "<r as_group_name=\"n\" first=\"3\" last=\"1\"/>",
       {},
       {{kSyncList, 14508, {"起始值>终止值", "AS 区间号配错!"}}}},
      {"-1 is 255", "<r as_group_name=\"n\" first=\"-1\" last=\"255\"/>", {"|n#255"}, {}},
      {"only the low 8 bits count",
       "<r as_group_name=\"n\" first=\"256\" last=\"257\"/>",
       {"|n#1", "|n#0"},
       {}},
      {"258 after 3 is 2: refused",
       "<r as_group_name=\"n\" first=\"3\" last=\"258\"/>",
       {},
       {{kSyncList, 14508, {"起始值>终止值", "AS 区间号配错!"}}}},
      {"ar_group_name travels with the AS entry",
       "<r ar_group_name=\"ar\" as_group_name=\"n\" first=\"7\" last=\"7\"/>",
       {"ar|n#7"},
       {}},
      {"neighbour names are not copied into an AS entry",
       "<r as_group_name=\"n\" ar_ospf_name=\"o\" ar_nbr_name=\"b\"/>",
       {"|n#0"},
       {}},
      {"neighbour entry", "<r ar_ospf_name=\"ospf\" ar_nbr_name=\"nbr\"/>", {"ospf/nbr"}, {}},
      {"neighbour entry ignores ar_group_name and first",
       "<r ar_group_name=\"ar\" as_group_name=\"\" first=\"4\" ar_ospf_name=\"o\" "
       "ar_nbr_name=\"b\"/>",
       {"o/b"},
       {}},
      {"ospf name alone",
       "<r ar_ospf_name=\"o\"/>",
       {},
       {{kSyncList, 14508, {"NULL 或 空串", "AS 组名配错!"}}}},
      {"neighbour name alone",
       "<r ar_ospf_name=\"\" ar_nbr_name=\"b\"/>",
       {},
       {{kSyncList, 14508, {"NULL 或 空串", "AS 组名配错!"}}}},
      {"40-character group names are cut to 32",
       "<r ar_group_name=\"" + long40 + "\" as_group_name=\"" + long40 + "\"/>",
       {std::string(32, 'g') + "|" + std::string(32, 'g') + "#0"},
       {}},
      {"45-character neighbour names are cut to 37",
       "<r ar_ospf_name=\"" + long45 + "\" ar_nbr_name=\"" + long45 + "\"/>",
       {std::string(37, 'o') + "/" + std::string(37, 'o')},
       {}},
      {"later elements first, faulty ones passed over",
       "<r as_group_name=\"a\" first=\"1\" last=\"2\"/><r/><r ar_ospf_name=\"o\" "
       "ar_nbr_name=\"b\"/>"
       "<r as_group_name=\"c\" first=\"9\" last=\"9\"/>",
       {"|c#9", "o/b", "|a#2", "|a#1"},
       {{kSyncList, 14508, {"NULL 或 空串", "AS 组名配错!"}}}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Reader reader(parse(withTables("", c.elements)));
    EXPECT_EQ(ranges(reader.config->ranges()), c.entries);
    std::vector<Entry> reports = c.reports;
    // A case that leaves no entry also gets the closing report, after those of its elements.
    // Adding it here keeps the cases to their own faults.
    if (c.entries.empty()) reports.push_back({kNoRanges, 14507, {"无同步区间配置!"}});
    EXPECT_EQ(reader.log.entries(), reports);
  }
}

TEST(CMdbConfigRanges, FullRangeOfNumbersMakes256Entries) {
  // The last number -1 becomes 255, the highest that 8 bits hold. A loop that counted in 8 bits
  // would step from 255 back to 0 and not end, so this is the range that shows whether the
  // expansion stops.
  Reader reader(parse(withTables("", "<r as_group_name=\"n\" first=\"0\" last=\"-1\"/>")));
  const std::vector<std::string> got = ranges(reader.config->ranges());
  // Fatal because front() and back() must not be called on an empty vector.
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "|n#255");
  EXPECT_EQ(got.back(), "|n#0");
}

// A table's ranges are read from the sync element inside its syncs; the entry under other is
// ignored. The global list sits in a syncs element beside the tables, and neither list may pick up
// entries of the other.
TEST(CMdbConfigRanges, TableRangesAreItsOwnAndLeaveTheGlobalOnes) {
  Reader reader(parse(withTables(
      "<t name=\"t1\" logic_name=\"db\"><statement><from>f</from><select>s</select></statement>"
      "<syncs><sync><r as_group_name=\"own\" first=\"2\" last=\"3\"/></sync>"
      "<other><r as_group_name=\"ignored\"/></other></syncs></t>",
      "<r as_group_name=\"global\"/>")));
  const TableInfo* t = reader.config->findTableInfo("t1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ranges(t->lpSyncs), (std::vector<std::string>{"|own#3", "|own#2"}));
  EXPECT_EQ(ranges(reader.config->ranges()), (std::vector<std::string>{"|global#0"}));
  // A table without ranges of its own has a null list; the global ranges are not copied into it.
  EXPECT_EQ(reader.config->findTableInfo("ok")->lpSyncs, nullptr);
}

// ---------------------------------------------------------------------------
// Conversions

TEST(CMdbConfigConversions, IntAttr) {
  struct Case {
    const char* text;
    int32 defaultValue;
    int32 expected;
  };
  // The default stands in for null and empty text only. Text that is there is read as far as it
  // forms a number: leading white space is skipped, "12abc" gives 12, and text with no number at
  // the start, such as "abc" or "- 1", gives 0 and not the default. Values beyond 32 bits stop at
  // INT_MAX or INT_MIN instead of wrapping.
  const std::vector<Case> cases = {
      {nullptr, 20, 20},
      {"", 20, 20},
      {"0", 20, 0},
      {"12", 4, 12},
      {"  7", 4, 7},
      {"\t\n 9x", 4, 9},
      {"-3", 0, -3},
      {"+5", 0, 5},
      {"12abc", 0, 12},
      {"abc", 4, 0},
      {" ", 4, 0},
      {"-", 4, 0},
      {"1 2", 0, 1},
      {"- 1", 0, 0},
      {"2147483647", 0, INT_MAX},
      {"-2147483648", 0, INT_MIN},
      {"99999999999999999999", 0, INT_MAX},
      {"-99999999999999999999", 0, INT_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CMdbConfig::getIntAttr(c.text, c.defaultValue), c.expected) << text(c.text);
  }
}

TEST(CMdbConfigConversions, ConvertWhereReplacesOnlyOpeningBraces) {
  // Each opening brace is replaced one for one, so "{{}}" becomes "<<}}" and the length stays the
  // same.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", ""},
      {"a = 1", "a = 1"},
      {"a {= 1", "a <= 1"},
      {"{{}}", "<<}}"},
      {"a {> b and c } d", "a <> b and c } d"},
  };
  for (const auto& [source, expected] : cases) {
    char* converted = CMdbConfig::convertWhere(source);
    ASSERT_NE(converted, nullptr);
    EXPECT_STREQ(converted, expected);
    // Compares the addresses, not the texts. Even when nothing is replaced, as in "a = 1", the
    // caller gets a new buffer, which it has to free with delete[].
    EXPECT_NE(converted, source);
    delete[] converted;
  }
}

}  // namespace
