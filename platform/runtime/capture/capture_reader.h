// The change-capture reader of one PostgreSQL data source: it holds the
// cluster's one reading right (an advisory lock on a normal connection,
// kept while reading; a reader without it retries every few seconds and
// takes over once it is free), makes the publication and the logical
// replication slot (pgoutput) when they are missing, reads the slot's
// stream over a replication connection, and at each commit (or at the last
// of a run of commits the stream already holds) hands the notices of the
// captured tables to `send`. The position is confirmed to the server only
// once `send` took every notice of the commits, so a reader
// that stops, or a node that dies, leaves the rest in the slot for the
// next one.
//
// A slot that had to be made (the first start, or one dropped or lost)
// may have missed changes: every captured table then gets a whole-table
// notice, and the event is logged and counted.
//
// WAL the slot keeps past `retainedWarnBytes` is logged once when it passes
// the size and once when it is back under it: a reader that stopped
// confirming fills the server's disk, and the operator should hear of it
// before the server invalidates the slot.
//
// POSIX only (libpq). start() and stop() from one owning thread; figures()
// from any thread.
#ifndef QVMDB_PLATFORM_RUNTIME_CAPTURE_CAPTURE_READER_H_
#define QVMDB_PLATFORM_RUNTIME_CAPTURE_CAPTURE_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qvrt {
namespace capture {

struct CapturedTable {
  std::string backend;                  // "schema.table" (a bare name means "public.")
  std::string cached;                   // the cache's name of the table, which notices carry
  std::vector<std::string> keyColumns;  // empty: the replica identity's
};

struct CaptureSettings {
  std::string conninfo;  // a normal libpq conninfo; the role needs REPLICATION
  std::string slot = "qvmdb_capture";
  std::string publication = "qvmdb_capture";
  std::vector<CapturedTable> tables;
  int retryMs = 3000;       // between tries for the lock, or after a failure
  int heartbeatMs = 10000;  // status updates, the lock's and the slot's check
  // Commits read while the stream had more waiting merge their notices, up
  // to this many: one notice per table for a burst of small commits. 1:
  // each commit's notices on their own.
  std::size_t heldCommits = 1000;
  std::uint64_t retainedWarnBytes = std::uint64_t{1} << 30;  // 0: never warn
};

struct CaptureFigures {
  bool reading = false;              // holds the lock and streams
  std::uint64_t lagBytes = 0;        // server's end of WAL minus the confirmed position
  double lagSeconds = 0;             // commit time to the notices' hand-over, last commit
  std::uint64_t retainedBytes = 0;   // WAL the slot keeps, at the last check
  bool retainedOverWarning = false;  // retainedBytes past the configured size
  std::uint64_t transactions = 0;    // commits whose notices were handed over
  std::uint64_t notices = 0;
  std::uint64_t slotsMade = 0;  // slots made, each followed by whole-table notices
  std::uint64_t faults = 0;     // connections lost, streams that did not fit
};

class CaptureReader {
 public:
  // `send(cachedTable, condition)`: condition empty for the whole table;
  // false when the notice could not be sent, and the commit is read again
  // after a retry. `log(text)` takes the reader's events. Both are called
  // on the reader's thread.
  using Send = std::function<bool(const std::string&, const std::string&)>;
  using Log = std::function<void(const std::string&)>;

  CaptureReader(CaptureSettings settings, Send send, Log log);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  void start();
  // Ends reading and gives the lock back; what was not confirmed stays in
  // the slot.
  void stop();
  CaptureFigures figures() const;

 private:
  struct State;
  void run();

  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace capture
}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_CAPTURE_CAPTURE_READER_H_
