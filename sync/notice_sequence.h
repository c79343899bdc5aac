// The numbering of notices: every node stamps the notices it sends with its
// name, the identity of its current run (new at each start) and a sequence
// within that run; a receiver keeps, per sender, the run and the last
// number it applied, and so tells a notice that went missing (a gap) from a
// resend or a replay (a number not above the last one).
//
//   sender "app#1_svr#2", run 9f..e1:  1 2 3 . 5    -> gap before 5: repair
//                                       1 2 3 3      -> 3 again: skipped
//   sender "app#1_svr#2", run 07..4c:  1            -> a new run from its
//                                                       start: applied
//
// The tracker is used by one receiving thread; its figures are read by any.
#ifndef QVMDB_SYNC_NOTICE_SEQUENCE_H_
#define QVMDB_SYNC_NOTICE_SEQUENCE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "host/annotated_mutex.h"
#include "host/qv_base.h"
#include "host/thread_annotations.h"

namespace qvsync {

// A fresh run identity: 16 hex digits from a random value mixed with the
// time and the process, so that two starts of one node never share one.
std::string newRunIdentity();

enum class SequenceVerdict {
  kApply,      // the next number, or the first heard of this sender
  kDuplicate,  // not above the last number applied: applied already
  kGap,        // numbers were skipped: notices may be missing
};

class SequenceTracker {
 public:
  // What the notice numbered `seq` of `sender`'s run `run` is; the number
  // is taken as the last applied unless it is a duplicate. *detail (may be
  // NULL) says, for a gap, which numbers are missing.
  SequenceVerdict note(const std::string& sender, const std::string& run, std::uint64_t seq,
                       std::string* detail);

  // Figures, read by any thread.
  std::atomic<int32> gaps{0};        // gaps and runs heard from their middle
  std::atomic<int32> duplicates{0};  // notices skipped as applied already
  std::atomic<int32> unreadable{0};  // notices that could not be read

 private:
  struct Last {
    std::string run;
    std::uint64_t seq = 0;
  };
  qv::Mutex mutex_;
  std::map<std::string, Last> senders_ GUARDED_BY(mutex_);
};

}  // namespace qvsync

#endif  // QVMDB_SYNC_NOTICE_SEQUENCE_H_
