// SyncHost: what the synchronisation workers need of the cache that owns
// them, declared here so that sync/ depends on no folder above it. The
// cache's main object implements it; a worker borrows it for its own life.
//
// Threads: every operation may be called from any worker thread, and from the
// thread that makes or stops a worker.
#ifndef QVMDB_SYNC_SYNC_HOST_H_
#define QVMDB_SYNC_SYNC_HOST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/mdb_config.h"
#include "config/mdb_records.h"
#include "host/esb.h"
#include "host/log_service.h"
#include "host/packer.h"
#include "host/qv_base.h"
#include "host/rtransmit.h"
#include "sync/notice_outbox.h"
#include "sync/notice_sequence.h"
#include "sync/sync_notice.h"

// The services and names a worker uses, as wired at the time of the call;
// any pointer may be NULL when the host did not hand that service over.
struct SyncServices {
  ILogService* log = nullptr;
  IPackService* packer = nullptr;
  IESBMessageFactory* esb = nullptr;
  IRTransmit* rtransmit = nullptr;
  const CMdbConfig* config = nullptr;  // NULL before start-up read it
  const char* appKey = "";             // AppName#AppID
  const char* svrKey = "";             // SvrName#SvrID
  const char* runId = "";              // this run's identity in numbered notices
};

// The notice figures of the message-centre worker's status row.
struct NoticeFigures {
  int32 lost = 0;
  int32 gaps = 0;
  int32 duplicates = 0;
  int32 unreadable = 0;
  int32 repairs = 0;
  int32 newIdentities = 0;
  int32 waiting = 0;
  long long oldestWaitMs = 0;
  int32 overflows = 0;
};

class SyncHost {
 public:
  virtual SyncServices syncServices() const = 0;
  virtual NoticeFigures noticeFigures() = 0;

  // Reports through the log service when it is wired.
  virtual void report(const char* where, int32 number, const char* v1 = nullptr,
                      const char* v2 = nullptr, const char* v3 = nullptr,
                      const char* v4 = nullptr) const = 0;

  // Whether a notice read (or not: `fault`) is to be applied; a gap, a new
  // run of a sender heard before, a first notice from the middle of a run
  // (unless `coveredByLoad`: it reached this node before the tables' load
  // began) or an unreadable notice asks for a repair, logged at `location`;
  // a duplicate is skipped.
  virtual bool acceptNotice(const char* location, qvsync::NoticeFault fault,
                            const qvsync::Notice& notice, bool coveredByLoad = false) = 0;
  // Runs the repair when one was asked for. True when one ran.
  virtual bool repairIfAsked(const char* location) = 0;
  // The refresh a received notice asks for; never announced again. 0 when
  // the local rows are up to date.
  virtual int32 applyNotice(TableInfo* lpTable, const char* where, bool wholeTable) = 0;
  // Reloads every table locally (see the main object's reload of all tables);
  // `only` (may be empty: every table) is asked of each table in turn.
  virtual int32 reloadAllTables(bool announce, bool dropPartialRows, std::string* failedNames,
                                const std::function<bool(TableInfo*)>& only = {}) = 0;
  // The senders heard from, with their last numbers.
  virtual std::vector<qvsync::SequenceTracker::Peer> peers() = 0;

  // The sending side: the outbox, and the numbers per destination ("" on the
  // centre), taken only once a notice went out. nextSeq and takeSeq only
  // inside a send of the outbox.
  virtual bool postNotice(qvsync::OutboxNotice notice,
                          const qvsync::NoticeOutbox::Sender& send) = 0;
  virtual std::size_t flushOutbox(const qvsync::NoticeOutbox::Sender& send) = 0;
  virtual void flushTransmitOutbox() = 0;
  virtual std::uint64_t nextSeq(const std::string& destination) = 0;
  virtual void takeSeq(const std::string& destination, std::uint64_t seq) = 0;

 protected:
  ~SyncHost() = default;
};

#endif  // QVMDB_SYNC_SYNC_HOST_H_
