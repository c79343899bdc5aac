// CRTransThread: drains the notices that the reliable transmit service
// delivered to this node and refreshes the rows each one names.
#include "sync/rtrans_thread.h"

#include <cstring>
#include <string>

#include "common/condition_check.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/component_ids.h"
#include "sync/sync_notice.h"

namespace {

constexpr long kIdlePauseMs = 200;

}  // namespace

// Stops the worker before the members are destroyed, because Run and handleNotice use m_lpMdbImpl
// and m_iIdlePasses until the loop ends.
CRTransThread::~CRTransThread() { Stop(-1); }

int CRTransThread::Run() {
  SyncHost* host = m_lpHost;
  // A transport that can wait for a message ends the idle pause as soon as
  // one arrives, so a peer's notice is handled in milliseconds, not after
  // up to a whole pause; without one the pause is a sleep.
  IRTransmitWait* wait = rtransmitWaitOf(host->syncServices().rtransmit);
  m_lpWait = wait;
  while (!IsTerminated()) {
    IRTransmit* transmit = host->syncServices().rtransmit;
    IESBMessage* message = transmit != nullptr ? transmit->Receive(qvid::kMdb) : nullptr;
    if (message == nullptr) {
      // Once drained: one repair for every gap met in the drain, and what
      // this node could not send before.
      host->repairIfAsked(qvloc::kTransmitRun);
      host->flushTransmitOutbox();
      m_idlePasses.pass();
      // A stop request wakes the pause at once, either way.
      if (wait != nullptr) {
        message = wait->ReceiveWait(qvid::kMdb, kIdlePauseMs);
      } else {
        WaitSignal(kIdlePauseMs);
      }
      if (message == nullptr) continue;
    }
    handleNotice(message);
    message->Release();
  }
  m_lpWait = nullptr;
  return 0;
}

void CRTransThread::Signal() {
  TULDA2::CThread::Signal();
  // Set only while Run runs, and the service outlives the thread's run.
  if (IRTransmitWait* wait = m_lpWait.load()) wait->Interrupt();
}

void CRTransThread::handleNotice(IESBMessage* message) {
  SyncHost* host = m_lpHost;
  const SyncServices services = host->syncServices();
  const char* location = qvloc::kTransmitRun;
  IESBItem* destination = message->GetItem(qvsync::kItemDestination);
  if (destination == nullptr) return;
  const char* key = destination->GetString(qvsync::kIndexKey);
  if (key == nullptr || std::strcmp(key, services.appKey) != 0) {
    host->report(location, kReportNotice, "通知对象有误");
    return;
  }
  qvsync::Notice notice;
  qvsync::NoticeFault fault = qvsync::readNotice(services.packer, message, false, &notice);
  if (fault != qvsync::NoticeFault::kNone) {
    host->report(location, kReportNotice, qvsync::faultText(fault));
    host->acceptNotice(location, fault, notice);
    return;
  }
  TableInfo* table = services.config != nullptr
                         ? services.config->findTableInfo(notice.tableName.c_str())
                         : nullptr;
  if (table != nullptr) ++table->activity.noticesReceived;
  // Numbered before the table is looked at: a notice of a table not cached
  // here still counts in its sender's sequence. What the transport held for
  // this node is taken only once it runs, after the load: no first notice
  // of a run is known to have come before the load.
  if (!host->acceptNotice(location, fault, notice)) return;
  if (table == nullptr) {
    host->report(location, kReportNotice, qvsync::unknownTableText(notice.tableName).c_str());
    return;
  }
  if (refuseCondition(services.log, location, kReportNotice, table->szTableName,
                      notice.where.c_str()))
    return;
  if (host->applyNotice(table, notice.where.c_str(), notice.wholeTable) == 0) {
    ++table->activity.noticesApplied;
  }
}
