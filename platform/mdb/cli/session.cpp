#include "platform/mdb/cli/session.h"

#include <cassert>
#include <memory>

#include "host/mdb_cli.h"
#include "platform/mdb/cli/statement.h"
#include "platform/mdb/plan/planner.h"
#include "platform/mdb/sql/parser.h"

namespace mdb {

int Session::beginRead() {
  if (hold != Hold::None) {
    endWhenCursorsClose = false;  // new work: the caller's next commit ends it
    return kMdbOk;
  }
  const int rc = db->lock().lockShared(lockTimeoutMs);
  if (rc == kMdbOk) hold = Hold::Shared;
  return rc;
}

int Session::beginWrite() {
  if (hold == Hold::Exclusive) return kMdbOk;
  const int rc = hold == Hold::Shared ? db->lock().upgrade(lockTimeoutMs)
                                      : db->lock().lockExclusive(lockTimeoutMs);
  if (rc == kMdbOk) {
    hold = Hold::Exclusive;
    // Writes are never committed by a cursor closing.
    endWhenCursorsClose = false;
  }
  return rc;
}

void Session::endTransaction(bool commit) {
  if (hold == Hold::None) return;
  if (hold == Hold::Exclusive) {
    if (commit) {
      if (!undo.empty()) ++writeCommits;
      undo.commit(*db);
    } else {
      undo.rollback(*db);
    }
    db->lock().unlockExclusive();
  } else {
    assert(undo.empty());
    db->lock().unlockShared();
  }
  hold = Hold::None;
  endWhenCursorsClose = false;
  ++txnSerial;
}

void Session::commit() {
  // Ending a read under its open cursors would leave them reading rows that
  // a writer may change or free once the hold is gone; cutting them off
  // instead would break the caller's other result sets.
  if (hold == Hold::Shared && hasOpenCursor()) {
    endWhenCursorsClose = true;
    return;
  }
  endTransaction(true);
}

void Session::cursorClosed() {
  if (endWhenCursorsClose && !hasOpenCursor()) endTransaction(true);
}

bool Session::hasOpenCursor() const {
  for (const Statement* st : statements) {
    if (st->cursorOpen()) return true;
  }
  return false;
}

Shape* Session::shapeFor(const NormalizedText& text) {
  const std::uint64_t version = db->schemaVersion();
  Shape* cached = cache.find(text.key(), text.hash);
  if (cached != nullptr && cached->schemaVersion == version) return cached;
  auto shape = std::make_unique<Shape>();
  shape->key = std::string(text.key());
  shape->hash = text.hash;
  shape->schemaVersion = version;
  ++parses;
  parseShape(*db, *shape);
  planShape(*shape);
  Shape* s = shape.release();
  cache.put(s);  // the cache's reference keeps it
  return s;
}

void Session::add(Statement* st) {
  st->liveIndex = statements.size();
  statements.push_back(st);
}

void Session::forget(Statement* st) {
  assert(st->liveIndex < statements.size() && statements[st->liveIndex] == st);
  Statement* last = statements.back();
  statements[st->liveIndex] = last;
  last->liveIndex = st->liveIndex;
  statements.pop_back();
}

}  // namespace mdb
