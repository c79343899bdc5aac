// The locations of the plug-in's reports, one constant per function and
// step, used where the report is made and by the tests that check it: a
// renamed function has one text to change, and no test can keep a text the
// code no longer sends. The texts name class and function and, after a colon
// or a space, the failing step.
#ifndef QVMDB_COMMON_REPORT_LOCATIONS_H_
#define QVMDB_COMMON_REPORT_LOCATIONS_H_

namespace qvloc {

// The configuration reader.
inline constexpr char kConfigNoTables[] = "CMdbConfig::getConfig():getTableList()";
// Sent with kReportConfigMissing when getConfig ends up with no range list, whether args/syncs is
// absent or none of its entries was accepted. The step after the colon names the call that gave
// nothing; the plain getSyncAsList() text below marks a single faulty entry instead.
inline constexpr char kConfigNoRanges[] = "CMdbConfig::getConfig():getSyncAsList()";
// Being inline, each of these arrays is one object in the whole program, however many units
// include the header. It decays to the const char* that report takes as `where`.
inline constexpr char kConfigGetTableList[] = "CMdbConfig::getTableList()";
inline constexpr char kConfigGetTableInfo[] = "CMdbConfig::getTableInfo()";
inline constexpr char kConfigGetIndexInfo[] = "CMdbConfig::getIndexInfo()";
inline constexpr char kConfigGetSyncAsList[] = "CMdbConfig::getSyncAsList()";

// The store tools.
inline constexpr char kToolsDescribeGetColCount[] =
    "CMdbTools::createDescriptorByResultSet():lpSet->getColCount()";
// The two column steps name only the call, while the count step above also carries its receiver,
// lpSet, so a search for ":getColCount()" finds nothing.
inline constexpr char kToolsDescribeGetColName[] =
    "CMdbTools::createDescriptorByResultSet():getColName()";
inline constexpr char kToolsDescribeGetColType[] =
    "CMdbTools::createDescriptorByResultSet():getColType()";
inline constexpr char kToolsCreateTableCliCreateTable[] =
    "CMdbTools::createTable():cli_create_table()";
inline constexpr char kToolsCreateTableCliAlterIndex[] =
    "CMdbTools::createTable():cli_alter_index()";
// The describing step as seen from insertSetToMdb. The texts above that begin with
// CMdbTools::createDescriptorByResultSet() name the call that failed inside it, so a search for
// that function's name finds both levels.
inline constexpr char kToolsInsertSetDescribe[] =
    "CMdbTools::insertSetToMdb():createDescriptorByResultSet()";
inline constexpr char kToolsInsertSetCreateTable[] = "CMdbTools::insertSetToMdb():createTable()";
inline constexpr char kToolsInsertSetColumnsDiffer[] =
    "CMdbTools::insertSetToMdb():columnsDiffer()";
inline constexpr char kToolsInsertSetGetStatement[] = "CMdbTools::insertSetToMdb():getStatement()";
inline constexpr char kToolsInsertSetBindColumn[] = "CMdbTools::insertSetToMdb():bindColumn()";
inline constexpr char kToolsInsertSetDoInsertTextTooLong[] =
    "CMdbTools::insertSetToMdb():doInsert() TEXT TOO LONG";
inline constexpr char kToolsInsertSetDoInsertValueDoesNotFit[] =
    "CMdbTools::insertSetToMdb():doInsert() VALUE DOES NOT FIT";
// This text is a prefix of the TEXT TOO LONG, VALUE DOES NOT FIT and EMPTY WARNNING texts around
// it. A substring search for it finds those too, so a test for the plain failure must compare the
// whole text.
inline constexpr char kToolsInsertSetDoInsert[] = "CMdbTools::insertSetToMdb():doInsert()";
inline constexpr char kToolsInsertSetDoInsertEmptyWarnning[] =
    "CMdbTools::insertSetToMdb():doInsert() EMPTY WARNNING";

// The main object: start-up, loading, queries, writes, refreshes, notices.
inline constexpr char kImplDestructor[] = "CMDBImpl::~CMDBImpl";
inline constexpr char kImplGetSetFromQVDBIsLegal[] = "CMDBImpl::getSetFromQVDB():isLegal()";
// The member name m_lpQVDBSvr is part of the text: renaming that member means changing this
// constant as well.
inline constexpr char kImplGetSetFromQVDBGetConnection[] =
    "CMDBImpl::getSetFromQVDB():m_lpQVDBSvr->getConnection()";
inline constexpr char kImplGetSetFromQVDBConExecuteQuery[] =
    "CMDBImpl::getSetFromQVDB():con->executeQuery()";
inline constexpr char kImplInitOneByConfig[] = "CMDBImpl::initOneByConfig";
// Also a prefix of the QueryByKey text below. The numbers 14505 and 14506 tell the two areas apart
// where a substring search cannot.
inline constexpr char kImplQuery[] = "CMDBImpl::Query";
inline constexpr char kImplQueryByKey[] = "CMDBImpl::QueryByKey";
inline constexpr char kImplGetSetFromMDB[] = "CMDBImpl::getSetFromMDB()";
inline constexpr char kImplGetSetFromMDBGetStatement[] = "CMDBImpl::getSetFromMDB():getStatement()";
inline constexpr char kImplGetSetFromMDBBindColumn[] = "CMDBImpl::getSetFromMDB():bindColumn()";
inline constexpr char kImplGetSetFromMDBDoSelect[] = "CMDBImpl::getSetFromMDB():doSelect()";
// Names the engine call inside doSelect, whereas the text above names doSelect as a step of
// getSetFromMDB. The two start with different functions, so a search for getSetFromMDB does not
// find this one.
inline constexpr char kImplDoSelectCliFetch[] = "CMDBImpl::doSelect():cli_fetch()";
inline constexpr char kImplCacheAndGetSet[] = "CMDBImpl::cacheAndGetSet";
inline constexpr char kImplDropLocalRows[] = "CMDBImpl::dropLocalRows";
inline constexpr char kImplInitMdbGetUpdateSession[] = "CMDBImpl::initMdb():getUpdateSession()";
inline constexpr char kImplAssignTableKey[] = "CMDBImpl::assignTableKey";
inline constexpr char kImplUpdate[] = "CMDBImpl::Update";
inline constexpr char kImplDeleteFrom[] = "CMDBImpl::DeleteFrom";
inline constexpr char kImplInsert[] = "CMDBImpl::Insert";
inline constexpr char kImplRefreshLocal[] = "CMDBImpl::RefreshLocal";
inline constexpr char kImplUpdateLocalTable[] = "CMDBImpl::updateLocalTable";
inline constexpr char kImplSyncCacheSendSync[] = "CMDBImpl::syncCache():sendSync()";
inline constexpr char kImplPostNotice[] = "CMDBImpl::postNotice";
inline constexpr char kImplAnnounceChange[] = "CMDBImpl::announceChange";
inline constexpr char kImplStaleAnswer[] = "CMDBImpl::staleAnswer";

// The background retry of failed refreshes.
inline constexpr char kRetryRun[] = "RefreshRetry::Run";

// The background comparison with the back-end.
inline constexpr char kVerifierVerify[] = "TableVerifier::verify";

// The message-centre worker.
inline constexpr char kCentreSendSyncMsg[] = "CMdbSyncThread::SendSyncMsg";
// A prefix of the InitSubAndPub text below, so only a comparison of the whole text singles it out.
inline constexpr char kCentreInit[] = "CMdbSyncThread::Init";
inline constexpr char kCentreInitSubAndPub[] = "CMdbSyncThread::InitSubAndPub";
inline constexpr char kCentreRun[] = "CMdbSyncThread::Run";
inline constexpr char kCentreOnRecvSyncMsg[] = "CMdbSyncThread::OnRecvSyncMsg";
// Carries parentheses although no step follows, unlike the other worker texts; a comparison of the
// whole text must include them.
inline constexpr char kCentreProcessSyncMsg[] = "CMdbSyncThread::ProcessSyncMsg()";

// The reliable-transmit receiver.
inline constexpr char kTransmitRun[] = "CRTransThread::Run";

// The management functions.
inline constexpr char kMgrUpDateTable[] = "CMDBMgr::mf_UpDateTable";
inline constexpr char kMgrSyncTable[] = "CMDBMgr::mf_SyncTable";
// The capital D belongs to the text: a case-sensitive search for "Update" misses this entry but
// finds CMDBImpl::Update.
inline constexpr char kMgrUpDateMDB[] = "CMDBMgr::mf_UpDateMDB";
inline constexpr char kMgrSyncMDB[] = "CMDBMgr::mf_SyncMDB";
inline constexpr char kMgrQueryTable[] = "CMDBMgr::mf_QueryTable";

}  // namespace qvloc

#endif  // QVMDB_COMMON_REPORT_LOCATIONS_H_
