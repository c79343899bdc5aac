// A session: one caller's connection to a database, with its transaction
// (hold + undo log), parsed-shape cache and statements. Used by one thread
// at a time, as the call-level interface requires; the database it points
// at is shared and protected by its hold.
#ifndef QVMDB_PLATFORM_MDB_CLI_SESSION_H_
#define QVMDB_PLATFORM_MDB_CLI_SESSION_H_

#include <cstdint>
#include <vector>

#include "platform/mdb/cli/shape_cache.h"
#include "platform/mdb/sql/normalizer.h"
#include "platform/mdb/storage/database.h"
#include "platform/mdb/txn/undo_log.h"

namespace mdb {

class Statement;

enum class Hold : std::uint8_t { None, Shared, Exclusive };

class Session {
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
  int beginRead();
  int beginWrite();
  // Commits or rolls back and lets the hold go.
  void endTransaction(bool commit);
  // cli_commit. A transaction that only read and still has open cursors
  // (rows fetched and not yet all delivered) is not ended under them: their
  // rows stay readable, the shared hold is kept, and the transaction ends
  // when the last of them closes (cursorClosed). Any other is ended at once.
  void commit();
  // A cursor of this session closed: its last row went out or its
  // statement was freed. Ends a transaction that waits for that.
  void cursorClosed();
  bool hasOpenCursor() const;

  // The shape for a normalised text: from the cache when current, parsed
  // and planned otherwise. Needs a hold (see ReadHold). Throws MdbError.
  Shape* shapeFor(const NormalizedText& text);

  void add(Statement* st);
  void forget(Statement* st);
};

// A shared hold for the length of one call when the session has none, so
// a call that only reads the catalogue does not begin a transaction.
class ReadHold {
 public:
  explicit ReadHold(Session& s) : s_(s) {}
  ~ReadHold() {
    if (taken_) s_.db->lock().unlockShared();
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;
  int acquire() {
    if (s_.hold != Hold::None) return 0;
    const int rc = s_.db->lock().lockShared(s_.lockTimeoutMs);
    taken_ = rc == 0;
    return rc;
  }

 private:
  Session& s_;
  bool taken_ = false;
};

}  // namespace mdb

#endif
