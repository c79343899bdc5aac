// The numbering of this node's notices, the outbox that holds what cannot
// be sent yet, and the receivers' check of the numbers they are sent.
#include <string>
#include <utility>

#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "plugin/bqs_mdb_impl.h"

namespace {

constexpr int32 kSendPriority = 120;
const char* const kTransmitLocation = qvloc::kImplSyncCacheSendSync;
const char* const kNoCopyText = "同步通知复制失败";

// Whether the reason is one of packing (reported where the notice is made)
// or one of sending.
bool packingFailure(const std::string& reason) {
  // The match is by text, so a reason counts as a packing failure only while its setter uses these
  // same constants. transmitNow sets kNoCopyText and is recognised here; its queue and ESB texts
  // fall through as sending failures.
  return reason == qvsync::kNoPackerText || reason == qvsync::kPackRefusedText ||
         reason == kNoCopyText;
}

}  // namespace

// Looks the number up without using it up: a destination not yet in the map gets 1, one whose last
// number was 7 gets 8, and asking again still gives 8 until takeSeq records it.
std::uint64_t CMDBImpl::nextSeq(const std::string& destination) {
  auto found = m_lastSeq.find(destination);
  return (found != m_lastSeq.end() ? found->second : 0) + 1;
}

void CMDBImpl::takeSeq(const std::string& destination, std::uint64_t seq) {
  m_lastSeq[destination] = seq;
}

// Returns true only when the notice went out at once. A held or overflowed notice returns false,
// after noticeLost has been given the reason.
bool CMDBImpl::postNotice(qvsync::OutboxNotice notice, const qvsync::NoticeOutbox::Sender& send) {
  // The markers of an overflow: every row of every table, to every
  // destination that would hear of the table.
  auto markers = [this, centre = notice.destination.empty()]() {
    std::vector<qvsync::OutboxNotice> all;
    for (TableInfo* table = m_lpConfig != nullptr ? m_lpConfig->m_lpTables : nullptr;
         table != nullptr; table = table->lpNext) {
      qvsync::OutboxNotice marker;
      marker.tableName = table->szTableName;
      marker.wholeTable = true;
      // With an empty destination one marker per table is enough. Otherwise each table needs one
      // per destination: three tables with two destinations each give six markers, against three
      // for the centre.
      if (centre) {
        all.push_back(marker);
        continue;
      }
      // A table's own ranges replace the configuration's common ones; the two are not merged.
      SyncRange* ranges = table->lpSyncs != nullptr ? table->lpSyncs : m_lpConfig->m_lpSyncs;
      for (qvsync::OutboxNotice& destination : destinationsOf(ranges)) {
        destination.tableName = marker.tableName;
        destination.wholeTable = true;
        all.push_back(std::move(destination));
      }
    }
    return all;
  };
  // These copies are taken before the notice is moved into the outbox, because the failure report
  // below still needs its texts.
  const std::string tableName = notice.tableName;
  const std::string where = notice.hasWhere ? notice.where : std::string();
  const bool hasWhere = notice.hasWhere;
  const std::string destination = notice.destination;
  std::string reason;
  switch (m_outbox.post(std::move(notice), send, markers, &reason)) {
    case qvsync::NoticeOutbox::Posted::kSent: return true;
    case qvsync::NoticeOutbox::Posted::kHeld: break;
    case qvsync::NoticeOutbox::Posted::kOverflowed:
      report(qvloc::kImplPostNotice, kReportTransmitRefused,
             "同步通知积压超过上限，丢弃积压，连接恢复后通知各节点重新加载全部缓存表",
             std::to_string(qvsync::kOutboxCapacity).c_str());
      break;
  }
  // The centre is tested first, so it keeps its own location and number whatever the reason. For
  // other notices a packing failure is reported without a destination, and a sending failure names
  // it.
  const bool centre = destination.empty();
  const char* location = centre                   ? qvloc::kCentreSendSyncMsg
                         : packingFailure(reason) ? qvloc::kImplAnnounceChange
                                                  : kTransmitLocation;
  noticeLost(location, centre ? kReportManageFailure : kReportTransmitRefused, reason.c_str(),
             tableName.c_str(), hasWhere ? where.c_str() : nullptr,
             centre || packingFailure(reason) ? nullptr : destination.c_str());
  return false;
}

