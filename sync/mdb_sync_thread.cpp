// The message-centre worker: set-up with retries, the queue of deliveries,
// the refreshes they ask for, publishing, the status row and the repair of
// missed notices.
#include "sync/mdb_sync_thread.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/bounded_text.h"
#include "common/condition_check.h"
#include "common/fallible_new.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "sync/sync_notice.h"

namespace {

constexpr const char* kTopic = "qvmdb_sync";
constexpr int32 kWaitMs = 3000;
constexpr int32 kPublishQueue = 100;
constexpr int32 kPublishWaitMs = 1000;
constexpr long kTickMs = 100;
constexpr int32 kPopWaitMs = 100;
constexpr int32 kMaxInterval = 60;
constexpr int32 kIntervalStep = 10;
constexpr std::size_t kMaxLogText = 1023;

// The client's last error text, with the hint that the centre may not run in
// place of its "unknown error".
std::string centreErrorText(IMcClientApi* api) {
  const char* text = api->GetLastErrorText();
  if (text == nullptr || std::strcmp(text, "未知错误") == 0) {
    return "主题未获取成功，可能是消息中心没开";
  }
  return text;
}

}  // namespace

int32 CMdbSyncCallBack::QueryInterface(const char*, void**) { return 0; }

// Only queues the delivery: the refresh it asks for is done later by whoever takes it from the
// queue, normally Run, so the client's callback does not wait for a table to be read.
int32 CMdbSyncCallBack::OnReceived(const char*, int32, int32, const void* bytes, int32 length) {
  m_lpThread->OnRecvSyncMsg(bytes, length);
  return 0;
}

int32 CMdbSyncCallBack::OnNotice(const char*, int32, int32 code) {
  m_lpThread->noteNotice(code);
  return 0;
}

CMdbSyncThread::CMdbSyncThread(SyncHost* owner, IMcClientApi* mcApi)
    : m_lpCallBack(nullptr),
      m_lpMsgQueue(nullptr),
      m_lpHost(owner),
      m_lpSubscriber(nullptr),
      m_lpSubParam(nullptr),
      m_lpMcApi(mcApi),
      m_lpPublisher(nullptr),
      m_iStatus(0),
      m_iSubIndex(-1),
      m_iSendSyncMsg(0),
      m_iSendSyncMsgSucc(0),
      m_iProcSyncMsgSucc(0),
      m_szTopicName{},
      m_szSubName{},
      m_bRepairOnReconnect(true),
      m_bConnectionLost(false),
      m_bRepairPending(false),
      m_iRepairCount(0),
      m_bSetUpFailed(false) {}

CMdbSyncThread::~CMdbSyncThread() {
  // Run uses every member below: the thread ends first.
  Stop(-1);
  if (m_lpSubscriber != nullptr) {
    // The subscription is cancelled before the queue and the callback object go, because a
    // delivery arriving in between would use both.
    if (m_iSubIndex != -1) m_lpSubscriber->CancelSubscribe(m_iSubIndex);
    m_lpSubscriber->Release();
    m_lpSubscriber = nullptr;
  }
  if (m_lpSubParam != nullptr) m_lpSubParam->Release();
  m_lpSubParam = nullptr;
  // Exchanged rather than read, so that the pointer is already NULL for other threads when the
  // publisher is released.
  IPublisher* publisher = m_lpPublisher.exchange(nullptr);
  if (publisher != nullptr) publisher->Release();
  // The queue was made by this factory and has to be given back to it, not deleted.
  IESBMessageFactory* factory = m_lpHost != nullptr ? m_lpHost->syncServices().esb : nullptr;
  if (m_lpMsgQueue != nullptr && factory != nullptr) {
    factory->DeleteMessageQueue(m_lpMsgQueue);
  }
  m_lpMsgQueue = nullptr;
  delete m_lpCallBack;
  m_lpCallBack = nullptr;
}

