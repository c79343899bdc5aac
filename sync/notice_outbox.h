// The outbox of notices this node could not send yet: no server, a refused
// publish, no packer. They wait here, in the order they were made, and go
// out as soon as a send succeeds again; a new notice never overtakes one
// that waits. The outbox is bounded: once full, the backlog is dropped and
// replaced by markers (a notice for every row of every table) that make
// the peers read everything again once the link is back, so a loss is
// repaired, never silent.
//
// Every send runs under the outbox's lock, so the sequence numbers stamped
// by the send function follow the order of sending. Any thread.
#ifndef QVMDB_SYNC_NOTICE_OUTBOX_H_
#define QVMDB_SYNC_NOTICE_OUTBOX_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/annotated_mutex.h"
#include "host/qv_base.h"
#include "host/thread_annotations.h"

namespace qvsync {

struct OutboxNotice {
  std::string destination;  // reliable transmit: the node key; "" on the centre
  std::string neighbour;    // reliable transmit, direct entries: the neighbour
  std::string tableName;
  std::string where;
  bool hasWhere = true;     // false: announced without a condition
  bool wholeTable = false;  // every row, whatever `where` says
  std::chrono::steady_clock::time_point since{};
};

// The notices a node has not sent.
constexpr std::size_t kOutboxCapacity = 10000;

class NoticeOutbox {
 public:
  // Sends one notice now: true when it went out; false with the reason in
  // *reason, which is never NULL.
  using Sender = std::function<bool(const OutboxNotice& notice, std::string* reason)>;
  // The markers that replace a dropped backlog.
  using Markers = std::function<std::vector<OutboxNotice>()>;

  enum class Posted { kSent, kHeld, kOverflowed };

  explicit NoticeOutbox(std::size_t capacity = kOutboxCapacity) : capacity_(capacity) {}

  // Sends what waits, then `notice`; what cannot go out stays, in order.
  // kSent: `notice` went out; kHeld: it waits (*reason, may be NULL, says
  // why the first send failed); kOverflowed: the outbox was full, the
  // backlog and `notice` were dropped and the markers wait instead.
  Posted post(OutboxNotice notice, const Sender& send, const Markers& markers, std::string* reason);
  // Sends what waits, in order, until a send fails; the number sent.
  std::size_t flush(const Sender& send);

  std::size_t size() const { return size_.load(); }
  // Milliseconds the oldest waiting notice has waited; 0 when none waits.
  long long oldestAgeMs();
  int32 overflows() const { return overflows_.load(); }

 private:
  std::size_t flushLocked(const Sender& send, std::string* reason) REQUIRES(mutex_);

  const std::size_t capacity_;
  qv::Mutex mutex_;  // held across each send: the order of the wire
  std::deque<OutboxNotice> waiting_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> size_{0};
  std::atomic<int32> overflows_{0};
};

}  // namespace qvsync

#endif  // QVMDB_SYNC_NOTICE_OUTBOX_H_
