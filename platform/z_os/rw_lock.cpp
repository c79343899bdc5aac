// TULDA2::CReadWriteLock: writer-preferring, with re-entrant reads.
//
// Readers mark themselves in slots of their own: every thread counts its
// reads in one of kSlots counters, each on a cache line of its own, and then
// reads the gate word, which only writers change. Many reading threads thus
// write no shared word, and a read costs one uncontended atomic add. A writer
// closes the gate under the mutex and waits until the slots add up to zero.
//
// The reader's add and the writer's closing are the two sides of a Dekker
// handshake: the reader adds, then reads the gate; the writer closes, then
// reads the slots; all of it sequentially consistent, so at least one of the
// two sees the other. A reader that finds the gate closed takes its add back
// and waits on the mutex.
//
// A read may be given back on another thread; it is then taken off that
// thread's slot, so one slot may stay above zero while another goes below it:
// only the sum counts the reads. The sum the writer reads slot by slot is
// still a true count, because no read is granted while it reads: the gate is
// closed, so new readers take their add back (which can only make the sum
// larger for a moment), and a re-entrant read past a waiting writer is
// granted only under the mutex, which the writer holds.
//
// A thread that already holds a read on this lock is still let in past a
// waiting writer: a caller that keeps one result set open while it opens a
// second would otherwise wait for a writer that waits for it. What a thread
// holds is kept per thread and per lock, together with the number of writers
// that had entered when the read was taken: a read given back on another
// thread leaves the taker's count too high, and once a writer has been in,
// such a count is known to be stale (a writer enters only when no read is
// held).
//
// A thread that gives back another thread's read while it holds one of its
// own cannot tell the two apart: its own count drops too low, and its next
// read would wait for a writer that waits for it. So a writer's preference
// is bounded: once it has waited kPatience with readers queued behind it and
// no writer inside, it lets those readers in, and goes on waiting. Such an
// admission costs the writer time, never a wrong exclusion: the readers are
// counted in their slots under the mutex, as a re-entrant read is.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host/z_os.h"

namespace TULDA2 {
namespace {

// Threads beyond this many share slots, which costs speed, not correctness.
constexpr unsigned kSlots = 64;
// Two lines: some processors fetch lines in pairs.
constexpr std::size_t kLine = 128;

// The gate: kInside while a writer holds the lock, plus kWaitingUnit for
// every writer that waits, plus kEpochUnit for every writer that has entered.
// Readers may enter while the low half is zero. Changed under the mutex only.
constexpr std::uint64_t kInside = 1;
constexpr std::uint64_t kWaitingUnit = 2;
constexpr std::uint64_t kWaitingMask = 0xFFFFFFFEull;
constexpr std::uint64_t kEpochUnit = 1ull << 32;

// How long a writer keeps readers that queue behind it waiting before it
// lets them in (see the top). Far longer than a writer's usual wait for the
// reads in flight, so the preference holds in all but the stuck case; short
// enough that a miscounted hold costs a pause, not the node.
constexpr std::chrono::milliseconds kPatience{2000};

bool isOpen(std::uint64_t gate) { return (gate & 0xFFFFFFFFull) == 0; }
std::uint32_t epochOf(std::uint64_t gate) { return static_cast<std::uint32_t>(gate >> 32); }

std::atomic<std::uint64_t> g_nextLockId{1};
std::atomic<unsigned> g_nextThreadSlot{0};

// Reads held by the calling thread, per lock. Short: a thread holds few, and
// a lock's entry goes when its count reaches zero.
struct HeldRead {
  std::uint64_t lock;
  std::uint32_t epoch;
  int count;
};

struct ThreadReads {
  unsigned slot = g_nextThreadSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  std::vector<HeldRead> held;

