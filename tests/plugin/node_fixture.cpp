/*
 * Sets up a CMDBImpl node for tests, with a temporary folder, a SQLite or PostgreSQL back-end and
 * the services it is given by name. The node's statements pass through StatementRecorder, whose
 * connections note the text, forward it and let a test swap a result set through onQuery.
 * backend() and backendRows() use qvdb directly, so a test's own statements stay out of the
 * record. start() builds the configuration and runs init after calling stop(), so a fixture can be
 * started again. snapshotOf() keeps rows in memory while the back-end changes underneath.
 */
#include "tests/plugin/node_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/runtime/config/config_service.h"
#include "config/mdb_config.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/qvdb/qvdb_service.h"

namespace {

// The callback given to init has no context argument, so recordProgress finds its fixture here. It
// is set only while init runs inside start(); a call at another time is dropped.
NodeFixture* g_current = nullptr;

// Owns itself: closeConnection() deletes the object, so it must come from new and must not be used
// after closing. AddRef and Release return fixed values and do not affect its lifetime.
class RecordingConnection final : public IQVDBConnection {
 public:
  RecordingConnection(StatementRecorder* owner, IQVDBConnection* inner)
      : m_owner(owner), m_inner(inner) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 reservedConn3() override { return 0; }
  int32 executeUpdate(const char* sql) override {
    // Recorded before execution, so a statement the back-end rejects is listed too.
    m_owner->record(sql);
    return m_inner->executeUpdate(sql);
  }
  IR4ResultSet* executeQuery(const char* sql) override {
    m_owner->record(sql);
    IR4ResultSet* set = m_inner->executeQuery(sql);
    // The hook is skipped for a failed query. Its return value replaces the set, so a hook that
    // returns something else, or null, has to release the set it was given.
    if (set != nullptr && m_owner->onQuery) set = m_owner->onQuery(sql, set);
    return set;
  }
  int32 reservedConn6() override { return 0; }
  int32 reservedConn7() override { return 0; }
  int32 closeConnection() override {
    int32 result = m_inner->closeConnection();
    delete this;
    return result;
  }

 private:
  StatementRecorder* m_owner;
  IQVDBConnection* m_inner;
};

void recordProgress(int32 value) {
  if (g_current != nullptr) g_current->progress.push_back(value);
}

}  // namespace

IQVDBConnection* StatementRecorder::getConnection(const char* dataSource) {
  // A negative connectionsLeft means no limit, because only a positive value counts down. With 2,
  // two calls get through and the third returns null.
  if (refuseConnections || connectionsLeft == 0) return nullptr;
  if (connectionsLeft > 0) --connectionsLeft;
  IQVDBConnection* inner = m_inner->getConnection(dataSource);
  return inner != nullptr ? new RecordingConnection(this, inner) : nullptr;
}

// Returns a copy made under the lock, so a test can compare it while another thread is still
// recording.
std::vector<std::string> StatementRecorder::statements() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_statements;
}

void StatementRecorder::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_statements.clear();
}

void StatementRecorder::record(const char* sql) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A std::string cannot be built from a null pointer, so null is stored as readable text.
  m_statements.emplace_back(sql != nullptr ? sql : "(null)");
}

