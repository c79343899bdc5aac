// Start-up, local database sessions and the host's events.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cache/table_state.h"
#include "common/bounded_text.h"
#include "common/fallible_new.h"
#include "common/qv_assert.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/mdb_cli.h"
#include "plugin/bqs_mdb_impl.h"
#include "store/mdb_tools.h"
#include "store/sys_table.h"
#include "sync/mdb_sync_thread.h"
#include "sync/rtrans_thread.h"

namespace {

// Brings the local database up inside the host and starts or stops its background worker. init
// builds the database names, may swap in another configuration file, makes the tools and the
// configuration, has initMdb create and load the local tables, then makes one of two workers.
// Workers are made there but started and stopped only by onEvent, so init has to come first.
// m_iSyncMode, set by init, tells onEvent which worker to use, and getUpdateSession needs the
// configuration that init makes.
constexpr int32 kProgressStep = 5000;
constexpr std::size_t kMiB = 1048576;
constexpr std::size_t kInitialIndexSize = 524288;

void progress(ProgressCallback callback, int32 value) {
  if (callback != nullptr) callback(value);
}

// "%s#%s" of two texts, cut to the buffer.
void joinKey(char* target, std::size_t capacity, const char* left, const char* right) {
  joinBounded(target, capacity, left, "#", right);
}

}  // namespace

int32 CMDBImpl::init(ProgressCallback callback) {
  progress(callback, kProgressStep);
  // Start-up runs once: a second run would free the model and orphan the
  // worker while queries and the worker still use them.
  if (m_lpConfig != nullptr) return -1;

  if (m_lpPubConfig != nullptr) {
    IConfigNode* appInfo = m_lpPubConfig->getChildByPath("AppInfo");
    if (appInfo == nullptr) return -1;
    const char* appName = appInfo->getAttrValue("AppName");
    const char* appId = appInfo->getAttrValue("AppID");
    const char* svrName = appInfo->getAttrValue("SvrName");
    const char* svrId = appInfo->getAttrValue("SvrID");
    if (appName == nullptr || appId == nullptr || svrName == nullptr || svrId == nullptr) {
      return -1;
    }
    joinKey(m_szAppKey, sizeof(m_szAppKey), appName, appId);
    joinKey(m_szSvrKey, sizeof(m_szSvrKey), svrName, svrId);
    char name[sizeof(m_szAppKey) + sizeof(m_szSvrKey) + 8];
    joinBounded(name, sizeof(name), m_szAppKey, "#", m_szSvrKey);
    joinBounded(m_szMdbName, sizeof(m_szMdbName), name, "_qvmdb");
    joinBounded(m_szMdbFile, sizeof(m_szMdbFile), m_szMdbName, ".db");
  }

  // Only the file's name is taken from the node the host gave: every other
  // option is read, with the tables, from the node that start-up keeps.
  std::string configFile;
  try {
    configFile = CMdbConfig::readOptions(m_lpPluginConfig).sConfigFile;
  } catch (...) {
    return -1;
  }
  if (!configFile.empty() && m_lpConfigSvr != nullptr) {
    IConfigDocument* document = m_lpConfigSvr->createDocument();
    if (document != nullptr) {
      IConfigNode* root = document->loadFile(configFile.c_str(), "");
      if (root != nullptr) {
        // Printed first: the path belongs to the node being replaced.
        std::fprintf(stdout, "qvmdb use config:%s\n", configFile.c_str());
        std::fflush(stdout);
        m_lpPluginConfig = root;
        keepPluginNode(root);
      }
      document->Release();
    }
  }

  // Out of memory only; the refusal leaves nothing half made, and a retry
  // after it makes the tools afresh.
  delete m_lpTools;
  m_lpTools = qvalloc::make<CMdbTools>(m_lpLog);
  if (m_lpTools == nullptr || m_lpSysTable == nullptr) return -1;
  // The configuration is made last: every operation takes a configured
  // table as the sign that the tools and the registry are there.
  try {
    CMdbTools* tools = m_lpTools;
    m_lpConfig = new CMdbConfig(m_lpPluginConfig, m_lpLog, m_lpQVDBSvr, [tools](TableInfo* table) {
      return tools->getSelectSql(table, nullptr);
    });
  } catch (...) {
    m_lpConfig = nullptr;
    return -1;
  }
  m_demandLimits.configure(m_lpConfig->m_lpTables);

  m_sSenderName = std::string(m_szAppKey) + "_" + m_szSvrKey;
  m_sRunId = qvsync::newRunIdentity();

  // The worker is made, and subscribes, before the tables load: what peers
  // announce while this node loads and until its start event is queued,
  // then applied by the worker once it runs.
  if (m_lpConfig->m_options.bMessageCentre) {
    m_iSyncMode = 1;
    void* mcApi = nullptr;
    void* client = nullptr;
    if (m_lpCore == nullptr || m_lpCore->QueryInterface("mcapi", &mcApi) == 0 || mcApi == nullptr ||
        static_cast<IKnown*>(mcApi)->QueryInterface("mcclientapi", &client) == 0 ||
        client == nullptr) {
      initMdb(callback);
      std::fprintf(stderr, "[内存数据库] ERR:获取订阅api失败\n");
      std::fflush(stderr);
      return -1;
    }
    m_lpSyncThread = qvalloc::make<CMdbSyncThread>(this, static_cast<IMcClientApi*>(client));
    int32 result = m_lpSyncThread != nullptr ? m_lpSyncThread->Init() : 0;
    if (m_lpSyncThread != nullptr && result == 0) m_lpSyncThread->setUpBeforeLoad();
    // What has reached the queue by now came before any table's load began.
    if (m_lpSyncThread != nullptr) m_lpSyncThread->markLoadBegins();
    initMdb(callback);
    if (result != 0) {
      std::fprintf(stdout, "[ERROR] MdbSyncThread init failed:%d\n", result);
      std::fflush(stdout);
    }
  } else {
    // The reliable transmit keeps what is sent to this node until it takes
    // it: nothing sent during the load is lost.
    initMdb(callback);
    m_iSyncMode = 0;
    m_lpRTransThread = qvalloc::make<CRTransThread>(this);
  }
  return 0;
}