int32 CMdbSyncThread::Init() {
  if (m_lpHost == nullptr || m_lpMcApi == nullptr) return -1;
  const SyncServices services = m_lpHost->syncServices();
  // This name is both the subscriber's name and the sender name that publishNow puts in each
  // notice. ProcessSyncMsg compares against it to recognise this process's own notices.
  joinBounded(m_szSubName, sizeof(m_szSubName), services.appKey, "_", services.svrKey);
  copyBounded(m_szTopicName, sizeof(m_szTopicName), kTopic);

  m_bRepairOnReconnect =
      services.config != nullptr ? services.config->m_options.bRepairOnReconnect : true;

  // Init may be called again after a failure: what the first call created is kept and only the
  // missing object is made.
  if (m_lpCallBack == nullptr) m_lpCallBack = qvalloc::make<CMdbSyncCallBack>(this);
  if (m_lpMsgQueue == nullptr && services.esb != nullptr) {
    m_lpMsgQueue = services.esb->NewMessageQueue();
  }
  if (m_lpCallBack != nullptr && m_lpMsgQueue != nullptr) {
    // Status 1 is what setUpBeforeLoad waits for; after -1 Run returns at once.
    m_iStatus = 1;
    return 0;
  }
  m_iStatus = -1;
  m_lpHost->report(qvloc::kCentreInit, kReportManageFailure, "no mem.", "", "");
  return -1;
}

// Can be called again and again: each step is skipped once its object exists, so a retry does only
// what is still missing. The subscription comes last because it needs both the subscriber and the
// parameter object. A failure is reported and left to the next call.
void CMdbSyncThread::InitSubAndPub() {
  const char* location = qvloc::kCentreInitSubAndPub;
  if (m_lpSubscriber == nullptr) {
    m_lpSubscriber = m_lpMcApi->NewSubscribe(m_lpCallBack, m_szSubName, kWaitMs, false);
    if (m_lpSubscriber == nullptr) {
      m_lpHost->report(location, kReportManageFailure, "Failed to NewSubscribe.",
                       centreErrorText(m_lpMcApi).c_str());
    }
  }
  if (m_lpPublisher.load() == nullptr) {
    IPublisher* publisher = m_lpMcApi->NewPublish(kPublishQueue, 0);
    if (publisher == nullptr) {
      m_lpHost->report(location, kReportManageFailure, "Failed to NewPublish.",
                       centreErrorText(m_lpMcApi).c_str());
    } else {
      // Published once, complete: writers read it from now on.
      m_lpPublisher.store(publisher);
    }
  }
  if (m_lpSubParam == nullptr) {
    m_lpSubParam = m_lpMcApi->NewSubscribeParam();
    if (m_lpSubParam != nullptr) {
      m_lpSubParam->SetTopicName(m_szTopicName);
      m_lpSubParam->SetParamFlag(0);
    } else {
      const char* text = m_lpMcApi->GetLastErrorText();
      m_lpHost->report(location, kReportManageFailure, "Failed to NewSubscribeParam.",
                       text != nullptr ? text : "");
    }
  }
  if (m_iSubIndex == -1 && m_lpSubscriber != nullptr && m_lpSubParam != nullptr) {
    // A positive result is the subscription's index, which the destructor needs to cancel it.
    // Anything else is an error code, and m_iSubIndex stays -1 so that the next call tries again.
    int32 result = m_lpSubscriber->SubscribeTopicPlugin(m_lpSubParam, kWaitMs, 0);
    if (result > 0) {
      m_iSubIndex = result;
      m_iStatus = 3;
    } else {
      m_iStatus = -3;
      char text[kMaxLogText + 1];
      std::snprintf(text, sizeof(text), "%s %s %s:%d", m_szTopicName, m_szSubName,
                    "Failed to SubscribeTopicPlugin", result);
      const char* detail = m_lpMcApi->GetErrorText(result);
      m_lpHost->report(location, kReportManageFailure, text, detail != nullptr ? detail : "");
    }
  }
}

