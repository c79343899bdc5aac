// CMDBImpl, the cache's main object, and CMDBIoC, through which the host
// hands it services and configuration nodes.
//
// CMDBImpl owns everything the plug-in creates. Host services are borrowed
// for the plug-in's life.
// Threads: the host's driving thread runs wiring, MDBInit, the events and
// destruction; IMdbService operations run on the callers' threads.
#ifndef QVMDB_PLUGIN_BQS_MDB_IMPL_H_
#define QVMDB_PLUGIN_BQS_MDB_IMPL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cache/backend.h"
#include "cache/cache_context.h"
#include "cache/change_announcer.h"
#include "cache/demand_limit.h"
#include "cache/reader.h"
#include "cache/refresher.h"
#include "config/mdb_records.h"
#include "host/annotated_mutex.h"
#include "host/component_ids.h"  // the identifiers its objects answer to
#include "host/config_node.h"
#include "host/esb.h"
#include "host/log_service.h"
#include "host/mc_client.h"
#include "host/packer.h"
#include "host/plugin_api.h"
#include "host/qvdb.h"
#include "host/rtransmit.h"
#include "host/thread_annotations.h"
#include "host/z_os.h"
#include "manage/cache_view.h"
#include "plugin/operation_entry.h"
#include "plugin/refresh_retry.h"
#include "plugin/table_verifier.h"
#include "store/table_key.h"
#include "sync/notice_outbox.h"
#include "sync/notice_sequence.h"
#include "sync/sync_host.h"
#include "sync/sync_notice.h"

class CMDBImpl;
class CMDBMgr;
class CMdbConfig;
class CMdbTools;
class CSysTable;
class CMdbSyncThread;
class CRTransThread;
class RowSnapshot;

// No slot beyond SetDependService: it is destroyed only by its owner.
class CMDBIoC final : public IIoC {
 public:
  explicit CMDBIoC(CMDBImpl* owner) : m_lpMdbImpl(owner) {}
  ~CMDBIoC() = default;

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 SetObject(const char* name, IKnown* object) override;
  int32 SetDependService(const char* id, IKnown* service) override;

  CMDBImpl* m_lpMdbImpl;  // not owned
};