int32 CMDBImpl::initMdb(ProgressCallback callback) {
  std::remove(m_szMdbFile);

  int32 session = getUpdateSession();
  if (session < 0) {
    report(qvloc::kImplInitMdbGetUpdateSession, kReportNoSession, "内存数据库操作句柄获取失败",
           m_szMdbName);
    return -3;
  }
  m_lpSysTable->createSysTable(session);

  const int32 step = m_lpConfig->m_options.iProgressStep;

  for (TableInfo* table = m_lpConfig->m_lpTables; table != nullptr; table = table->lpNext) {
    TableState::registerIn(*table, *m_lpSysTable);
    progress(callback, step);
    const bool loaded = initOneByConfig(session, table) == 0;
    if (loaded) table->activity.refreshed();
    TableState::loadedAtStart(*table, loaded);
  }

  cli_detach(session, kMdbDetachCommit | kMdbDetachDropContext);
  if (m_iStartSession >= 0) cli_close(m_iStartSession);
  m_iStartSession = session;
  return 0;
}

int32 CMDBImpl::getUpdateSession() {
  if (m_lpConfig == nullptr) return -1;
  // Sizes are formed in 32-bit arithmetic as the configuration promises; a
  // value that does not fit gives no session rather than a wrapped size.
  const PluginOptions& options = m_lpConfig->m_options;
  long long size = static_cast<long long>(options.iSize) * static_cast<long long>(kMiB);
  long long extend = static_cast<long long>(options.iExtend) * static_cast<long long>(kMiB);
  if (size < 0 || extend < 0 || size > INT32_MAX || extend > INT32_MAX) return -1;
  int session = cli_create(m_szMdbName, m_szMdbFile, 0, 0, static_cast<std::size_t>(size),
                           static_cast<std::size_t>(extend), kInitialIndexSize, 0);
  if (session < 0) return -1;
  if (cli_attach(session) != 0) return -1;
  return session;
}

int32 CMDBImpl::closeUpdateSession(int32 session) {
  QV_REQUIRE(session >= 0, "session >= 0", -1);
  m_reader.sessionClosing(session);
  if (cli_detach(session, kMdbDetachCommit) != 0) return -1;
  if (cli_close(session) != 0) return -1;
  return 0;
}

int32 CMDBImpl::onEvent(int32 event, ProgressCallback callback) {
  switch (event) {
    case 1:
      progress(callback, kProgressStep);
      if (m_lpRefreshRetry == nullptr) {
        m_lpRefreshRetry = qvalloc::make<RefreshRetry>(*this, m_retrySchedule);
      }
      if (m_lpRefreshRetry != nullptr) m_lpRefreshRetry->Start();
      if (m_lpVerifier == nullptr && m_lpConfig != nullptr &&
          m_lpConfig->m_options.iVerifySeconds > 0) {
        m_lpVerifier =
            qvalloc::make<TableVerifier>(*this, m_lpConfig->m_options.iVerifySeconds * 1000L);
      }
      if (m_lpVerifier != nullptr) m_lpVerifier->Start();
      if (m_iSyncMode == 0) {
        if (m_lpRTransmit != nullptr && m_lpRTransThread != nullptr) m_lpRTransThread->Start();
      } else if (m_iSyncMode == 1 && m_lpSyncThread != nullptr) {
        m_lpSyncThread->Start();
      }
      break;
    case 2:
      progress(callback, kProgressStep);
      if (m_lpRefreshRetry != nullptr) m_lpRefreshRetry->Stop(-1);
      if (m_lpVerifier != nullptr) m_lpVerifier->Stop(-1);
      if (m_iSyncMode == 0) {
        if (m_lpRTransmit != nullptr && m_lpRTransThread != nullptr) m_lpRTransThread->Stop(-1);
      } else if (m_iSyncMode == 1 && m_lpSyncThread != nullptr) {
        m_lpSyncThread->Stop(-1);
      }
      break;
    case 3: progress(callback, kProgressStep); break;
    default: break;
  }
  return 1;
}
