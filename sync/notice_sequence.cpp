// Run identities and the receiver's record of the numbers it applied.
#include "sync/notice_sequence.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace qvsync {

std::string newRunIdentity() {
  std::random_device device;
  std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
  value ^= static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  // A random device that gives the same value twice still differs by time.
  value ^= reinterpret_cast<std::uintptr_t>(&device);
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}

SequenceVerdict SequenceTracker::note(const std::string& sender, const std::string& run,
                                      std::uint64_t seq, bool coveredByLoad, std::string* detail) {
  const Clock::time_point now = Clock::now();
  qv::MutexLock lock(mutex_);
  auto found = senders_.find(sender);
  if (found == senders_.end()) {
    senders_[sender] = Last{run, seq, now};
    ++newIdentities;
    if (seq == 1 || coveredByLoad) return SequenceVerdict::kApply;
    ++gaps;
    if (detail != nullptr) {
      *detail = "run " + run + " #1.." + std::to_string(seq - 1) + " (first heard #" +
                std::to_string(seq) + ")";
    }
    return SequenceVerdict::kGap;
  }
  Last& last = found->second;
  if (last.run != run) {
    const std::uint64_t before = last.seq;
    const std::string oldRun = last.run;
    last = Last{run, seq, now};
    ++newIdentities;
    if (detail != nullptr) {
      *detail = "run " + oldRun + " #" + std::to_string(before) + " -> run " + run + " #" +
                std::to_string(seq);
    }
    // Its first notice is news of the new run, but what the previous run
    // still held or had on the way when it ended is lost; a later one means
    // the new run's first went missing too.
    if (seq == 1) return SequenceVerdict::kRestart;
    ++gaps;
    return SequenceVerdict::kGap;
  }
  last.heard = now;
  if (seq <= last.seq) {
    ++duplicates;
    return SequenceVerdict::kDuplicate;
  }
  const std::uint64_t expected = last.seq + 1;
  last.seq = seq;
  if (seq == expected) return SequenceVerdict::kApply;
  ++gaps;
  if (detail != nullptr) {
    *detail = "run " + run + " #" + std::to_string(expected) + ".." + std::to_string(seq - 1);
  }
  return SequenceVerdict::kGap;
}

std::vector<SequenceTracker::Peer> SequenceTracker::peers() {
  qv::MutexLock lock(mutex_);
  std::vector<Peer> all;
  all.reserve(senders_.size());
  for (const auto& [sender, last] : senders_)
    all.push_back(Peer{sender, last.run, last.seq, last.heard});
  return all;
}

}  // namespace qvsync