bool CMdbSyncThread::setUpOnce() {
  InitSubAndPub();
  // A subscription cannot exist without its subscriber and parameter object, so these two tests
  // cover all four steps.
  const bool ready = m_lpPublisher.load() != nullptr && m_iSubIndex != -1;
  // Tables loaded while the centre could not be reached may have missed
  // the notices of that time.
  if (!ready) m_bSetUpFailed = true;
  return ready;
}

// Makes one attempt, and only straight after Init. Subscribing before the tables are loaded lets
// notices sent during the load collect in the queue until Run takes them. If the attempt fails,
// Run goes on trying.
void CMdbSyncThread::setUpBeforeLoad() {
  if (m_iStatus == 1) setUpOnce();
}

// Works in two stages: first it repeats the set-up until publisher and subscription exist, then it
// loops over repairs, the outbox and the queue. A stop request ends either stage and leaves status
// 5.
int CMdbSyncThread::Run() {
  // Init failed or never ran. A worker that ran and was stopped may run
  // again: its set-up is kept, so it goes straight back to work.
  if (m_iStatus == 0 || m_iStatus == -1) return 0;
  m_iStatus = 2;

  int32 interval = 1;
  int32 tick = 0;
  bool ready = false;
  while (!IsTerminated()) {
    // Tick 0 passes this test for every interval, so the first attempt is made without a wait.
    if (tick % interval == 0) {
      if (setUpOnce()) {
        ready = true;
        break;
      }
      tick = 0;
      // The interval runs 1, 11, 21, 31, 41, 51, 61 and then falls back to 11, since 61 % 60 + 10
      // is 11. With ticks of 100 ms the attempts are thus about 1.1 to 6.1 seconds apart, plus the
      // time each one takes.
      interval = (interval % kMaxInterval) + kIntervalStep;
    }
    if (m_pause) {
      m_pause(kTickMs);
    } else {
      // A stop request wakes the pause at once.
      WaitSignal(kTickMs);
    }
    ++tick;
  }

  if (ready) {
    m_iStatus = 4;
    // Turns a set-up that failed at some time into a repair, which the first pass below makes
    // before it takes any message.
    if (m_bSetUpFailed.exchange(false)) m_bRepairPending = true;
    while (!IsTerminated()) {
      // The flag is cleared before the reload, so a loss noted while the tables are being read
      // causes another repair. It is cleared as well when repairs are switched off by the option.
      if (m_bRepairPending.exchange(false) && m_bRepairOnReconnect) repairMissedNotices();
      m_lpHost->repairIfAsked(qvloc::kCentreRun);
      flushOutbox();
      // The short wait bounds how long an idle worker leaves a new repair request, the outbox or a
      // stop request unattended.
      IESBMessage* message = m_lpMsgQueue->Pop(kPopWaitMs, 0, 0);
      if (message == nullptr) {
        // Counted only when the queue was empty, after repairs and outbox had their turn.
        // IdlePasses::waitTwoPast depends on this to know that earlier messages were handled.
        m_idlePasses.pass();
        continue;
      }
      processTaken(message);
    }
  }
  m_iStatus = 5;
  return 0;
}

// Numbers the messages in the order they are taken. If three were queued before the load, numbers
// 1 to 3 are passed on as covered by it and number 4 is not. The message is released here whatever
// ProcessSyncMsg made of it.
void CMdbSyncThread::processTaken(IESBMessage* message) {
  // A message queued some other way than by a delivery is counted as one
  // that came after the load: that only costs a repair.
  ProcessSyncMsg(message, ++m_iTaken <= m_iQueuedBeforeLoad.load());
  message->Release();
}

