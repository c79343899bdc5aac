// The bounded outbox of unsent notices.
#include "sync/notice_outbox.h"

namespace qvsync {

std::size_t NoticeOutbox::flushLocked(const Sender& send, std::string* reason) {
  std::size_t sent = 0;
  while (!waiting_.empty()) {
    if (!send(waiting_.front(), reason)) break;
    waiting_.pop_front();
    ++sent;
  }
  size_ = waiting_.size();
  return sent;
}

NoticeOutbox::Posted NoticeOutbox::post(OutboxNotice notice, const Sender& send,
                                        const Markers& markers, std::string* reason) {
  qv::MutexLock lock(mutex_);
  std::string why;
  flushLocked(send, &why);
  if (waiting_.empty() && send(notice, &why)) return Posted::kSent;
  if (reason != nullptr) *reason = why;
  if (waiting_.size() >= capacity_) {
    // The markers cover every change held and this one: each makes a peer
    // read a whole table after the changes were made.
    waiting_.clear();
    ++overflows_;
    const auto now = std::chrono::steady_clock::now();
    for (OutboxNotice& marker : markers()) {
      marker.since = now;
      waiting_.push_back(std::move(marker));
    }
    size_ = waiting_.size();
    return Posted::kOverflowed;
  }
  notice.since = std::chrono::steady_clock::now();
  waiting_.push_back(std::move(notice));
  size_ = waiting_.size();
  return Posted::kHeld;
}

std::size_t NoticeOutbox::flush(const Sender& send) {
  if (size_.load() == 0) return 0;
  qv::MutexLock lock(mutex_);
  std::string why;  // a sender always has somewhere to say why it failed
  return flushLocked(send, &why);
}

long long NoticeOutbox::oldestAgeMs() {
  qv::MutexLock lock(mutex_);
  if (waiting_.empty()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               waiting_.front().since)
      .count();
}

}  // namespace qvsync
