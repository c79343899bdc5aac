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
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/annotated_mutex.h"
#include "host/qv_base.h"
#include "host/thread_annotations.h"

namespace qvsync {

// A fresh run identity: 16 hex digits from a random value mixed with the
// time and the process, so that two starts of one node never share one.
std::string newRunIdentity();

enum class SequenceVerdict {
  kApply,      // the next number, or the first heard of a run whose earlier
               // numbers cannot have been missed (below)
  kDuplicate,  // not above the last number applied: applied already
  kGap,        // numbers were skipped: notices may be missing
  kRestart,    // a new run of a sender heard before: the last notices of
               // its previous run may never have come
};

class SequenceTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // What the notice numbered `seq` of `sender`'s run `run` is; the number
  // is taken as the last applied unless it is a duplicate. *detail (may be
  // NULL) says, for a gap or a restart, what may be missing.
  //
  // The first notice heard of a sender never heard before is taken as it
  // comes when it is the run's first (nothing came before it), or when
  // `coveredByLoad`: it reached this node before this node began to load
  // its tables, so every notice its sender sent before it was sent before
  // that load began, after the changes it names were committed, and the
  // load read them. Any other first notice from the middle of a run is a
  // gap: what came before it may have been sent after the load and lost.
  SequenceVerdict note(const std::string& sender, const std::string& run, std::uint64_t seq,
                       bool coveredByLoad, std::string* detail);

  // One sender as last heard.
  struct Peer {
    std::string sender;
    std::string run;
    std::uint64_t seq = 0;    // the last number applied
    Clock::time_point heard;  // when its last notice came
  };
  // Every sender heard, by name. Any thread.
  std::vector<Peer> peers();

  // Figures, read by any thread.
  std::atomic<int32> gaps{0};           // gaps and runs heard from their middle
  std::atomic<int32> duplicates{0};     // notices skipped as applied already
  std::atomic<int32> unreadable{0};     // notices that could not be read
  std::atomic<int32> newIdentities{0};  // runs heard for the first time

 private:
  struct Last {
    std::string run;
    std::uint64_t seq = 0;
    Clock::time_point heard;
  };
  qv::Mutex mutex_;
  std::map<std::string, Last> senders_ GUARDED_BY(mutex_);
};

}  // namespace qvsync

#endif  // QVMDB_SYNC_NOTICE_SEQUENCE_H_