// Hands the message to the caller, who must release it; ProcessSyncMsg is not run on it. NULL when
// nothing came within `waitMs` or there is no queue.
IESBMessage* CMdbSyncThread::takeQueued(int32 waitMs) {
  IESBMessage* message = m_lpMsgQueue != nullptr ? m_lpMsgQueue->Pop(waitMs, 0, 0) : nullptr;
  // Still counted as taken, so that the ones after it keep their place
  // before or after the load.
  if (message != nullptr) ++m_iTaken;
  return message;
}

// Empties the queue on the calling thread without waiting. Unlike a pass of Run it neither repairs
// nor flushes the outbox.
int32 CMdbSyncThread::processQueued() {
  int32 handled = 0;
  while (IESBMessage* message = m_lpMsgQueue != nullptr ? m_lpMsgQueue->Pop(0, 0, 0) : nullptr) {
    processTaken(message);
    ++handled;
  }
  return handled;
}

int32 CMdbSyncThread::queued() const {
  return m_lpMsgQueue != nullptr ? m_lpMsgQueue->GetCountInQueue() : 0;
}

// Wraps the delivered bytes in a message and queues it for the worker. Each failure releases what
// was made and asks for a repair, since the lost delivery can no longer say which table it
// concerned.
void CMdbSyncThread::OnRecvSyncMsg(const void* data, int32 length) {
  const char* location = qvloc::kCentreOnRecvSyncMsg;
  IESBMessageFactory* factory = m_lpHost->syncServices().esb;
  IESBMessage* message = factory != nullptr ? factory->NewMessage() : nullptr;
  if (message == nullptr) {
    m_lpHost->report(location, kReportManageFailure, "Failed to get IESBMessage.", "", "");
    // The delivery may have been a notice: the local copies may be stale.
    m_bRepairPending = true;
    return;
  }
  if (message->SetBuffer(data, length) != 0) {
    m_lpHost->report(location, kReportManageFailure, "Failed to SetBuffer.", "", "");
    message->Release();
    m_bRepairPending = true;
    return;
  }
  // Once pushed, the message is no longer this method's to release: processTaken does that after
  // handling it.
  if (m_lpMsgQueue->Push(message, 0, 0) != 0) {
    m_lpHost->report(location, kReportManageFailure, "Failed to Push IESBMessage.", "", "");
    message->Release();
    m_bRepairPending = true;
    return;
  }
  // Counts only what reached the queue. A failed delivery is never taken, so counting it would
  // move m_iQueued ahead of m_iTaken for good.
  ++m_iQueued;
}

// The checks run in a fixed order: readable, not our own, accepted by the host's numbering, table
// known, condition allowed. Only then is the table refreshed.
void CMdbSyncThread::ProcessSyncMsg(IESBMessage* message, bool coveredByLoad) {
  const char* location = qvloc::kCentreProcessSyncMsg;
  const SyncServices services = m_lpHost->syncServices();
  qvsync::Notice notice;
  qvsync::NoticeFault fault = qvsync::readNotice(services.packer, message, true, &notice);
  if (fault != qvsync::NoticeFault::kNone) {
    m_lpHost->report(location, kReportNotice, qvsync::faultText(fault));
    // The host is told of an unreadable notice too, together with the fault, as it keeps the
    // notice figures.
    m_lpHost->acceptNotice(location, fault, notice);
    return;
  }
  // The topic also brings back what this process published. Such a notice is dropped before
  // acceptNotice, because publishNow has already recorded its number with takeSeq.
  if (std::strncmp(notice.puber.c_str(), m_szSubName, sizeof(m_szSubName)) == 0) return;
  TableInfo* table = services.config != nullptr
                         ? services.config->findTableInfo(notice.tableName.c_str())
                         : nullptr;
  // Counted before acceptNotice decides, so noticesReceived includes notices that are then turned
  // down, while noticesApplied below counts successful refreshes only.
  if (table != nullptr) ++table->activity.noticesReceived;
  // Numbered before the table is looked at: a notice of a table not cached
  // here still counts in its sender's sequence.
  if (!m_lpHost->acceptNotice(location, fault, notice, coveredByLoad)) return;
  if (table == nullptr) {
    m_lpHost->report(location, kReportNotice, qvsync::unknownTableText(notice.tableName).c_str());
    return;
  }
  if (refuseCondition(services.log, location, kReportNotice, table->szTableName,
                      notice.where.c_str()))
    return;
  // A received notice is never announced again.
  if (m_lpHost->applyNotice(table, notice.where.c_str(), notice.wholeTable) == 0) {
    ++m_iProcSyncMsgSucc;
    ++table->activity.noticesApplied;
  }
}