NodeFixture::NodeFixture(Backend backend) : m_backend(backend) {
  char pattern[] = "/tmp/qvmdb-node.XXXXXX";
  // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array.
  dir = mkdtemp(pattern);
  m_oldDir = std::filesystem::current_path().string();
  // The local database file is named relative to the working folder.
  std::filesystem::current_path(dir);

  std::vector<qvrt::DataSourceConfig> sources(1);
  sources[0].name = "main";
  if (backend == Backend::kSqlite) {
    sources[0].driver = "sqlite";
    sources[0].path_or_conninfo = dir + "/backend.db";
  } else {
    const char* conninfo = std::getenv("QVMDB_PG_CONNINFO");
    if (conninfo == nullptr) {
      m_available = false;
      return;
    }
    // The process id separates test processes that share one server: process 4711 works in
    // node_4711.
    m_schema = "node_" + std::to_string(::getpid());
    sources[0].driver = "postgresql";
    sources[0].path_or_conninfo = conninfo;
    // A short-lived service creates the schema first, because the lasting one below connects with
    // a search path that names it.
    IQVDBService* setup = qvrt::createQVDBService(sources, &log);
    IQVDBConnection* connection = setup->getConnection("main");
    if (connection == nullptr) {
      m_available = false;
      setup->Release();
      return;
    }
    // An earlier process with the same id may have ended without cleaning up, and CREATE SCHEMA
    // fails on an existing name.
    connection->executeUpdate(("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE").c_str());
    connection->executeUpdate(("CREATE SCHEMA " + m_schema).c_str());
    connection->closeConnection();
    setup->Release();
    sources[0].path_or_conninfo =
        std::string(conninfo) + " options=-csearch_path=" + m_schema;
  }
  qvdb = qvrt::createQVDBService(sources, &log);
  recorder = new StatementRecorder(qvdb);
  m_configService = qvrt::createConfigService();
  packer = qvrt::createPackService();
  esb = qvrt::createEsbMessageFactory();
}

// Not a copy of the node: it builds a second one with its own folder, services and recorder over
// the other's back-end file, sharing its bus. The other fixture must use SQLite and must outlive
// this one, since its destructor removes the folder holding that file.
NodeFixture::NodeFixture(NodeFixture& other) : m_backend(Backend::kSqlite) {
  char pattern[] = "/tmp/qvmdb-node.XXXXXX";
  dir = mkdtemp(pattern);
  m_oldDir = std::filesystem::current_path().string();
  std::vector<qvrt::DataSourceConfig> sources(1);
  sources[0].name = "main";
  sources[0].driver = "sqlite";
  sources[0].path_or_conninfo = other.dir + "/backend.db";
  qvdb = qvrt::createQVDBService(sources, &log);
  recorder = new StatementRecorder(qvdb);
  m_configService = qvrt::createConfigService();
  packer = qvrt::createPackService();
  esb = qvrt::createEsbMessageFactory();
  bus = other.bus;
}

