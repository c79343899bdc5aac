// A cache node in the test process: a back-end (an SQLite file in a private
// folder, or a private schema on the test PostgreSQL server), the runtime's
// services, a recording log and a CMDBImpl wired the way a host wires it.
#ifndef QVMDB_TESTS_SUPPORT_NODE_FIXTURE_H_
#define QVMDB_TESTS_SUPPORT_NODE_FIXTURE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/config_node.h"
#include "host/qvdb.h"
#include "platform/runtime/transport/rtransmit_bus.h"
#include "plugin/bqs_mdb_impl.h"
#include "sync/mdb_sync_thread.h"
#include "sync/rtrans_thread.h"
#include "tests/support/recording_log.h"

enum class Backend { kSqlite, kPostgres };

namespace qvtest {

// Rows as the fixture gives them: each row its values joined by "|".
using Rows = std::vector<std::string>;
// The rows in text order: a local table keeps no row order of its own.
Rows sorted(Rows rows);

}  // namespace qvtest

// Forwards to a real back-end service and records every statement text the
// cache sends, in order. Safe for many threads.
class StatementRecorder final : public IQVDBService {
 public:
  explicit StatementRecorder(IQVDBService* inner) : m_inner(inner) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  IQVDBConnection* getConnection(const char* dataSource) override;

  std::vector<std::string> statements() const;
  void clear();
  void record(const char* sql);
  // Makes getConnection give NULL while set.
  bool refuseConnections = false;
  // Connections handed out before the next ones are refused; -1: no limit.
  int connectionsLeft = -1;
  // Called, when set, with every query text; it may replace the back-end's
  // set (which it then owns) by another.
  std::function<IR4ResultSet*(const std::string&, IR4ResultSet*)> onQuery;

 private:
  IQVDBService* m_inner;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_statements;
};

class NodeFixture {
 public:
  // `statementTimeoutMs`: the back-end data source's statement time-out.
  explicit NodeFixture(Backend backend = Backend::kSqlite, int statementTimeoutMs = 30000);
  // A second node over the back-end of `other`, on the same bus.
  explicit NodeFixture(NodeFixture& other);
  NodeFixture(const NodeFixture&) = delete;
  NodeFixture& operator=(const NodeFixture&) = delete;
  ~NodeFixture();

  // False when the back-end is not available (PostgreSQL without a server).
  bool available() const { return m_available; }

  // Runs statements on the back-end, one at a time; fails the test on error.
  void backend(const std::vector<std::string>& statements);
  // Rows of a back-end query, each row its values joined by "|", in order
  // (with `showNulls`, a NULL as "<NULL>").
  std::vector<std::string> backendRows(const std::string& sql, bool showNulls = false);

  // Builds and initialises the node over `tablesXml` (the children of
  // args/qvmdb) with further attributes of the args element.
  int32 start(const std::string& tablesXml, const std::string& argsAttributes = "",
              const std::string& extraArgsXml = "");
  void stop();

  // The rows a result set holds from its current row on, each row its
  // values (getStrByIndex) joined by "|"; with `showNulls`, a NULL (told by
  // the set's IResultSetNulls, which it must offer) as "<NULL>". Releases
  // the set.
  static std::vector<std::string> drain(IR4ResultSet* set, bool showNulls = false);
  // Rows of a local query (all columns), or of the local table itself.
  std::vector<std::string> localRows(const std::string& table, const char* where = nullptr,
                                     bool showNulls = false);

  // The node as its host and its operators see it: through the host's
  // wiring path (QueryInterface), the cache's views (CacheView, SyncHost)
  // and the workers' own interfaces. After start().
  // The table's configuration record; NULL when not configured.
  TableInfo* table(const std::string& name) const;
  // The registry's status of the table (0 usable, 1 set aside; -1 unknown).
  int32 status(const std::string& name) const;
  // The node's IIoC and IManager, as a host obtains them; NULL when refused.
  IIoC* ioc() const;
  IManager* manager() const;
  // The synchronisation workers, NULL when the node has none of that kind.
  CMdbSyncThread* centreWorker() const;
  CRTransThread* transmitWorker() const;
  // True once the node's worker (either kind) has handled what reached it
  // before the call; false when none runs or `ms` ran out.
  bool workerIdle(int ms = 8000) const;
  // This node's key (AppName#AppID), its run's identity, its notice figures.
  std::string appKey() const;
  std::string runId() const;
  NoticeFigures figures() const;

  CMDBImpl* impl = nullptr;
  qvtest::RecordingLog log;
  // The "pub" node handed to the next start.
  std::string pubXml =
      "<pub><AppInfo AppName=\"app\" AppID=\"1\" SvrName=\"svr\" SvrID=\"2\"/></pub>";
  IQVDBService* qvdb = nullptr;
  StatementRecorder* recorder = nullptr;  // what the node is wired with
  // The node's rtransmit service on `bus`, made by start() for the node's key
  // when `bus` is set; the packer and the message factory are always wired.
  std::shared_ptr<qvrt::InProcessBus> bus;
  // When set, makes the node's rtransmit service for its key instead of the
  // bus (the fixture releases what it makes).
  std::function<IRTransmit*(const std::string& key)> rtransmitFactory;
  IRTransmit* rtransmit = nullptr;
  // The core service (message centre) wired by start() when set; borrowed.
  IKnown* core = nullptr;
  // When set, start() wires what it gives for the back-end, packer and
  // message services instead of them (the test owns what it gives).
  std::function<IKnown*(const char* id, IKnown* service)> wrapService;
  IPackService* packer = nullptr;
  IESBMessageFactory* esb = nullptr;
  std::string dir;
  std::vector<int32> progress;

 private:
  bool m_available = true;
  std::string m_schema;
  // The back-end's data source, which a second node shares.
  std::string m_driver;
  std::string m_source;
  IConfigNode* m_plugin = nullptr;
  IConfigNode* m_pub = nullptr;
  IConfigService* m_configService = nullptr;
  std::string m_oldDir;
};

#endif  // QVMDB_TESTS_SUPPORT_NODE_FIXTURE_H_

// A result set materialised from another: the rows as they were when it was
// made, whatever happens to the back-end afterwards. Values are kept as the
// texts getStrByIndex gave, NULLs as NULLs.
IR4ResultSet* snapshotOf(IR4ResultSet* source);
