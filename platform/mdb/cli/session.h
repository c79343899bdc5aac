// A session: one caller's connection to a database, with its transaction
// (hold + undo log), parsed-shape cache and statements. Used by one thread
// at a time, as the call-level interface requires; the database it points
// at is shared and protected by its hold.
#ifndef QVMDB_PLATFORM_MDB_CLI_SESSION_H_
#define QVMDB_PLATFORM_MDB_CLI_SESSION_H_

#include <cstdint>
#include <vector>

#include "host/mdb_cli.h"
#include "host/thread_annotations.h"
#include "platform/mdb/cli/shape_cache.h"
#include "platform/mdb/sql/normalizer.h"
#include "platform/mdb/storage/database.h"
#include "platform/mdb/txn/undo_log.h"

namespace mdb {

class Statement;

enum class Hold : std::uint8_t { None, Shared, Exclusive };

class alignas(64) Session {  // written at every call: a line of its own
 public:
  Database* db = nullptr;
  int handle = -1;
  std::uint32_t slot = 0;
  bool attached = false;
  int lockTimeoutMs = 10000;
  Hold hold = Hold::None;
  UndoLog undo;
  // Changes when a transaction ends; a fetch remembers it, so rows fetched
  // in an ended transaction are not read any more.
  std::uint64_t txnSerial = 1;
  // Set by a commit of a transaction that only read while cursors of this
  // session still had rows to give: the transaction goes on for them alone
  // and ends as the last of them closes. Any new fetch or write clears it,
  // and then the session's next commit ends the transaction.
  bool endWhenCursorsClose = false;
  // Transactions with changes this session has committed (for tests).
  std::uint64_t writeCommits = 0;
  std::uint64_t parses = 0;  // shapes this session parsed (cache misses)
  ShapeCache cache;
  TextMemo lastText;
  std::vector<std::uint32_t> freeStatementSlots;
  std::vector<Statement*> statements;  // live ones

  bool inTransaction() const { return hold != Hold::None; }
  // 0 or kMdbLockTimeout; the transaction begins with the first hold.
  // The hold is kept across calls until endTransaction, which the lock
  // analysis cannot follow.
  int beginRead() NO_THREAD_SAFETY_ANALYSIS;
  int beginWrite() NO_THREAD_SAFETY_ANALYSIS;
  // Commits or rolls back and lets the hold go.
  void endTransaction(bool commit) NO_THREAD_SAFETY_ANALYSIS;
  // cli_commit. A transaction that only read and still has open cursors
  // (rows fetched and not yet all delivered) is not ended under them: their
  // rows stay readable, the shared hold is kept, and the transaction ends
  // when the last of them closes (cursorClosed). Any other is ended at once.
  void commit() {
    // Ending a read under its open cursors would leave them reading rows
    // that a writer may change or free once the hold is gone; cutting them
    // off instead would break the caller's other result sets.
    if (hold == Hold::Shared && hasOpenCursor()) {
      endWhenCursorsClose = true;
      return;
    }
    endTransaction(true);
  }
  // A cursor of this session closed: its last row went out or its
  // statement was freed. Ends a transaction that waits for that.
  void cursorClosed();
  bool hasOpenCursor() const;

  // The prepared shape for a normalised text, the one way from statement
  // text to shape. A cached shape planned against the current schema costs
  // one look-up and no hold. Otherwise the key is parsed and planned under
  // the session's hold (a shared hold for this call alone when the session
  // holds none) and cached in place of any stale shape of that key;
  // `parses` counts it.
  // On success `shape` is borrowed: the cache's reference keeps it until
  // the cache next changes, so a caller that keeps it retains it
  // (Statement::useShape). Returns 0, or kMdbLockTimeout when the hold was
  // not had within the session's time-out (`shape` is then untouched).
  // Parsing and planning fail by throwing MdbError (kMdbSyntaxError,
  // kMdbUnknownTable, kMdbUnknownColumn, kMdbTypeMismatch, kMdbUnsupported),
  // memory by std::bad_alloc; the cache is unchanged then.
  // The session's thread only.
  int prepare(const NormalizedText& text, Shape*& shape) {
    Shape* cached = cache.find(text.key(), text.hash);
    // Read without the hold: an answer gone stale at once is caught again
    // under the hold by the fetch or insert that uses the shape.
    if (cached != nullptr && cached->schemaVersion == db->schemaVersion()) {
      shape = cached;
      return kMdbOk;
    }
    return parseAndCache(text, shape);
  }

  void add(Statement* st);
  void forget(Statement* st);

 private:
  // prepare's miss: takes the hold, parses, plans and caches.
  int parseAndCache(const NormalizedText& text, Shape*& shape);
};

// A shared hold for the length of one call when the session has none, so
// a call that only reads the catalogue does not begin a transaction.
class ReadHold {
 public:
  explicit ReadHold(Session& s) : s_(s) {}
  ~ReadHold() {
    if (taken_) s_.db->lock().unlockShared(s_.slot);
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;
  int acquire() {
    if (s_.hold != Hold::None) return 0;
    const int rc = s_.db->lock().lockShared(s_.lockTimeoutMs, s_.slot);
    taken_ = rc == 0;
    return rc;
  }

 private:
  Session& s_;
  bool taken_ = false;
};

}  // namespace mdb

#endif
