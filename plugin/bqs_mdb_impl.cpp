// The exported entry points, the information record and the main object's
// identity, wiring and destruction.
#include "plugin/bqs_mdb_impl.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "common/fallible_new.h"
#include "common/report.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/component_ids.h"
#include "host/mdb_cli.h"
#include "manage/mdb_mgr.h"
#include "plugin/mdb_result_set.h"
#include "store/mdb_tools.h"
#include "store/sys_table.h"
#include "sync/mdb_sync_thread.h"
#include "sync/rtrans_thread.h"

namespace {

constexpr int32 kPluginVersion = 20080830;
// "Mmm dd yyyy hh:mm:ss", the compiler's own date (day blank-padded) and time.
constexpr const char kBuildTime[] = __DATE__ " " __TIME__;

// The texts one after another, each with its NUL, and one more NUL.
template <std::size_t... N>
constexpr std::array<char, (N + ... + 1)> nulSeparatedList(const char (&... texts)[N]) {
  std::array<char, (N + ... + 1)> list{};
  std::size_t at = 0;
  for (const char* text : {static_cast<const char*>(texts)...}) {
    while (*text != '\0') list[at++] = *text++;
    list[at++] = '\0';
  }
  return list;
}

// The seven service identifiers, each NUL-terminated, and one more NUL that
// ends the list.
constexpr auto kDependList =
    nulSeparatedList(qvid::kLog, qvid::kPackSvr, qvid::kRTransmit, qvid::kQVDB, qvid::kEsbFactory,
                     qvid::kConfig, qvid::kCore);

}  // namespace

QV_EXPORT int32 MDBInit(IMdbService* instance, ProgressCallback callback);
QV_EXPORT IKnown* GetMDBInstance();
QV_EXPORT const char* GetMDBDependSvr(void* reserved);

QV_EXPORT int32 GetMDBInfo(int32 index, PluginInfo* info) {
  if (index != 0) return 0;
  if (info == nullptr) return 1;
  info->szComponentId = qvid::kMdb;
  info->iVersion = kPluginVersion;
  info->lpInit = &MDBInit;
  info->lpInstance = &GetMDBInstance;
  info->lpDepend = &GetMDBDependSvr;
  info->szBuildTime = kBuildTime;
  return 1;
}

QV_EXPORT IKnown* GetMDBInstance() {
  try {
    return static_cast<IMdbService*>(qvalloc::make<CMDBImpl>());
  } catch (...) {
    return nullptr;
  }
}

QV_EXPORT const char* GetMDBDependSvr(void* /*reserved*/) { return kDependList.data(); }

QV_EXPORT int32 MDBInit(IMdbService* instance, ProgressCallback callback) {
  if (instance == nullptr) return 0;
  try {
    return static_cast<CMDBImpl*>(instance)->init(callback);
  } catch (...) {
    return -1;
  }
}

CMDBImpl::CMDBImpl()
    : m_lpIoC(nullptr),
      m_lpManager(nullptr),
      m_lpPluginConfig(nullptr),
      m_lpPubConfig(nullptr),
      m_lpLog(nullptr),
      m_lpPackSvr(nullptr),
      m_lpRTransmit(nullptr),
      m_lpEsbMsgFactory(nullptr),
      m_lpConfigSvr(nullptr),
      m_lpSyncThread(nullptr),
      m_lpCore(nullptr),
      m_iSyncMode(0),
      m_lpQVDBSvr(nullptr),
      m_lpSysTable(nullptr),
      m_lpConfig(nullptr),
      m_lpTools(nullptr),
      m_lpRTransThread(nullptr),
      m_szAppKey{},
      m_szSvrKey{},
      m_szMdbName{},
      m_szMdbFile{},
      m_lpOwnedPluginNode(nullptr),
      m_lpOwnedPubNode(nullptr),
      m_iStartSession(-1) {
  // A sub-object that cannot be made leaves its member NULL.
  m_lpIoC = qvalloc::make<CMDBIoC>(this);
  try {
    m_lpManager = new CMDBMgr(this);
  } catch (...) {
    m_lpManager = nullptr;
  }
  m_lpSysTable = qvalloc::make<CSysTable>();
}

