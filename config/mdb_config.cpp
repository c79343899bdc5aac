/*
 * Turns the configuration nodes below "args" into linked lists of tables, indexes and
 * synchronisation ranges, once, from the constructor. getConfig reads the plain numbers, then the
 * tables, then the plug-in-wide ranges. For each table node getTableInfo checks the attributes,
 * copies the texts, has the select statement built and reads the nested indexes and ranges;
 * getTableList then refuses a repeated name before addTableInfo links the record. A faulty entry
 * is reported and skipped or given a default, so one bad entry does not stop the rest. Lists grow
 * at the front and therefore run in reverse of the configuration's order.
 */
#include "config/mdb_config.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "common/bounded_text.h"
#include "common/fallible_new.h"
#include "common/qv_assert.h"
#include "common/report.h"
#include "common/report_numbers.h"
#include "plugin/bqs_mdb_impl.h"
#include "store/mdb_tools.h"

namespace {

constexpr const char* kNullOrEmpty = "NULL 或 空串";

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Whether the service knows `name` as a data source. A service that cannot
// tell is taken to know none that it cannot connect to.
bool sourceIsConfigured(IQVDBService* qvdb, const char* name) {
  void* sources = nullptr;
  // A zero result means here that the interface was not given, the opposite of COM's S_OK, so the
  // test must not be turned round.
  if (qvdb->QueryInterface(kQVDBSourcesId, &sources) == 0 || sources == nullptr) return false;
  return static_cast<IQVDBSources*>(sources)->hasDataSource(name) != 0;
}

// The element text at `path` below `node`, NULL when the element or its text
// is missing or the text is empty.
const char* textAt(IConfigNode* node, const char* path) {
  // The text returned is the node's own, not a copy made here; getTableInfo duplicates it before
  // keeping it in a record.
  IConfigNode* child = node->getChildByPath(path);
  if (child == nullptr) return nullptr;
  const char* text = child->getText();
  return isEmpty(text) ? nullptr : text;
}

// Takes the same characters as isspace in the C locale, but does not depend on the current locale
// and accepts negative char values, such as UTF-8 bytes where char is signed, which isspace does
// not.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The sizes set here last only when there is no "args" node: m_iSize then stays 4, while an "args"
// without a "size" attribute makes it 20. A NULL owner leaves the root NULL, and getConfig returns
// at once.
CMdbConfig::CMdbConfig(CMDBImpl* owner)
    : m_lpRoot(owner != nullptr ? owner->m_lpPluginConfig : nullptr),
      m_lpLog(owner != nullptr ? owner->m_lpLog : nullptr),
      m_lpTools(nullptr),
      m_iTableNum(0),
      m_lpTables(nullptr),
      m_lpSyncs(nullptr),
      m_iSize(4),
      m_iExtend(4),
      m_lpMdbImpl(owner) {
  // Must come before getConfig: getTableInfo builds each table's statement through m_lpTools and
  // drops a table that has none.
  m_lpTools = qvalloc::make<CMdbTools>(m_lpLog);
  getConfig();
}

CMdbConfig::~CMdbConfig() {
  // The next pointer is read before its record is freed. From here on the name index holds
  // pointers to freed records; its destructor does not follow them, but no look-up may come after
  // this loop.
  while (m_lpTables != nullptr) {
    TableInfo* next = m_lpTables->lpNext;
    freeTableInfo(m_lpTables);
    m_lpTables = next;
  }
  freeSyncList(m_lpSyncs);
  m_lpSyncs = nullptr;
  delete m_lpTools;
  m_lpTools = nullptr;
}

void CMdbConfig::getConfig() {
  if (m_lpRoot == nullptr) return;
  IConfigNode* args = m_lpRoot->getChildByPath("args");
  if (args == nullptr) return;
  m_iSize = getIntAttr(args->getAttrValue("size"), 20);
  m_iExtend = getIntAttr(args->getAttrValue("extend"), 4);
  m_iVerifySeconds = std::max(0, getIntAttr(args->getAttrValue("verify_interval"), 0));

  // Without a table section there is nothing to cache, so the ranges that
  // would address its notices are not read either.
  IConfigNode* tables = m_lpRoot->getChildByPath("args/qvmdb");
  // A missing section returns without a report; a section that is present but yields no table is
  // reported below, and its ranges are still read.
  if (tables == nullptr) return;
  getTableList(tables);
  if (m_lpTables == nullptr) {
    report(m_lpLog, "CMdbConfig::getConfig():getTableList()", kReportConfigMissing, "无表配置!");
  }

  IConfigNode* syncs = m_lpRoot->getChildByPath("args/syncs");
  if (syncs != nullptr) m_lpSyncs = getSyncAsList(syncs);
  if (m_lpSyncs == nullptr) {
    report(m_lpLog, "CMdbConfig::getConfig():getSyncAsList()", kReportConfigMissing,
           "无同步区间配置!");
  }
}

void CMdbConfig::getTableList(IConfigNode* coTables) {
  QV_REQUIRE_VOID(coTables != nullptr, "coTables");
  for (IConfigNode* child = coTables->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    TableInfo* table = getTableInfo(child);
    if (table == nullptr) continue;
    // Asked before addTableInfo, because entering an equal name would make the index give the
    // later record. The first table of a name wins, and names compare by case: "T1" and "t1" are
    // two tables. The report must precede the freeing, as it reads the record's name.
    if (findTableInfo(table->szTableName) != nullptr) {
      report(m_lpLog, "CMdbConfig::getTableList()", kReportConfigTable, table->szTableName,
             "表名配置重复!");
      freeTableInfo(table);
      continue;
    }
    addTableInfo(table);
    ++m_iTableNum;
  }
}

// The checks that can refuse a table for its attributes or its from text run before anything is
// allocated, so their returns have nothing to free. Once the record exists, failures are gathered
// in `complete` and meet at one freeTableInfo. Running out of memory gives NULL without a report.
TableInfo* CMdbConfig::getTableInfo(IConfigNode* coTable) {
  QV_REQUIRE(coTable != nullptr, "coTable", nullptr);
  static const char* const kWhere = "CMdbConfig::getTableInfo()";

  const char* name = coTable->getAttrValue("name");
  if (isEmpty(name)) {
    report(m_lpLog, kWhere, kReportConfigTable, kNullOrEmpty, "表名配错!");
    return nullptr;
  }
  const char* logicName = coTable->getAttrValue("logic_name");
  if (isEmpty(logicName)) {
    report(m_lpLog, kWhere, kReportConfigTable, name, "logic_name配错");
    return nullptr;
  }
  IQVDBService* qvdb = m_lpMdbImpl != nullptr ? m_lpMdbImpl->m_lpQVDBSvr : nullptr;
  if (qvdb != nullptr) {
    // The connection is only a probe: it is closed at once, and what counts is whether one was
    // given. Without a service the logic name is accepted unchecked.
    IQVDBConnection* connection = qvdb->getConnection(logicName);
    if (connection != nullptr) {
      connection->closeConnection();
    } else if (sourceIsConfigured(qvdb, logicName)) {
      // The source exists but cannot be reached now: the table stays, is
      // served from the back-end meanwhile and loads once a reload succeeds.
      report(m_lpLog, kWhere, kReportConfigTable, name, "数据源暂不可连接,表保留", logicName);
    } else {
      report(m_lpLog, kWhere, kReportConfigTable, name, "QVDB无配置的logic_name!");
      return nullptr;
    }
  }
  // A missing type, and one without leading digits such as "abc", both read as 0 and pass; "1x"
  // reads as 1, and "2" is refused.
  const int32 policy = getIntAttr(coTable->getAttrValue("type"), 0);
  if (policy != 0 && policy != 1) {
    report(m_lpLog, kWhere, kReportConfigTable, name, "缓存策略不支持!");
    return nullptr;
  }
  const char* select = textAt(coTable, "/statement/select");
  if (select == nullptr) {
    report(m_lpLog, kWhere, kReportConfigTable, name, "select子句配错");
    select = "*";
  }
  const char* from = textAt(coTable, "/statement/from");
  if (from == nullptr) {
    report(m_lpLog, kWhere, kReportConfigTable, name, "from子句配错");
    return nullptr;
  }

  TableInfo* table = qvalloc::make<TableInfo>();
  if (table == nullptr) return nullptr;
  table->szTableName = dupText(name);
  table->szLogicName = dupText(logicName);
  table->szSelect = dupText(select);
  table->szFrom = dupText(from);
  table->iCachePolicy = policy;
  bool complete = table->szTableName != nullptr && table->szLogicName != nullptr &&
                  table->szSelect != nullptr && table->szFrom != nullptr;
  if (complete) {
    const char* where = textAt(coTable, "/statement/where");
    if (where != nullptr) {
      table->szWhere = convertWhere(where);
      complete = table->szWhere != nullptr;
    }
  }
  const char* key = coTable->getAttrValue("key");
  if (complete && !isEmpty(key)) {
    table->szKey = dupText(key);
    complete = table->szKey != nullptr;
  }
  // Only a value that reads as 1 turns this on: "true" reads as 0 and "2" is not 1, so both leave
  // it off.
  table->bStaleAnswers = getIntAttr(coTable->getAttrValue("stale_answers"), 0) == 1;
  table->iMaxRows = std::max(0, getIntAttr(coTable->getAttrValue("max_rows"), 0));
  table->iMaxBytes = std::max(0, getIntAttr(coTable->getAttrValue("max_bytes"), 0));
  if (complete && m_lpTools != nullptr) {
    // Needs the select, from and where texts already in the record, the where text after its
    // conversion; moving this call up would build the statement without them.
    table->szSql = m_lpTools->getSelectSql(table, nullptr);
  }
  // A record without its statement would fail at every load; dropping it
  // is the only outcome of memory running short here.
  if (!complete || table->szSql == nullptr) {
    freeTableInfo(table);
    return nullptr;
  }

  // The table is already accepted here, so a faulty or cut-short index or range list shortens only
  // that list and does not drop the table.
  if (IConfigNode* indexs = coTable->getChildByPath("/indexs")) {
    table->lpIndexs = getIndexInfo(indexs);
  }
  // getSyncAsList walks the children of the node it is given, so a table's entries stand below
  // "sync", one level deeper than the plug-in-wide ones, which stand directly below args/syncs.
  if (IConfigNode* syncs = coTable->getChildByPath("/syncs/sync")) {
    table->lpSyncs = getSyncAsList(syncs);
  }
  table->iFieldNum = 0;
  table->pFields = nullptr;
  table->pColumns = nullptr;
  table->iRecordCount = 0;
  return table;
}

IndexInfo* CMdbConfig::getIndexInfo(IConfigNode* coIndexs) {
  QV_REQUIRE(coIndexs != nullptr, "coIndexs", nullptr);
  IndexInfo* head = nullptr;
  for (IConfigNode* child = coIndexs->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    const char* name = child->getAttrValue("name");
    if (isEmpty(name)) {
      report(m_lpLog, "CMdbConfig::getIndexInfo()", kReportConfigIndex, kNullOrEmpty, "索引名配错");
      continue;
    }
    const char* type = child->getAttrValue("type");
    if (isEmpty(type)) {
      report(m_lpLog, "CMdbConfig::getIndexInfo()", kReportConfigIndex, kNullOrEmpty,
             "索引类型配错");
      continue;
    }
    IndexInfo* index = qvalloc::make<IndexInfo>();
    // Out of memory, the indexes read so far are still returned, so a caller cannot tell a
    // shortened list from a full one.
    if (index == nullptr) break;
    index->szName = dupText(name);
    if (index->szName == nullptr) {
      delete index;
      break;
    }
    // Only the exact texts name a kind; anything else still indexes the
    // column, with the engine's default flags.
    index->iType = std::strcmp(type, "1") == 0 ? 1 : std::strcmp(type, "2") == 0 ? 2 : 0;
    index->lpNext = head;
    head = index;
  }
  return head;
}

// An entry with as_group_name is expanded into one record per number, and its other form is then
// ignored; first="3" last="5" gives records 5, 4, 3 from the front. Without that group, both
// ar_ospf_name and ar_nbr_name are needed and give one record.
SyncRange* CMdbConfig::getSyncAsList(IConfigNode* coSyncs) {
  QV_REQUIRE(coSyncs != nullptr, "coSyncs", nullptr);
  SyncRange* head = nullptr;
  for (IConfigNode* child = coSyncs->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    const char* arGroup = child->getAttrValue("ar_group_name");
    const char* asGroup = child->getAttrValue("as_group_name");
    const char* ospf = child->getAttrValue("ar_ospf_name");
    const char* neighbour = child->getAttrValue("ar_nbr_name");

    if (!isEmpty(asGroup)) {
      // Range numbers are one byte wide: only the low 8 bits count.
      const int32 first = static_cast<unsigned char>(getIntAttr(child->getAttrValue("first"), 0));
      // The cast wraps instead of clamping: "256" becomes 0 and "-1" becomes 255. With first="1"
      // and last="256" the test below sees 1 > 0 and refuses the entry.
      const int32 last = static_cast<unsigned char>(getIntAttr(child->getAttrValue("last"), 0));
      if (first > last) {
        report(m_lpLog, "CMdbConfig::getSyncAsList()", kReportConfigRange, "起始值>终止值",
               "AS 区间号配错!");
        continue;
      }
      // The counter is wider than a byte on purpose of the bound: with last at 255 a one-byte
      // counter would wrap to 0 and the loop would not end.
      for (int32 n = first; n <= last; ++n) {
        SyncRange* entry = qvalloc::make<SyncRange>();
        if (entry == nullptr) return head;
        copyBounded(entry->ar_group_name, sizeof(entry->ar_group_name), arGroup);
        copyBounded(entry->as_group_name, sizeof(entry->as_group_name), asGroup);
        entry->as_no = n;
        entry->lpNext = head;
        head = entry;
      }
    } else if (!isEmpty(ospf) && !isEmpty(neighbour)) {
      SyncRange* entry = qvalloc::make<SyncRange>();
      if (entry == nullptr) return head;
      copyBounded(entry->ar_ospf_name, sizeof(entry->ar_ospf_name), ospf);
      copyBounded(entry->ar_nbr_name, sizeof(entry->ar_nbr_name), neighbour);
      entry->lpNext = head;
      head = entry;
    } else {
      report(m_lpLog, "CMdbConfig::getSyncAsList()", kReportConfigRange, kNullOrEmpty,
             "AS 组名配错!");
    }
  }
  return head;
}

TableInfo* CMdbConfig::findTableInfo(const char* name) const { return m_tablesByName.find(name); }

int32 CMdbConfig::addTableInfo(TableInfo* info) {
  if (info == nullptr) return -1;
  // A record without a name is in the list but is never found by one.
  if (info->szTableName != nullptr) m_tablesByName.put(info->szTableName, info);
  // Linked only after the index has taken the name: if put throws, the list is unchanged and the
  // record still belongs to the caller. Once linked, the destructor frees it.
  info->lpNext = m_lpTables;
  m_lpTables = info;
  return 0;
}

int32 CMdbConfig::getIntAttr(const char* text, int32 defaultValue) {
  if (isEmpty(text)) return defaultValue;
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Saturates instead of overflowing: a number too large for int32 reads as
  // the nearest representable one.
  long long value = 0;
  while (*p >= '0' && *p <= '9') {
    // Once the value passes INT_MAX + 1, further digits are read but not added, so it stays below
    // 21474836490 and cannot overflow. The bound is one above INT_MAX so that "-2147483648" still
    // comes out exactly.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32>(value);
}

char* CMdbConfig::convertWhere(const char* source) {
  QV_REQUIRE(source != nullptr, "source", nullptr);
  // "<" cannot stand unescaped in the XML text, so the configuration writes
  // "{" for it; "}" has no such role and stays.
  char* converted = dupText(source);
  if (converted == nullptr) return nullptr;
  // The replacement keeps the length, so it works in place on the copy: "a { 5" becomes "a < 5".
  // Quotes are not looked at, so a "{" inside a quoted value changes too.
  for (char* p = converted; *p != '\0'; ++p) {
    if (*p == '{') *p = '<';
  }
  return converted;
}