// The number is given here, at the moment of sending, and not when the notice is posted. A notice
// that waited in the outbox is therefore numbered in the order in which it finally leaves.
bool CMDBImpl::transmitNow(const qvsync::OutboxNotice& notice, std::string* reason) {
  if (m_lpRTransmit == nullptr || m_lpEsbMsgFactory == nullptr) {
    *reason = "加入可靠传送队列失败";
    return false;
  }
  const std::uint64_t seq = nextSeq(notice.destination);
  qvsync::NoticeStamp stamp;
  stamp.origin = m_sSenderName.c_str();
  stamp.run = m_sRunId.c_str();
  stamp.seq = seq;
  IPacker* packer = qvsync::packNotice(m_lpPackSvr, nullptr, notice.tableName.c_str(),
                                       notice.where.c_str(), reason, &stamp, notice.wholeTable);
  // packNotice was handed the reason to fill, and nothing has been acquired yet, so there is
  // nothing to give back.
  if (packer == nullptr) return false;
  void* data = packer->PackedBuffer();
  bool sent = false;
  IESBMessage* message = data != nullptr ? m_lpEsbMsgFactory->NewMessage() : nullptr;
  if (data == nullptr) {
    *reason = kNoCopyText;
  } else if (message == nullptr) {
    *reason = "获取ESB消息失败";
  } else {
    IESBItem* destination = message->GetItem(qvsync::kItemDestination);
    IESBItem* body = message->GetItem(qvsync::kItemBody);
    const bool direct = !notice.neighbour.empty();
    // The chain stops at the first field that fails. The neighbour is set only when the notice has
    // one; without it that step counts as done.
    bool filled = destination != nullptr && body != nullptr &&
                  destination->SetString(notice.destination.c_str(), qvsync::kIndexKey) == 0 &&
                  (!direct || destination->SetString(notice.neighbour.c_str(),
                                                     qvsync::kIndexNeighbour) == 0) &&
                  destination->SetString(qvid::kMdb, qvsync::kIndexComponent) == 0 &&
                  body->SetRawData(data, packer->PackedLength()) == 0;
    if (!filled) {
      *reason = "填写ESB消息失败";
    } else if (m_lpRTransmit->AddToSendQueue(message, qvid::kMdb, kSendPriority) != 0) {
      *reason = "加入可靠传送队列失败";
    } else {
      sent = true;
      // Clearing the pointer keeps the Release below from touching a message the queue now owns.
      // On every failure path the pointer stays set and the message is released here.
      message = nullptr;  // the service's now
    }
  }
  if (message != nullptr) message->Release();
  // The packed buffer goes back through the packer that made it, so this must come before the
  // packer's own release.
  if (data != nullptr) packer->FreePacked(data);
  packer->Release();
  // Recorded only after the queue took the message. A refused send leaves the number free for the
  // next attempt, so receivers see no gap for a notice that never left.
  if (sent) takeSeq(notice.destination, seq);
  return sent;
}

void CMDBImpl::flushTransmitOutbox() {
  m_outbox.flush([this](const qvsync::OutboxNotice& notice, std::string* reason) {
    return transmitNow(notice, reason);
  });
}