// Also the view that the management functions and the synchronisation
// workers have of the cache (manage/cache_view.h, sync/sync_host.h), and the
// context of the cache's units (cache/cache_context.h).
class CMDBImpl : public IMdbService,
                 public SyncHost,
                 public CacheView,
                 public qvcache::CacheContext,
                 public qvcache::ChangeAnnouncer {
 public:
  CMDBImpl();
  CMDBImpl(const CMDBImpl&) = delete;
  CMDBImpl& operator=(const CMDBImpl&) = delete;
  virtual ~CMDBImpl();

  // IKnown: no reference count; Release destroys the object at once.
  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override { return 1; }
  int32 Release() override;

  // IMdbService.
  IR4ResultSet* Query(int32 session, const char* table, const char* select,
                      const char* where) override;
  IR4ResultSet* QueryByKey(int32 session, const char* table, const char* select,
                           const char* where) override;
  int32 Update(const char* table, const char* set, const char* where) override;
  int32 DeleteFrom(const char* table, const char* where) override;
  int32 Insert(const char* table, const char* columns, const char* values,
               const char* refreshWhere) override;
  int32 RefreshLocal(const char* table, const char* where) override;
  int32 getUpdateSession() override;
  int32 closeUpdateSession(int32 session) override;

  // Start-up and events.
  int32 init(ProgressCallback callback);
  int32 initMdb(ProgressCallback callback);
  int32 onEvent(int32 event, ProgressCallback callback) override;

  // Table loading.
  // Back-end reads asked for on the calling thread so far: a query that
  // asked none was answered from the local copy alone (a hit).
  static std::uint64_t backEndReadsOnThisThread() { return qvcache::Backend::readsOnThisThread(); }
  // The table's back-end rows (qvcache::Backend::read).
  IR4ResultSet* getSetFromQVDB(TableInfo* lpTable, const char* szSelect, const char* where,
                               std::vector<IR4ResultSet*>* moreParts = nullptr);
  // `rows` (may be NULL: read here) are the back-end's rows for the load,
  // read before the caller took the write lock; `keyNames` (may be NULL:
  // asked here) the back-end's primary key of the table.
  int32 initOneByConfig(int32 session, TableInfo* lpTable, IR4ResultSet* rows = nullptr,
                        const std::vector<std::string>* keyNames = nullptr);
  // Sets the table's key from the described columns: the back-end's key
  // when all its columns are there, else the configured one, else none
  // (reported once per load). The key's first column is given a hash index
  // in pFields when none is configured. Before the table is created.
  void assignTableKey(TableInfo* lpTable, const std::vector<std::string>& keyNames);
  // The load of one table run again by a refresh, on its session and under
  // the write lock: what an earlier load left of the local table is dropped,
  // and the table is described from the back-end as it is now, created and,
  // for a whole-table policy, filled. Results as initOneByConfig, which it
  // runs; the table's need of a load is cleared on success and set on
  // failure.
  int32 loadTableAgain(int32 session, TableInfo* lpTable, IR4ResultSet* rows = nullptr,
                       const std::vector<std::string>* keyNames = nullptr) override
      REQUIRES(lpTable->refreshMutex);

  // The reader's (cache/reader.h), kept here for the callers that read
  // through the facade.
  IR4ResultSet* getSetFromMDB(int32 session, TableInfo* lpTable, const char* szSelect,
                              const char* where);
  IR4ResultSet* cacheAndGetSet(int32 session, TableInfo* lpTable, const char* szSelect,
                               const char* where);
  IR4ResultSet* cacheAndGetSet(int32 session, TableInfo* lpTable, const char* szSelect,
                               const char* where, unsigned generation);
  IR4ResultSet* staleAnswer(int32 session, TableInfo* lpTable, const char* szSelect,
                            const char* where);
  int32 doSelect(int32 statement);

  // Write-through and refresh, run by the refresher (cache/refresher.h):
  // refreshAndNotify is its refreshAndAnnounce, updateLocalTable its
  // refresh, dropLocalRows and reloadAllTables its own.
  int32 refreshAndNotify(TableInfo* lpTable, const char* where,
                         const std::vector<KeyValues>* touched = nullptr);
  int32 updateLocalTable(TableInfo* lpTable, const char* where,
                         const std::vector<KeyValues>* touched = nullptr);
  int32 reloadAllTables(bool announce, bool dropPartialRows, std::string* failedNames,
                        const std::function<bool(TableInfo*)>& only = {}) override;
  int32 dropLocalRows(TableInfo* lpTable);
  // The refresh a received notice asks for: the rows of `where`, or with
  // wholeTable every row (a whole table read again, a partial one dropping
  // its local rows). Never announced again.
  int32 applyNotice(TableInfo* lpTable, const char* where, bool wholeTable) override;
  // Logs, at `location` with `number`, a notice of the table that could not
  // be sent, why, its condition (cut for the log) and the destination when
  // there is one, and counts it in m_iLostNotices. Any thread.
  void noticeLost(const char* location, int32 number, const char* reason, const char* tableName,
                  const char* where, const char* destination = nullptr);
  // ChangeAnnouncer: tells the peers after a refresh.
  void announceChange(TableInfo* lpTable, const char* where) override;
  // Packs the one-row notice ("table_name", "where") of the reliable-transmit
  // transport: 0 with a finished packer in *packer (the caller releases it),
  // -1 when the packer service gives none.
  int32 packSyncNotice(const char* szTableName, const char* where, IPacker** packer);
  // Sends the notice of the table's rows to every destination of the list,
  // numbered per destination, through the outbox: a notice that cannot be
  // sent now is logged and counted (noticeLost) and waits there.
  void syncCache(SyncRange* lpRanges, const char* tableName, const char* where,
                 bool wholeTable = false);

  // The destinations of a range list, each a notice with its key (and
  // neighbour) only; this node's own AS key left out.
  std::vector<qvsync::OutboxNotice> destinationsOf(SyncRange* lpRanges) const;

  // The sending side of the numbering and the outbox (sync/notice_sending.cpp).
  // Posts a notice to the outbox with `send`; logs a notice that waits and
  // an overflow. True when it went out now. Any thread.
  bool postNotice(qvsync::OutboxNotice notice, const qvsync::NoticeOutbox::Sender& send) override;
  // The next number for `destination` ("" on the centre), and its taking
  // once sent. Only inside a send of the outbox.
  std::uint64_t nextSeq(const std::string& destination) override;
  void takeSeq(const std::string& destination, std::uint64_t seq) override;
  // One reliable-transmit notice sent now: numbered, packed, addressed and
  // queued. False with the reason. Inside a send of the outbox.
  bool transmitNow(const qvsync::OutboxNotice& notice, std::string* reason);
  // Sends what waits in the outbox (reliable transmit). Any thread.
  void flushTransmitOutbox() override;
  // The receiving side: whether a notice read (or not: `fault`) is to be
  // applied. A gap, a new run of a sender heard before, a first notice
  // from the middle of a run (unless `coveredByLoad`: it reached this node
  // before the tables' load began, see SequenceTracker::note) or an
  // unreadable notice asks for the repair and is logged at `location`; a
  // duplicate is skipped. Any receiving worker.
  bool acceptNotice(const char* location, qvsync::NoticeFault fault, const qvsync::Notice& notice,
                    bool coveredByLoad = false) override;
  // Marks for the repair every table a peer's notices can concern (on the
  // centre every table; over the reliable transmit those whose ranges name
  // this node), or every table at all.
  void askRepair(bool everyTable);
  // Whether a peer's notices of the table are sent to this node: its ranges
  // (its own, else the global ones) name this node's key.
  bool rangesNameThisNode(const TableInfo* lpTable) const;
  // Reloads the tables marked for the repair; whole tables are read again,
  // partial ones drop their rows. True when one ran. A worker thread.
  bool repairIfAsked(const char* location) override;
  // The configuration nodes this object holds a reference on: the "plugin"
  // and "pub" nodes of SetObject, and the root of a configuration file that
  // replaced the plugin node. Each call releases the node held before.
  void keepPluginNode(IConfigNode* node);
  void keepPubNode(IConfigNode* node);

  // The configured table an operation works on, once its arguments
  // (`argumentsGiven`), its condition and its table have passed; NULL with
  // the reason in *refusal, reported, otherwise. Any thread.
  TableInfo* enterOperation(const OperationEntry& entry, bool argumentsGiven, const char* table,
                            const char* where, EntryRefusal* refusal) const;

  // Reports through m_lpLog when it is wired (see common/report.h).
  void report(const char* where, int32 number, const char* v1 = nullptr, const char* v2 = nullptr,
              const char* v3 = nullptr, const char* v4 = nullptr) const override;

  // SyncHost: the services as wired now; the notice figures.
  SyncServices syncServices() const override;
  NoticeFigures noticeFigures() override;
  std::size_t flushOutbox(const qvsync::NoticeOutbox::Sender& send) override;

  // CacheContext (configuration and report above and below).
  CMdbTools* storeTools() const override { return m_lpTools; }
  IQVDBService* backEndService() const override { return m_lpQVDBSvr; }
  IR4ResultSet* passThroughSet(IR4ResultSet* rows, IQVDBConnection* connection) override;
  IResultSetEx* localSet(int32 session, int32 statement, int32 rows, TableInfo* table,
                         QvValue* values, TULDA2::CReadWriteLock* lock, int* nulls,
                         LocalRead* lent) override;
  TULDA2::CReadWriteLock& cacheLock() override { return m_rwLock; }
  qv::Mutex& insertionMutex() override { return m_cacheMutex; }
  void localRowsDropped(TableInfo* lpTable) override;

  // CacheView.
  IMdbService* cacheService() override { return this; }
  const CMdbConfig* configuration() const override { return m_lpConfig; }
  const CSysTable* statusRegistry() const override { return m_lpSysTable; }
  ILogService* logService() const override { return m_lpLog; }
  int32 reloadTable(TableInfo* lpTable, const char* where, bool announce) override;
  int32 syncMode() const override { return m_iSyncMode; }
  CMdbSyncThread* centreWorker() const override { return m_lpSyncThread; }
  bool transmitWired() const override { return m_lpRTransmit != nullptr; }
  std::vector<qvsync::SequenceTracker::Peer> peers() override { return m_received.peers(); }
  // The reliable-transmit receiver, NULL in message-centre mode or before
  // start-up made it. Owned by this object.
  CRTransThread* transmitWorker() const { return m_lpRTransThread; }
  // The background retry and the verifier, NULL until the first start event
  // made them (the verifier only when configured). Owned by this object.
  const RefreshRetry* refreshRetry() const { return m_lpRefreshRetry; }
  const TableVerifier* verifier() const { return m_lpVerifier; }
  // The waits of the retry thread made at the next first start event.
  // REQUIRES: before that event.
  void setRetrySchedule(RetrySchedule schedule) { m_retrySchedule = std::move(schedule); }

  // Members, in declared order.
  CMDBIoC* m_lpIoC;
  CMDBMgr* m_lpManager;
  IConfigNode* m_lpPluginConfig;
  IConfigNode* m_lpPubConfig;
  ILogService* m_lpLog;
  IPackService* m_lpPackSvr;
  IRTransmit* m_lpRTransmit;
  IESBMessageFactory* m_lpEsbMsgFactory;
  IConfigService* m_lpConfigSvr;
  CMdbSyncThread* m_lpSyncThread;
  IKnown* m_lpCore;
  int32 m_iSyncMode;
  IQVDBService* m_lpQVDBSvr;
  CSysTable* m_lpSysTable;
  CMdbConfig* m_lpConfig;
  CMdbTools* m_lpTools;
  CRTransThread* m_lpRTransThread;
  char m_szAppKey[32];
  char m_szSvrKey[32];
  char m_szMdbName[127];
  char m_szMdbFile[127];
  TULDA2::CReadWriteLock m_rwLock;

  // References held on configuration nodes, released at destruction.
  IConfigNode* m_lpOwnedPluginNode;
  IConfigNode* m_lpOwnedPubNode;
  // The start-up session, left detached after the load so that the local
  // database outlives the load; closed at destruction. -1 when none.
  int32 m_iStartSession;
  // Serialises on-demand insertions with each other; taken inside a read hold
  // of m_rwLock so that no refresh runs between the check of a table's
  // generation and the insertion.
  qv::Mutex m_cacheMutex ACQUIRED_AFTER(m_rwLock);
  // The recency of each partial table with a limit; set at start-up.
  DemandLimits m_demandLimits;
  // Notices that could not be sent, over either transport: each one is
  // logged. Increased by any announcing thread, read by the status row.
  std::atomic<int32> m_iLostNotices{0};

  // This node's name in numbered notices (AppKey_SvrKey, the puber on the
  // centre) and the identity of this run, set by init.
  std::string m_sSenderName;
  std::string m_sRunId;
  // Notices not sent yet, in order.
  qvsync::NoticeOutbox m_outbox;
  // The last number sent, per destination ("" on the centre); touched only
  // inside a send of the outbox, under its lock.
  std::map<std::string, std::uint64_t> m_lastSeq;
  // The numbers received, per sender.
  qvsync::SequenceTracker m_received;
  // Asked by a gap or an unreadable notice; run by the receiving worker.
  std::atomic<bool> m_bNoticeRepairPending{false};
  // Repairs run for gaps and unreadable notices.
  std::atomic<int32> m_iNoticeRepairs{0};
  // Refreshes again, in the background, every table whose load or refresh
  // failed; made and started at the start event, stopped at the stop
  // event, gone at destruction. NULL before the first start.
  RefreshRetry* m_lpRefreshRetry = nullptr;
  // Its waits, read when it is made.
  RetrySchedule m_retrySchedule;
  // Compares every whole table with the back-end over the configured
  // interval; made at the first start event when one is configured, with
  // the same life as the retry thread. NULL when none.
  TableVerifier* m_lpVerifier = nullptr;
  // The back-end reads and their texts.
  qvcache::Backend m_backend{*this};
  // The refreshes, drops and reloads.
  qvcache::Refresher m_refresher{*this, m_backend, *this};
  // The queries' way through the cache.
  qvcache::Reader m_reader{*this, m_backend, m_demandLimits};
};

#endif  // QVMDB_PLUGIN_BQS_MDB_IMPL_H_
