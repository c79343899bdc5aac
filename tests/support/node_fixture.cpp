/*
 * Builds and tears down a cache node inside the test process, with a recorder between the node and
 * its back-end. The constructors prepare a private folder, the data source and the services;
 * start() wires them into a new CMDBImpl and runs its init, and stop() undoes start() so that a
 * node can be started again. The node's statements pass through the recorder, while the fixture's
 * own back-end calls use the unwrapped service and leave no trace in it. The accessors read
 * through the current impl and give a neutral value when there is none. Result sets are consumed
 * by whoever reads them: drain() and snapshotOf() both release what they are given.
 */
#include "tests/support/node_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "config/mdb_config.h"
#include "host/component_ids.h"
#include "platform/runtime/config/config_service.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "store/sys_table.h"
#include "tests/support/fake_result_set.h"

namespace {

// The progress callback is a plain function without a context argument, so the fixture being
// started is found here. It is set only around init() in start(), which rules out starting two
// nodes at the same time.
NodeFixture* g_current = nullptr;

// Must be created with new and closed exactly once: closeConnection() deletes the object, while
// AddRef and Release count nothing.
class RecordingConnection final : public IQVDBConnection {
 public:
  RecordingConnection(StatementRecorder* owner, IQVDBConnection* inner)
      : m_owner(owner), m_inner(inner) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 reservedConn3() override { return 0; }
  int32 executeUpdate(const char* sql) override {
    // Recorded before the call, so a statement that fails is in the list too.
    m_owner->record(sql);
    return m_inner->executeUpdate(sql);
  }
  IR4ResultSet* executeQuery(const char* sql) override {
    m_owner->record(sql);
    IR4ResultSet* set = m_inner->executeQuery(sql);
    // The hook sees only sets that exist; a failed query stays NULL. It takes over the set, so
    // only what it returns may be used afterwards.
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

// With connectionsLeft at 2, two calls pass and the third is refused; at -1 neither test applies
// and the count never moves. The count is used up even when the inner service then gives NULL.
IQVDBConnection* StatementRecorder::getConnection(const char* dataSource) {
  if (refuseConnections || connectionsLeft == 0) return nullptr;
  if (connectionsLeft > 0) --connectionsLeft;
  IQVDBConnection* inner = m_inner->getConnection(dataSource);
  return inner != nullptr ? new RecordingConnection(this, inner) : nullptr;
}

// Gives a copy made under the lock, so a test can walk it while the node goes on recording.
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
  // A std::string must not be built from a null pointer, hence the substitute text.
  m_statements.emplace_back(sql != nullptr ? sql : "(null)");
}

// When PostgreSQL cannot be reached the constructor returns early with the service pointers still
// NULL; the destructor allows for that, and tests ask available() first.
NodeFixture::NodeFixture(Backend backend, int statementTimeoutMs) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/qvmdb-node.XXXXXX";
  dir = mkdtemp(pattern);
  m_oldDir = std::filesystem::current_path().string();
  // The local database file is named relative to the working folder.
  std::filesystem::current_path(dir);