CMDBImpl::~CMDBImpl() {
  // The stop event has normally stopped the worker; a host that skipped it
  // must still not leave a thread running over a freed object.
  delete m_lpVerifier;      // stops it
  delete m_lpRefreshRetry;  // stops it
  if (m_lpSyncThread != nullptr) {
    m_lpSyncThread->Stop(-1);
    delete m_lpSyncThread;
  }
  if (m_lpRTransThread != nullptr) {
    m_lpRTransThread->Stop(-1);
    delete m_lpRTransThread;
  }
  // Notices still held never reach the peers: said, so the loss is seen.
  if (m_outbox.size() > 0) {
    report(qvloc::kImplDestructor, kReportTransmitRefused, "退出时仍有同步通知未发送",
           std::to_string(m_outbox.size()).c_str());
  }
  // The database closes with its last session: without this a later node of
  // the same name in this process would find the old tables still there.
  if (m_iStartSession >= 0) cli_close(m_iStartSession);
  delete m_lpConfig;
  delete m_lpTools;
  delete m_lpSysTable;
  delete m_lpIoC;
  delete m_lpManager;
  if (m_lpOwnedPluginNode != nullptr) m_lpOwnedPluginNode->Release();
  if (m_lpOwnedPubNode != nullptr) m_lpOwnedPubNode->Release();
}

int32 CMDBImpl::QueryInterface(const char* id, void** out) {
  if (id == nullptr || out == nullptr) return 0;
  if (std::strcmp(id, qvid::kMdb) == 0) {
    *out = static_cast<IMdbService*>(this);
    return 1;
  }
  // A sub-object that could not be made is not offered: the host is told
  // there is none rather than handed NULL as found.
  if (std::strcmp(id, qvid::kIoC) == 0) {
    *out = static_cast<IIoC*>(m_lpIoC);
    return m_lpIoC != nullptr ? 1 : 0;
  }
  if (std::strcmp(id, qvid::kManager) == 0) {
    *out = static_cast<IManager*>(m_lpManager);
    return m_lpManager != nullptr ? 1 : 0;
  }
  return 0;
}

int32 CMDBImpl::Release() {
  delete this;
  return 1;
}

void CMDBImpl::report(const char* where, int32 number, const char* v1, const char* v2,
                      const char* v3, const char* v4) const {
  ::report(m_lpLog, where, number, v1, v2, v3, v4);
}

void CMDBImpl::keepPluginNode(IConfigNode* node) {
  // Every node passed here carries one reference of ours, so the one held
  // before is given back even when it is the same node.
  if (m_lpOwnedPluginNode != nullptr) m_lpOwnedPluginNode->Release();
  m_lpOwnedPluginNode = node;
}

void CMDBImpl::keepPubNode(IConfigNode* node) {
  if (m_lpOwnedPubNode != nullptr) m_lpOwnedPubNode->Release();
  m_lpOwnedPubNode = node;
}

IR4ResultSet* CMDBImpl::getSetFromQVDB(TableInfo* lpTable, const char* szSelect, const char* where,
                                       std::vector<IR4ResultSet*>* moreParts) {
  return m_backend.read(lpTable, szSelect, where, moreParts);
}

IR4ResultSet* CMDBImpl::passThroughSet(IR4ResultSet* rows, IQVDBConnection* connection) {
  return qvalloc::make<CMdbResultSet>(rows, connection);
}

IResultSetEx* CMDBImpl::localSet(int32 session, int32 statement, int32 rows, TableInfo* table,
                                 QvValue* values, TULDA2::CReadWriteLock* lock, int* nulls,
                                 LocalRead* lent) {
  return qvalloc::make<CMdbResultSet>(session, statement, rows, table, values, lock, nulls, lent);
}