// True tells the caller to apply the notice. False means it is a duplicate, or that a repair has
// been requested in its place.
bool CMDBImpl::acceptNotice(const char* location, qvsync::NoticeFault fault,
                            const qvsync::Notice& notice, bool coveredByLoad) {
  if (fault != qvsync::NoticeFault::kNone) {
    // Whatever it said is unknown: every table may be concerned.
    ++m_received.unreadable;
    askRepair(true);
    return false;
  }
  // A peer that does not number its notices is applied as it always was.
  if (!notice.sequenced) return true;
  std::string detail;
  switch (m_received.note(notice.origin, notice.run, notice.seq, coveredByLoad, &detail)) {
    case qvsync::SequenceVerdict::kApply: return true;
    // A repeat is dropped without asking for a repair.
    case qvsync::SequenceVerdict::kDuplicate: return false;
    case qvsync::SequenceVerdict::kGap:
      report(location, kReportNotice,
             "同步通知序号不连续，可能漏收同步通知，本地重新加载全部缓存表", notice.origin.c_str(),
             detail.c_str());
      break;
    case qvsync::SequenceVerdict::kRestart:
      report(location, kReportNotice,
             "同步通知发送方已重新启动，可能漏收其重启前的同步通知，本地重新加载全部缓存表",
             notice.origin.c_str(), detail.c_str());
      break;
  }
  // The notice that showed it is not applied: the repair covers it, its
  // own table among those it reads again.
  askRepair(false);
  TableInfo* named =
      m_lpConfig != nullptr ? m_lpConfig->findTableInfo(notice.tableName.c_str()) : nullptr;
  // Marked separately because askRepair(false) may have passed this table over when its ranges do
  // not name this node.
  if (named != nullptr) named->activity.repairPending = true;
  return false;
}

// Only leaves marks; the reloading happens when repairIfAsked is next called.
void CMDBImpl::askRepair(bool everyTable) {
  for (TableInfo* table = m_lpConfig != nullptr ? m_lpConfig->m_lpTables : nullptr;
       table != nullptr; table = table->lpNext) {
    // Over the reliable transmit a peer tells this node only of the tables
    // whose ranges name it: the others can have missed nothing of it.
    if (everyTable || m_iSyncMode == 1 || rangesNameThisNode(table)) {
      table->activity.repairPending = true;
    }
  }
  // Set after the table marks, since repairIfAsked takes this flag first. In the opposite order a
  // repair could use up the flag, find no table marked and leave the marks waiting for another
  // request.
  m_bNoticeRepairPending = true;
}

bool CMDBImpl::repairIfAsked(const char* location) {
  // Taking and clearing the flag is one atomic step. Several requests before this call merge into
  // one repair, and one that arrives during the reload sets the flag again for the next call.
  if (!m_bNoticeRepairPending.exchange(false)) return false;
  std::string failed;
  int32 result = reloadAllTables(false, true, &failed, [](TableInfo* table) {
    // The test also clears the mark, so it must be asked once per table in a repair; a second call
    // would answer false.
    if (!table->activity.repairPending.exchange(false)) return false;
    ++table->activity.gapRepairs;
    return true;
  });
  ++m_iNoticeRepairs;
  if (result == 0) {
    report(location, kReportReloadDone, "all tables");
  } else {
    report(location, kReportManageFailure, "内存数据库缓存表更新失败", failed.c_str(), "");
  }
  // True says that a repair ran, even when some tables failed to reload.
  return true;
}

// The pointers are copied as they stand at the call. The configuration is made late in init, so a
// bundle taken before that carries a null one.
SyncServices CMDBImpl::syncServices() const {
  SyncServices services;
  services.log = m_lpLog;
  services.packer = m_lpPackSvr;
  services.esb = m_lpEsbMsgFactory;
  services.rtransmit = m_lpRTransmit;
  services.config = m_lpConfig;
  services.appKey = m_szAppKey;
  services.svrKey = m_szSvrKey;
  services.runId = m_sRunId.c_str();
  return services;
}

// Each counter is read on its own, so figures taken while notices are moving need not belong to
// one instant.
NoticeFigures CMDBImpl::noticeFigures() {
  NoticeFigures figures;
  figures.lost = m_iLostNotices.load();
  figures.gaps = m_received.gaps.load();
  figures.duplicates = m_received.duplicates.load();
  figures.unreadable = m_received.unreadable.load();
  figures.newIdentities = m_received.newIdentities.load();
  figures.repairs = m_iNoticeRepairs.load();
  figures.waiting = static_cast<int32>(m_outbox.size());
  figures.oldestWaitMs = m_outbox.oldestAgeMs();
  figures.overflows = m_outbox.overflows();
  return figures;
}

// Works on the same outbox as flushTransmitOutbox, but with the caller's sender, and passes the
// outbox's result back.
std::size_t CMDBImpl::flushOutbox(const qvsync::NoticeOutbox::Sender& send) {
  return m_outbox.flush(send);
}
