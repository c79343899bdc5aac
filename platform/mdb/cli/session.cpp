/*
 * Moves a session through its transaction and keeps the list of its live statements. beginRead and
 * beginWrite take or strengthen the hold on the database, and endTransaction settles the undo log
 * and then lets the hold go. A read whose commit had to wait for open cursors is ended by
 * cursorClosed. parseAndCache fills the shape cache under a hold.
 */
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
  const int rc = db->lock().lockShared(lockTimeoutMs, slot);
  if (rc == kMdbOk) hold = Hold::Shared;
  return rc;
}

int Session::beginWrite() {
  if (hold == Hold::Exclusive) return kMdbOk;
  const int rc = hold == Hold::Shared ? db->lock().upgrade(lockTimeoutMs, slot)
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
    // Let go only after the undo log is settled, or another session could read changes half rolled
    // back.
    db->lock().unlockExclusive();
  } else {
    // Changes are made under an exclusive hold, so a shared one has nothing to undo.
    assert(undo.empty());
    db->lock().unlockShared(slot);
  }
  hold = Hold::None;
  endWhenCursorsClose = false;
  ++txnSerial;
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

int Session::parseAndCache(const NormalizedText& text, Shape*& shape) {
  ReadHold forCall(*this);
  if (const int rc = forCall.acquire(); rc != kMdbOk) return rc;
  // Under the hold the catalogue and its version stay as they are while the
  // key is parsed against them.
  auto fresh = std::make_unique<Shape>();
  fresh->key = std::string(text.key());
  fresh->hash = text.hash;
  fresh->schemaVersion = db->schemaVersion();
  ++parses;
  parseShape(*db, *fresh);
  planShape(*fresh);
  shape = fresh.release();
  cache.put(shape);  // the cache's reference keeps it
  return kMdbOk;
}

void Session::add(Statement* st) {
  st->liveIndex = statements.size();
  statements.push_back(st);
}

void Session::forget(Statement* st) {
  assert(st->liveIndex < statements.size() && statements[st->liveIndex] == st);
  Statement* last = statements.back();
  // The last statement fills the gap, so removal takes constant time but changes the order. When
  // st is itself the last, pop_back alone does the work.
  statements[st->liveIndex] = last;
  last->liveIndex = st->liveIndex;
  statements.pop_back();
}

}  // namespace mdb