bool CMdbSyncThread::publishNow(const qvsync::OutboxNotice& notice, std::string* reason,
                                int32* code) {
  IPublisher* publisher = m_lpPublisher.load();
  if (publisher == nullptr) {
    *code = 2;
    *reason = "发布接口还未初始化成功";
    return false;
  }
  // takeSeq is called only after PublishPacked has returned 0, so a notice that could not be sent
  // does not use up its number.
  const std::uint64_t seq = m_lpHost->nextSeq("");
  qvsync::NoticeStamp stamp;
  const SyncServices services = m_lpHost->syncServices();
  stamp.run = services.runId;
  stamp.seq = seq;
  IPacker* packer = qvsync::packNotice(services.packer, m_szSubName, notice.tableName.c_str(),
                                       notice.where.c_str(), reason, &stamp, notice.wholeTable);
  IPackedView* view = packer != nullptr ? packer->PackedView() : nullptr;
  // Stays 1 when the notice could not be packed, so that the caller sees a failure although
  // nothing was handed to the publisher.
  int32 result = 1;
  if (view != nullptr) {
    result = publisher->PublishPacked(m_szTopicName, view, kPublishWaitMs, false);
    if (result != 0) {
      const char* codeText = m_lpMcApi->GetErrorText(result);
      *reason = codeText != nullptr ? codeText : "";
    }
  }
  // Released only after the publish, which reads the view that came from this packer.
  if (packer != nullptr) packer->Release();
  *code = result;
  if (result != 0) return false;
  m_lpHost->takeSeq("", seq);
  ++m_iSendSyncMsgSucc;
  return true;
}

int32 CMdbSyncThread::SendSyncMsg(const char* tableName, const char* where) {
  ++m_iSendSyncMsg;
  qvsync::OutboxNotice notice;
  notice.tableName = tableName != nullptr ? tableName : "";
  // Keeps a NULL condition apart from an empty one, as `where` is an empty text for both.
  notice.hasWhere = where != nullptr;
  notice.where = where != nullptr ? where : "";
  int32 code = 0;
  // The code of the last send tried: this notice's, or that of the notice
  // it waits behind.
  bool sent = m_lpHost->postNotice(
      std::move(notice), [this, &code](const qvsync::OutboxNotice& next, std::string* reason) {
        return publishNow(next, reason, &code);
      });
  // If an older notice in front fails with code 5, 5 is returned for this one too. When it was not
  // sent and no code was set, the result is 2, the same as for a missing publisher.
  return sent ? 0 : (code != 0 ? code : 2);
}

void CMdbSyncThread::flushOutbox() {
  // Only there because publishNow needs a place for it; the host learns the outcome from the
  // return value and the reason.
  int32 code = 0;
  m_lpHost->flushOutbox([this, &code](const qvsync::OutboxNotice& next, std::string* reason) {
    return publishNow(next, reason, &code);
  });
}

// Init sets 1 or -1, InitSubAndPub 3 or -3, and Run 2, 4 and 5. A new status needs its text here,
// or it is shown as unknown.
const char* CMdbSyncThread::statusText(int32 status) {
  switch (status) {
    case 0: return "未初始化";
    case 1: return "初始化成功";
    case -1: return "初始化失败";
    case 2: return "线程启动";
    case 3: return "订阅成功";
    case -3: return "订阅失败";
    case 4: return "正常工作";
    case 5: return "线程退出";
    default: return "未知状态";
  }
}