  HeldRead* find(std::uint64_t lock) {
    for (HeldRead& entry : held) {
      if (entry.lock == lock) return &entry;
    }
    return nullptr;
  }
  void noteRead(std::uint64_t lock, std::uint32_t epoch) {
    HeldRead* entry = find(lock);
    if (entry == nullptr) {
      held.push_back({lock, epoch, 1});
    } else if (entry->epoch != epoch) {
      *entry = {lock, epoch, 1};
    } else {
      ++entry->count;
    }
  }
  void forgetRead(std::uint64_t lock) {
    HeldRead* entry = find(lock);
    if (entry == nullptr) return;  // a read taken on another thread
    if (--entry->count <= 0) {
      *entry = held.back();
      held.pop_back();
    }
  }
};

thread_local ThreadReads t_reads;

struct alignas(kLine) ReaderSlot {
  std::atomic<long long> reads{0};
};

}  // namespace

struct CReadWriteLock::Impl {
  ReaderSlot slots[kSlots];
  alignas(kLine) std::atomic<std::uint64_t> gate{0};
  const std::uint64_t id = g_nextLockId.fetch_add(1, std::memory_order_relaxed);
  // State below serves waiting only; the gate is changed under the mutex.
  alignas(kLine) std::mutex mutex;
  std::condition_variable readersCv;  // the gate may have opened
  std::condition_variable writersCv;  // readers left, or the writer inside did
  unsigned queuedReaders = 0;         // readers waiting for the gate
  std::uint64_t admissions = 0;       // times a writer let queued readers in

  long long readersInside() const {
    long long sum = 0;
    for (const ReaderSlot& slot : slots) sum += slot.reads.load();
    return sum;
  }

  // Takes one read off `slot`, and tells a waiting writer that it may look
  // again, under the mutex so that the news cannot fall between its look and
  // its wait.
  void leave(ReaderSlot& slot) {
    slot.reads.fetch_sub(1);
    if ((gate.load() & kWaitingMask) != 0) {
      std::lock_guard<std::mutex> lock(mutex);
      writersCv.notify_all();
    }
  }

  // After a closed gate: true when the read was granted past waiting writers
  // (a re-entrant read); false once the gate has opened again.
  bool readPastWriters(ThreadReads& mine, ReaderSlot& slot) {
    std::unique_lock<std::mutex> lock(mutex);
    const std::uint64_t now = gate.load();
    HeldRead* held = mine.find(id);
    if (held != nullptr && held->count > 0 && held->epoch == epochOf(now) && (now & kInside) == 0) {
      slot.reads.fetch_add(1);
      ++held->count;
      return true;
    }
    const std::uint64_t ticket = admissions;
    ++queuedReaders;
    readersCv.wait(lock, [&] { return isOpen(gate.load()) || admissions != ticket; });
    --queuedReaders;
    const std::uint64_t later = gate.load();
    if (isOpen(later) || (later & kInside) != 0) return false;
    // Let in by a writer that waited long enough.
    slot.reads.fetch_add(1);
    mine.noteRead(id, epochOf(later));
    return true;
  }
};

CReadWriteLock::CReadWriteLock() : m_lpImpl(new Impl) {}

CReadWriteLock::~CReadWriteLock() { delete m_lpImpl; }

void CReadWriteLock::ReadAcquire() {
  Impl& impl = *m_lpImpl;
  ThreadReads& mine = t_reads;
  ReaderSlot& slot = impl.slots[mine.slot];
  for (;;) {
    slot.reads.fetch_add(1);
    const std::uint64_t gate = impl.gate.load();
    if (isOpen(gate)) {
      mine.noteRead(impl.id, epochOf(gate));
      return;
    }
    impl.leave(slot);
    if (impl.readPastWriters(mine, slot)) return;
  }
}

void CReadWriteLock::ReadRelease() {
  Impl& impl = *m_lpImpl;
  ThreadReads& mine = t_reads;
  mine.forgetRead(impl.id);
  impl.leave(impl.slots[mine.slot]);
}

void CReadWriteLock::WriteAcquire() {
  Impl& impl = *m_lpImpl;
  std::unique_lock<std::mutex> lock(impl.mutex);
  impl.gate.fetch_add(kWaitingUnit);
  auto admitAt = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const std::uint64_t gate = impl.gate.load();
    if ((gate & kInside) == 0 && impl.readersInside() == 0) {
      impl.gate.store(gate - kWaitingUnit + kInside + kEpochUnit);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= admitAt) {
      if ((gate & kInside) == 0 && impl.queuedReaders > 0) {
        ++impl.admissions;
        impl.readersCv.notify_all();
      }
      admitAt = now + kPatience;
    }
    impl.writersCv.wait_until(lock, admitAt);
  }
}

void CReadWriteLock::WriteRelease() {
  Impl& impl = *m_lpImpl;
  std::lock_guard<std::mutex> lock(impl.mutex);
  const std::uint64_t gate = impl.gate.load() - kInside;
  impl.gate.store(gate);
  if ((gate & kWaitingMask) != 0) {
    impl.writersCv.notify_all();
  } else {
    impl.readersCv.notify_all();
  }
}

}  // namespace TULDA2