  std::vector<qvrt::DataSourceConfig> sources(1);
  sources[0].name = "main";
  sources[0].statement_timeout_ms = statementTimeoutMs;
  if (backend == Backend::kSqlite) {
    sources[0].driver = "sqlite";
    sources[0].path_or_conninfo = dir + "/backend.db";
  } else {
    const char* conninfo = std::getenv("QVMDB_PG_CONNINFO");
    if (conninfo == nullptr) {
      m_available = false;
      return;
    }
    // The process id keeps test processes that share one server apart. A non-empty m_schema is
    // also what tells the destructor to drop the schema.
    m_schema = "node_" + std::to_string(::getpid());
    sources[0].driver = "postgresql";
    sources[0].path_or_conninfo = conninfo;
    // A service of its own creates the schema, because the final source already points its
    // search_path there. The DROP first clears what an earlier process with the same id may have
    // left.
    IQVDBService* setup = qvrt::createQVDBService(sources, &log);
    IQVDBConnection* connection = setup->getConnection("main");
    if (connection == nullptr) {
      m_available = false;
      setup->Release();
      return;
    }
    connection->executeUpdate(("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE").c_str());
    connection->executeUpdate(("CREATE SCHEMA " + m_schema).c_str());
    connection->closeConnection();
    setup->Release();
    // For process 4242 this appends " options=-csearch_path=node_4242", so unqualified table names
    // resolve in the private schema. It relies on the conninfo being in keyword=value form.
    sources[0].path_or_conninfo = std::string(conninfo) + " options=-csearch_path=" + m_schema;
  }
  m_driver = sources[0].driver;
  m_source = sources[0].path_or_conninfo;
  qvdb = qvrt::createQVDBService(sources, &log);
  recorder = new StatementRecorder(qvdb);
  m_configService = qvrt::createConfigService();
  packer = qvrt::createPackService();
  esb = qvrt::createEsbMessageFactory();
}

// The copied source already carries the first node's search_path, and m_schema stays empty so that
// this destructor drops nothing. The working folder is not changed here; the one saved is normally
// the first node's, so this node must be destroyed before the first.
NodeFixture::NodeFixture(NodeFixture& other)
    : m_available(other.m_available), m_driver(other.m_driver), m_source(other.m_source) {
  char pattern[] = "/tmp/qvmdb-node.XXXXXX";
  dir = mkdtemp(pattern);
  m_oldDir = std::filesystem::current_path().string();
  std::vector<qvrt::DataSourceConfig> sources(1);
  sources[0].name = "main";
  if (!m_available) return;
  // The schema stays the first node's to drop.
  sources[0].driver = m_driver;
  sources[0].path_or_conninfo = m_source;
  qvdb = qvrt::createQVDBService(sources, &log);
  recorder = new StatementRecorder(qvdb);
  m_configService = qvrt::createConfigService();
  packer = qvrt::createPackService();
  esb = qvrt::createEsbMessageFactory();
  bus = other.bus;
}

// The order matters: the node stops while its services still exist, the schema is dropped while
// qvdb is still there, and the recorder goes before the service it borrows. The working folder is
// left before it is removed.
NodeFixture::~NodeFixture() {
  stop();
  if (qvdb != nullptr && !m_schema.empty()) {
    IQVDBConnection* connection = qvdb->getConnection("main");
    if (connection != nullptr) {
      connection->executeUpdate(("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE").c_str());
      connection->closeConnection();
    }
  }
  delete recorder;
  if (m_configService != nullptr) m_configService->Release();
  if (packer != nullptr) packer->Release();
  if (esb != nullptr) esb->Release();
  if (qvdb != nullptr) qvdb->Release();
  std::filesystem::current_path(m_oldDir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void NodeFixture::backend(const std::vector<std::string>& statements) {
  IQVDBConnection* connection = qvdb->getConnection("main");
  // On failure ASSERT_NE returns from this function only, so the caller carries on. A statement
  // that fails below does not keep the later ones from running.
  ASSERT_NE(connection, nullptr);
  for (const std::string& statement : statements) {
    EXPECT_EQ(connection->executeUpdate(statement.c_str()), 0) << statement;
  }
  connection->closeConnection();
}

// A refused connection gives no rows without failing the test, whereas a failed query does fail
// it. drain() releases the set before the connection is closed.
std::vector<std::string> NodeFixture::backendRows(const std::string& sql, bool showNulls) {
  std::vector<std::string> rows;
  IQVDBConnection* connection = qvdb->getConnection("main");
  if (connection == nullptr) return rows;
  IR4ResultSet* set = connection->executeQuery(sql.c_str());
  EXPECT_NE(set, nullptr) << sql;
  if (set != nullptr) rows = drain(set, showNulls);
  connection->closeConnection();
  return rows;
}

// Gives init()'s result, or -1 when the wiring interface is refused. Everything must be wired
// before init() runs; fields such as bus, core, pubXml and wrapService therefore take effect only
// at the next start.
int32 NodeFixture::start(const std::string& tablesXml, const std::string& argsAttributes,
                         const std::string& extraArgsXml) {
  stop();
  std::string pluginXml = "<plugin><args " + argsAttributes + "><qvmdb>" + tablesXml + "</qvmdb>" +
                          extraArgsXml + "</args></plugin>";
  m_plugin = qvrt::loadConfigString(pluginXml.c_str());
  m_pub = qvrt::loadConfigString(pubXml.c_str());
  EXPECT_NE(m_plugin, nullptr) << pluginXml;
  impl = new CMDBImpl();
  // As a host that is refused the wiring interface, the node is not started.
  IIoC* wiring = ioc();
  if (wiring == nullptr) return -1;
  wiring->SetObject("plugin", m_plugin);
  wiring->SetObject("pub", m_pub);
  wiring->SetDependService(qvid::kLog, &log);
  // Only the back-end, packer and message services pass through here. For the back-end the wrapper
  // lies outside the recorder, so the recorder sees just the calls that the wrapper passes on.
  auto wired = [this](const char* id, IKnown* service) {
    return wrapService ? wrapService(id, service) : service;
  };
  wiring->SetDependService(qvid::kQVDB, wired(qvid::kQVDB, recorder));
  wiring->SetDependService(qvid::kConfig, m_configService);
  wiring->SetDependService(qvid::kPackSvr, wired(qvid::kPackSvr, packer));
  wiring->SetDependService(qvid::kEsbFactory, wired(qvid::kEsbFactory, esb));
  if (bus != nullptr || rtransmitFactory) {
    IConfigNode* appInfo = m_pub != nullptr ? m_pub->getChildByPath("AppInfo") : nullptr;
    // The default pubXml gives "app#1". With a bus or a factory set, the pub XML must hold AppInfo
    // with both attributes.
    std::string key =
        std::string(appInfo->getAttrValue("AppName")) + "#" + appInfo->getAttrValue("AppID");
    // The factory wins when a bus is set as well.
    rtransmit = rtransmitFactory ? rtransmitFactory(key) : qvrt::createRTransmit(bus, key);
    wiring->SetDependService(qvid::kRTransmit, rtransmit);
  }
  if (core != nullptr) wiring->SetDependService("com.marovek.tulda.r4core", core);
  g_current = this;
  progress.clear();
  int32 result = impl->init(&recordProgress);
  g_current = nullptr;
  return result;
}

// Can be called repeatedly, since each pointer is checked and then cleared. The node goes first
// because it was wired with the transmit service and the configuration trees released after it.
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

std::vector<std::string> NodeFixture::drain(IR4ResultSet* set, bool showNulls) {
  std::vector<std::string> rows;
  if (set == nullptr) return rows;
  // The NULL interface is asked for only when wanted, so sets without it can still be drained. A
  // row of 1, NULL and x reads "1|<NULL>|x" with showNulls.
  IResultSetNulls* nulls = showNulls ? nullsOf(set) : nullptr;
  EXPECT_TRUE(!showNulls || nulls != nullptr) << "the set tells no NULL";
  int32 columns = set->getColCount();
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    std::string row;
    for (int32 i = 0; i < columns; ++i) {
      if (i > 0) row += "|";
      const char* value = set->getStrByIndex(i);
      if (nulls != nullptr && nulls->isNullByIndex(i) != 0) {
        row += "<NULL>";
      } else {
        row += value != nullptr ? value : "(null)";
      }
    }
    rows.push_back(row);
  }
  set->Release();
  return rows;
}

// Needs a started node. The rows are drained before the session they were read in is closed; an
// unknown table fails the test and gives none.
std::vector<std::string> NodeFixture::localRows(const std::string& table, const char* where,
                                                bool showNulls) {
  int32 session = impl->getUpdateSession();
  EXPECT_GE(session, 0);
  TableInfo* info = this->table(table);
  EXPECT_NE(info, nullptr) << table;
  std::vector<std::string> rows;
  if (info != nullptr) rows = drain(impl->getSetFromMDB(session, info, "*", where), showNulls);
  impl->closeUpdateSession(session);
  return rows;
}

TableInfo* NodeFixture::table(const std::string& name) const {
  const CMdbConfig* config = impl != nullptr ? impl->configuration() : nullptr;
  return config != nullptr ? config->findTableInfo(name.c_str()) : nullptr;
}

int32 NodeFixture::status(const std::string& name) const {
  const CSysTable* registry = impl != nullptr ? impl->statusRegistry() : nullptr;
  return registry != nullptr ? registry->getTableStatus(name.c_str()) : -1;
}

// QueryInterface reports success as 1, and only then is the pointer used. It comes back as void*,
// so it must have been stored as exactly the interface type it is cast to.
IIoC* NodeFixture::ioc() const {
  void* out = nullptr;
  if (impl == nullptr || impl->QueryInterface(qvid::kIoC, &out) != 1) return nullptr;
  return static_cast<IIoC*>(out);
}

IManager* NodeFixture::manager() const {
  void* out = nullptr;
  if (impl == nullptr || impl->QueryInterface(qvid::kManager, &out) != 1) return nullptr;
  return static_cast<IManager*>(out);
}

CMdbSyncThread* NodeFixture::centreWorker() const {
  return impl != nullptr ? impl->centreWorker() : nullptr;
}

CRTransThread* NodeFixture::transmitWorker() const {
  return impl != nullptr ? impl->transmitWorker() : nullptr;
}

// The centre worker is asked first; the transmit worker counts only on a node without one.
bool NodeFixture::workerIdle(int ms) const {
  if (CMdbSyncThread* worker = centreWorker()) return worker->waitUntilIdle(ms);
  if (CRTransThread* worker = transmitWorker()) return worker->waitUntilIdle(ms);
  return false;
}

std::string NodeFixture::appKey() const {
  return impl != nullptr ? impl->syncServices().appKey : "";
}

std::string NodeFixture::runId() const { return impl != nullptr ? impl->syncServices().runId : ""; }

NoticeFigures NodeFixture::figures() const {
  return impl != nullptr ? impl->noticeFigures() : NoticeFigures{};
}

namespace {

// A materialised set that goes away with its one Release, as a back-end set
// does.
class SnapshotSet final : public qvtest::FakeResultSet {
 public:
  using FakeResultSet::FakeResultSet;
  int32 Release() override {
    // Valid only for objects made with new, as snapshotOf() does; the set must not be touched
    // after its Release.
    delete this;
    return 0;
  }
};

}  // namespace

// Reads from the source's current row to its end and then releases it, so it fits an onQuery hook,
// which owns the set it gets. The source must not be NULL.
IR4ResultSet* snapshotOf(IR4ResultSet* source) {
  std::vector<qvtest::FakeColumn> columns;
  int32 count = source->getColCount();
  for (int32 i = 0; i < count; ++i) {
    columns.push_back({std::string(source->getColName(i)), source->getColType(i),
                       source->getColWidth(i), source->getColScale(i)});
  }
  std::vector<std::vector<qvtest::FakeCell>> rows;
  IResultSetNulls* nulls = nullsOf(source);
  for (; source->isEndOfSet() == 0; source->nextRow()) {
    std::vector<qvtest::FakeCell> row;
    for (int32 i = 0; i < count; ++i) {
      const char* text = source->getStrByIndex(i);
      // Integer and double readings are copied beside the text. A null text pointer becomes "",
      // and without a NULL interface on the source no cell is marked NULL.
      row.push_back({std::string(text != nullptr ? text : ""), source->getIntByIndex(i),
                     source->getDoubleByIndex(i),
                     nulls != nullptr && nulls->isNullByIndex(i) != 0});
    }
    rows.push_back(std::move(row));
  }
  source->Release();
  return new SnapshotSet(std::move(columns), std::move(rows));
}

// Sorts its own copy, by text and not by number: "10|a" comes before "2|b".
qvtest::Rows qvtest::sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}
