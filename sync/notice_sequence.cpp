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
                                      std::uint64_t seq, std::string* detail) {
  qv::MutexLock lock(mutex_);
  auto found = senders_.find(sender);
  if (found == senders_.end()) {
    // The first notice heard of a sender: what it sent before this node
    // subscribed is in the tables this node loaded afterwards.
    senders_[sender] = Last{run, seq};
    return SequenceVerdict::kApply;
  }
  Last& last = found->second;
  if (last.run != run) {
    // A new start of the sender: its first notice is complete news; a later
    // one means the first of the new run went missing.
    const std::uint64_t before = last.seq;
    const std::string oldRun = last.run;
    last = Last{run, seq};
    if (seq == 1) return SequenceVerdict::kApply;
    ++gaps;
    if (detail != nullptr) {
      *detail = "run " + oldRun + " #" + std::to_string(before) + " -> run " + run + " #" +
                std::to_string(seq);
    }
    return SequenceVerdict::kGap;
  }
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

}  // namespace qvsync