void CMdbSyncThread::ReportStatus(IPacker* response) {
  // The values below are put by position, so they must follow the order of these names exactly; a
  // new field needs its name and its value at the same place.
  static const char* const kFields[] = {
      "status",           "msg_in_queue",       "max_msg_in_queue",
      "deal_msgs",        "topic_name",         "sub_name",
      "send_sync_msg",    "send_sync_msg_succ", "proc_sync_msg_succ",
      "lost_sync_msg",    "seq_gaps",           "seq_duplicates",
      "unreadable_msg",   "notice_repairs",     "outbox_msgs",
      "outbox_oldest_ms", "outbox_overflows"};
  if (response == nullptr) return;
  for (const char* field : kFields) response->AddColumn(field, 'S', 255, 4);
  response->PutString(statusText(m_iStatus));
  // Without a queue the three queue figures are put as 0, so that the later values stay under
  // their own columns.
  IMessageQueue* queue = m_lpMsgQueue;
  response->PutInteger(queue != nullptr ? queue->GetCountInQueue() : 0);
  response->PutInteger(queue != nullptr ? queue->GetMaxInQueue() : 0);
  response->PutInteger(queue != nullptr ? queue->GetDealtCount() : 0);
  response->PutString(m_szTopicName);
  response->PutString(m_szSubName);
  response->PutInteger(m_iSendSyncMsg);
  response->PutInteger(m_iSendSyncMsgSucc);
  response->PutInteger(m_iProcSyncMsgSucc);
  const NoticeFigures figures = m_lpHost != nullptr ? m_lpHost->noticeFigures() : NoticeFigures{};
  response->PutInteger(figures.lost);
  response->PutInteger(figures.gaps);
  response->PutInteger(figures.duplicates);
  response->PutInteger(figures.unreadable);
  response->PutInteger(figures.repairs);
  response->PutInteger(figures.waiting);
  // Clamped because the field is 32-bit: a wait longer than about 24.8 days is shown as 2147483647
  // ms instead of wrapping to a negative number.
  response->PutInteger(static_cast<int32>(std::min<long long>(figures.oldestWaitMs, INT32_MAX)));
  response->PutInteger(figures.overflows);
}

// Only sets flags and never reloads here; Run acts on them in its next pass.
void CMdbSyncThread::noteNotice(int32 code) {
  switch (code) {
    case kMcNoticeDisconnected: m_bConnectionLost = true; break;
    case kMcNoticeReconnected:
      // A reconnect asks for a repair only if a disconnect was noted before it, so the notice of a
      // first connection reloads nothing. The exchange makes several disconnects before one
      // reconnect cost a single repair.
      if (m_bConnectionLost.exchange(false)) m_bRepairPending = true;
      break;
    case kMcNoticeMessagesLost: m_bRepairPending = true; break;
    default: break;
  }
}

// Reloads every cached table, because nothing tells which notices were missed. Run calls it
// between two messages, so queued notices wait until the reload is over.
void CMdbSyncThread::repairMissedNotices() {
  const char* location = qvloc::kCentreRun;
  m_lpHost->report(location, kReportManageFailure,
                   "与消息中心的连接中断过，可能漏收同步通知，本地重新加载全部缓存表", "all tables",
                   "");
  std::string failed;
  // The callback counts the repair in each table it is called for; `failed` collects the text for
  // the report below.
  int32 result = m_lpHost->reloadAllTables(false, true, &failed, [](TableInfo* table) {
    ++table->activity.gapRepairs;
    return true;
  });
  // Counts attempts, including those that end with a failure report.
  ++m_iRepairCount;
  if (result == 0) {
    m_lpHost->report(location, kReportReloadDone, "all tables");
  } else {
    m_lpHost->report(location, kReportManageFailure, "内存数据库缓存表更新失败", failed.c_str(),
                     "");
  }
}