NodeFixture::~NodeFixture() {
  // The node goes first, while the services registered with it still exist.
  stop();
  if (qvdb != nullptr && !m_schema.empty()) {
    IQVDBConnection* connection = qvdb->getConnection("main");
    if (connection != nullptr) {
      connection->executeUpdate(("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE").c_str());
      connection->closeConnection();
    }
  }
  // The recorder forwards to qvdb, so it is deleted before qvdb is released.
  delete recorder;
  if (m_configService != nullptr) m_configService->Release();
  if (packer != nullptr) packer->Release();
  if (esb != nullptr) esb->Release();
  if (qvdb != nullptr) qvdb->Release();
  // Leaves the temporary folder before deleting it; the error_code overload below keeps a failed
  // removal from throwing out of the destructor.
  std::filesystem::current_path(m_oldDir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void NodeFixture::backend(const std::vector<std::string>& statements) {
  IQVDBConnection* connection = qvdb->getConnection("main");
  // A failed ASSERT returns from this function alone, so the calling test carries on. The EXPECT
  // below lets the remaining statements run after one fails.
  ASSERT_NE(connection, nullptr);
  for (const std::string& statement : statements) {
    EXPECT_EQ(connection->executeUpdate(statement.c_str()), 0) << statement;
  }
  connection->closeConnection();
}

// No connection, a failed query and a query without rows all give an empty vector.
std::vector<std::string> NodeFixture::backendRows(const std::string& sql) {
  std::vector<std::string> rows;
  IQVDBConnection* connection = qvdb->getConnection("main");
  if (connection == nullptr) return rows;
  IR4ResultSet* set = connection->executeQuery(sql.c_str());
  if (set != nullptr) rows = drain(set);
  connection->closeConnection();
  return rows;
}

// Reads pubXml and bus as they are at this call, so a test must set both beforehand. Returns the
// result of init, which the caller has to check.
int32 NodeFixture::start(const std::string& tablesXml, const std::string& argsAttributes,
                         const std::string& extraArgsXml) {
  stop();
  std::string pluginXml = "<plugin><args " + argsAttributes + "><qvmdb>" + tablesXml +
                          "</qvmdb>" + extraArgsXml + "</args></plugin>";
  m_plugin = qvrt::loadConfigString(pluginXml.c_str());
  m_pub = qvrt::loadConfigString(pubXml.c_str());
  EXPECT_NE(m_plugin, nullptr) << pluginXml;
  impl = new CMDBImpl();
  impl->m_lpIoC->SetObject("plugin", m_plugin);
  impl->m_lpIoC->SetObject("pub", m_pub);
  impl->m_lpIoC->SetDependService("com.marovek.tulda.log", &log);
  // Registering the recorder in place of qvdb is what puts the node's statements on record.
  impl->m_lpIoC->SetDependService("com.marovek.tulda.qvdb", recorder);
  impl->m_lpIoC->SetDependService("com.marovek.tulda.config", m_configService);
  impl->m_lpIoC->SetDependService("com.marovek.tulda.r4packsvr", packer);
  impl->m_lpIoC->SetDependService("com.marovek.tulda.esbmessagefactory", esb);
  if (bus != nullptr) {
    IConfigNode* appInfo = m_pub != nullptr ? m_pub->getChildByPath("AppInfo") : nullptr;
    // AppName "app" with AppID "2" gives the key "app#2"; nodes sharing a bus need different ids
    // to have different keys.
    std::string key = std::string(appInfo->getAttrValue("AppName")) + "#" +
                      appInfo->getAttrValue("AppID");
    rtransmit = qvrt::createRTransmit(bus, key);
    impl->m_lpIoC->SetDependService("rtransmit", rtransmit);
  }
  g_current = this;
  progress.clear();
  int32 result = impl->init(&recordProgress);
  g_current = nullptr;
  return result;
}

// The configuration nodes are released after the node that was given them. Pointers are reset to
// null, so a repeated call, such as the destructor's after an explicit stop, does nothing.
void NodeFixture::stop() {
  if (impl != nullptr) {
    impl->onEvent(2, nullptr);
    impl->Release();
    impl = nullptr;
  }
  if (rtransmit != nullptr) rtransmit->Release();
  rtransmit = nullptr;
  if (m_plugin != nullptr) m_plugin->Release();
  if (m_pub != nullptr) m_pub->Release();
  m_plugin = m_pub = nullptr;
}

// Reads from the current row to the end and releases the set, which the caller must not touch
// again. Columns are joined with a bar, so id 2 and name p2 become "2|p2", and NULL becomes
// "(null)".
std::vector<std::string> NodeFixture::drain(IR4ResultSet* set) {
  std::vector<std::string> rows;
  if (set == nullptr) return rows;
  int32 columns = set->getColCount();
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    std::string row;
    for (int32 i = 0; i < columns; ++i) {
      if (i > 0) row += "|";
      const char* value = set->getStrByIndex(i);
      row += value != nullptr ? value : "(null)";
    }
    rows.push_back(row);
  }
  set->Release();
  return rows;
}

// Calls getSetFromMDB directly instead of Query, so the rows come from the local table whatever
// its status. The set is drained, and thereby released, before its session closes.
std::vector<std::string> NodeFixture::localRows(const std::string& table, const char* where) {
  int32 session = impl->getUpdateSession();
  EXPECT_GE(session, 0);
  TableInfo* info = impl->m_lpConfig->findTableInfo(table.c_str());
  EXPECT_NE(info, nullptr) << table;
  std::vector<std::string> rows;
  if (info != nullptr) rows = drain(impl->getSetFromMDB(session, info, "*", where));
  impl->closeUpdateSession(session);
  return rows;
}

namespace {

// Holds values as text and parses them when a number is asked for. There is a single owner:
// Release() deletes the set whatever AddRef was called.
class SnapshotSet final : public IR4ResultSet {
 public:
  struct Column {
    std::string name;
    char type;
    int32 width;
    int32 scale;
  };
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;
  std::size_t current = 0;

  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 0; }
  int32 Release() override {
    delete this;
    return 0;
  }
  // Also catches the -1 that findColIndex returns for an unknown name, so the ByName getters give
  // the same fallback as a bad index.
  bool in(int32 i) const { return i >= 0 && static_cast<std::size_t>(i) < columns.size(); }
  bool onRow() const { return current < rows.size(); }
  int32 getColCount() override { return static_cast<int32>(columns.size()); }
  const char* getColName(int32 i) override { return in(i) ? columns[i].name.c_str() : nullptr; }
  char getColType(int32 i) override { return in(i) ? columns[i].type : static_cast<char>(-1); }
  int32 getColScale(int32 i) override { return in(i) ? columns[i].scale : 0; }
  int32 getColWidth(int32 i) override { return in(i) ? columns[i].width : -1; }
  int32 findColIndex(const char* name) override {
    for (std::size_t i = 0; name != nullptr && i < columns.size(); ++i) {
      if (columns[i].name == name) return static_cast<int32>(i);
    }
    return -1;
  }
  const char* getStrByIndex(int32 i) override {
    return in(i) && onRow() ? rows[current][i].c_str() : nullptr;
  }
  const char* getStrByName(const char* name) override { return getStrByIndex(findColIndex(name)); }
  char getCharByIndex(int32 i) override {
    const char* text = getStrByIndex(i);
    // A missing value gives the digit '0', while an empty text gives the terminating zero
    // character.
    return text != nullptr ? text[0] : '0';
  }
  char getCharByName(const char* name) override { return getCharByIndex(findColIndex(name)); }
  double getDoubleByIndex(int32 i) override {
    const char* text = getStrByIndex(i);
    return text != nullptr ? std::atof(text) : 0.0;
  }
  double getDoubleByName(const char* name) override {
    return getDoubleByIndex(findColIndex(name));
  }
  int32 getIntByIndex(int32 i) override {
    const char* text = getStrByIndex(i);
    return text != nullptr ? std::atoi(text) : 0;
  }
  int32 getIntByName(const char* name) override { return getIntByIndex(findColIndex(name)); }
  const void* getDataByIndex(int32, int32*) override { return nullptr; }
  const void* getDataByName(const char*, int32*) override { return nullptr; }
  int32 reservedOp() override { return 0; }
  int32 nextRow() override {
    // Stops one past the last row, so further calls leave the set at its end.
    if (current < rows.size()) ++current;
    return 0;
  }
  int32 isEndOfSet() override { return onRow() ? 0 : 1; }
  // Tells whether there were rows at all: after walking through two rows, isEndOfSet() is 1 and
  // this is still 0.
  int32 isEmptySet() override { return rows.empty() ? 1 : 0; }
  int32 destroy() override { return Release(); }
};

}  // namespace

// Takes over the source, which must not be null: copies from its current row onward, releases it
// and returns a set the caller must release.
IR4ResultSet* snapshotOf(IR4ResultSet* source) {
  auto* snapshot = new SnapshotSet();
  int32 count = source->getColCount();
  for (int32 i = 0; i < count; ++i) {
    snapshot->columns.push_back({source->getColName(i), source->getColType(i),
                                 source->getColWidth(i), source->getColScale(i)});
  }
  for (; source->isEndOfSet() == 0; source->nextRow()) {
    std::vector<std::string> row;
    for (int32 i = 0; i < count; ++i) {
      const char* value = source->getStrByIndex(i);
      // NULL turns into empty text here, so drain() prints nothing for it instead of "(null)".
      row.emplace_back(value != nullptr ? value : "");
    }
    snapshot->rows.push_back(std::move(row));
  }
  source->Release();
  return snapshot;
}
