// The C entry points. Each one validates its handles, catches every
// exception at this border and answers with a result code.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/mdb_cli.h"
#include "platform/mdb/cli/registry.h"
#include "platform/mdb/exec/executor.h"
#include "platform/mdb/mdb_debug.h"
#include "platform/mdb/plan/planner.h"
#include "platform/mdb/storage/table.h"
#include "platform/mdb/util/error.h"

using namespace mdb;

namespace {

// Runs an entry point's body and gives back its int. MdbError is caught first because it carries
// the code to answer with; a memory failure and anything else become kMdbInternal. Being noexcept,
// it cannot let an exception through to a C caller.
template <class F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const MdbError& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return kMdbInternal;
  } catch (...) {
    return kMdbInternal;
  }
}

Registry& reg() { return Registry::get(); }

// The session of a handle, if it is attached: 0 or a code.
int attachedSession(int handle, Session*& s) {
  s = reg().session(handle);
  if (s == nullptr) return kMdbBadHandle;
  if (!s->attached) return kMdbNotAttached;
  return kMdbOk;
}

int liveStatement(int handle, Statement*& st) {
  st = reg().statement(handle);
  if (st == nullptr) return kMdbBadHandle;
  // closeSession frees its statements before it gives up the session's slot, so a statement found
  // here still has its session.
  if (!st->session->attached) return kMdbNotAttached;
  return kMdbOk;
}

bool validName(const char* s) { return s != nullptr && s[0] != '\0' && std::strlen(s) < 1024; }

// Runs a change as part of the session's transaction, or, when none is
// open, as a transaction of its own that commits at once.
template <class F>
int inWriteTransaction(Session& s, F&& change) {
  // Read before beginWrite, which sets the hold and would make inTransaction true in both cases.
  const bool own = !s.inTransaction();
  if (const int rc = s.beginWrite(); rc != kMdbOk) return rc;
  int rc;
  try {
    rc = change();
  } catch (...) {
    // In a transaction the caller opened, the earlier changes are kept: the caller decides by
    // commit or abort. Only a transaction begun here is rolled back.
    if (own) s.endTransaction(false);
    throw;
  }
  // The two table-exists codes come back before anything is changed, so they end the transaction
  // like a success. Any other code rolls back. Either way the exclusive hold taken here is let go.
  if (own) s.endTransaction(rc == kMdbOk || rc == kMdbTableExists || rc == kMdbTableExistsOther);
  return rc;
}

}  // namespace

MDB_API int cli_create(const char* name, const char* filePath, unsigned commitDelay,
                       int openAttributes, std::size_t initSize, std::size_t extendStep,
                       std::size_t indexSize, std::size_t sizeLimit) {
  (void)commitDelay;
  (void)openAttributes;
  // The options and the file path count only when this name is not open yet. A later session on
  // the same name shares the existing database, and its sizes are ignored.
  return guarded([&] {
    if (!validName(name)) return int(kMdbBadArgument);
    DatabaseOptions o;
    o.initSize = initSize;
    o.extendStep = extendStep;
    o.indexSize = indexSize;
    o.sizeLimit = sizeLimit;
    return reg().openSession(name, filePath, o);
  });
}

MDB_API int cli_attach(int session) {
  return guarded([&] {
    Session* s = reg().session(session);
    if (s == nullptr) return int(kMdbBadHandle);
    s->attached = true;
    return int(kMdbOk);
  });
}

MDB_API int cli_detach(int session, int mode) {
  return guarded([&] {
    Session* s = reg().session(session);
    if (s == nullptr) return int(kMdbBadHandle);
    if (mode < 0 || mode > (kMdbDetachCommit | kMdbDetachDropContext)) return int(kMdbBadArgument);
    if (!s->attached) return int(kMdbNotAttached);
    // This is endTransaction rather than commit(), which would put the end off while cursors are
    // open. Without this flag the transaction and its hold outlast the detach.
    if (mode & kMdbDetachCommit) s->endTransaction(true);
    if (mode & kMdbDetachDropContext) s->cache.clear();
    s->attached = false;
    return int(kMdbOk);
  });
}

MDB_API int cli_close(int session) {
  return guarded([&] {
    Session* s = reg().session(session);
    if (s == nullptr) return int(kMdbBadHandle);
    // There is no attached check: a detached session can be closed too, and whatever its
    // transaction still holds is rolled back.
    reg().closeSession(*s);
    return int(kMdbOk);
  });
}

MDB_API int cli_set_lock_timeout(int session, int milliseconds) {
  return guarded([&] {
    Session* s = reg().session(session);
    if (s == nullptr) return int(kMdbBadHandle);
    if (milliseconds < -1) return int(kMdbBadArgument);
    s->lockTimeoutMs = milliseconds;
    return int(kMdbOk);
  });
}

MDB_API int cli_statement(int session, const char* sql) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    if (sql == nullptr) return int(kMdbBadArgument);
    // The statement has a slot now but no valid handle yet, so each failure below must free it, or
    // it would stay in the session's list until the session closes.
    Statement& st = reg().newStatement(*s);
    int rc = kMdbOk;
    try {
      // A repeat of the session's last text skips normalising. Only a text that normalised without
      // error is remembered.
      if (!s->lastText.match(sql, st.text)) {
        rc = normalizeSql(sql, st.text);
        if (rc == kMdbOk) s->lastText.remember(sql, st.text);
      }
      Shape* shape = nullptr;
      if (rc == kMdbOk) rc = s->prepare(st.text, shape);
      // Must follow prepare directly: the shape is only borrowed from the cache, and the next
      // change there could drop it unless the statement retains it.
      if (rc == kMdbOk) rc = st.useShape(shape);
      if (rc == kMdbOk) st.collectParameters();
    } catch (...) {
      reg().freeStatement(st);
      throw;
    }
    if (rc != kMdbOk) {
      reg().freeStatement(st);
      return rc;
    }
    // With a hold the index is stable: let its entry load while the caller
    // binds columns.
    if (s->hold != Hold::None && st.shape->kind == StmtKind::Select &&
        st.shape->schemaVersion == s->db->schemaVersion()) {
      prefetchSelect(*st.shape, st.params.data());
    }
    // Published last, so the handle is not valid before the shape and parameters are in place.
    return reg().publish(st);
  });
}

MDB_API int cli_column(int statement, const char* column, int type, int* length, void* var) {
  return guarded([&] {
    Statement* st;
    if (const int rc = liveStatement(statement, st); rc != kMdbOk) return rc;
    return st->bindColumn(column, type, var, length);
  });
}

MDB_API int cli_parameter(int statement, const char* name, int type, int* length, void* var) {
  return guarded([&] {
    Statement* st;
    if (const int rc = liveStatement(statement, st); rc != kMdbOk) return rc;
    return st->declareParameter(name, type, var, length);
  });
}

MDB_API int cli_fetch(int statement, int forUpdate) {
  return guarded([&] {
    Statement* st;
    if (const int rc = liveStatement(statement, st); rc != kMdbOk) return rc;
    if (forUpdate != 0 && forUpdate != 1) return int(kMdbBadArgument);
    return st->fetch(forUpdate == 1);
  });
}

MDB_API int cli_get_next(int statement) {
  return guarded([&] {
    Statement* st;
    if (const int rc = liveStatement(statement, st); rc != kMdbOk) return rc;
    return st->next();
  });
}

MDB_API int cli_insert(int statement, MdbRowId* rowId) {
  return guarded([&] {
    Statement* st;
    if (const int rc = liveStatement(statement, st); rc != kMdbOk) return rc;
    return st->insert(rowId);
  });
}

MDB_API int cli_remove(int statement) {
  return guarded([&] {
    Statement* st;
    if (const int rc = liveStatement(statement, st); rc != kMdbOk) return rc;
    return st->remove();
  });
}

MDB_API int cli_free(int statement) {
  return guarded([&] {
    // Not liveStatement: a statement can be freed while its session is detached. If it was the
    // last open cursor of a committed read, freeing it also ends that transaction.
    Statement* st = reg().statement(statement);
    if (st == nullptr) return int(kMdbBadHandle);
    reg().freeStatement(*st);
    return int(kMdbOk);
  });
}

MDB_API int cli_commit(int session) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    s->commit();
    return int(kMdbOk);
  });
}

MDB_API int cli_abort(int session) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    // Ends at once even with cursors open; the new txnSerial then keeps their rows from being
    // read.
    s->endTransaction(false);
    return int(kMdbOk);
  });
}

MDB_API int cli_create_table(int session, const char* table, int fieldCount,
                             const FieldDescriptor* fields) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    if (!validName(table) || fields == nullptr || fieldCount < 1 || fieldCount > 1000) {
      return int(kMdbBadArgument);
    }
    // The fields are checked before the write transaction begins, so bad input neither waits for
    // the lock nor takes it.
    std::vector<Column> columns;
    for (int i = 0; i < fieldCount; ++i) {
      const FieldDescriptor& f = fields[i];
      if (!validName(f.name)) return int(kMdbBadArgument);
      if (f.flags < 0 || f.flags > (kMdbHashIndex | kMdbOrderedIndex)) return int(kMdbBadArgument);
      Column c;
      switch (f.type) {
        case kMdbInt32: c.type = ColType::Int32; break;
        case kMdbDouble: c.type = ColType::Double; break;
        case kMdbText: c.type = ColType::Text; break;
        case kMdbTextPtr: return int(kMdbUnsupported);
        default: return int(kMdbBadArgument);
      }
      c.name = f.name;
      c.lower = foldName(f.name, std::strlen(f.name));
      c.offset = 0;
      for (const Column& other : columns) {
        if (other.lower == c.lower) return int(kMdbBadArgument);
      }
      columns.push_back(std::move(c));
    }
    return inWriteTransaction(*s, [&]() -> int {
      Database& db = *s->db;
      // Looked up under the exclusive hold, so no other session can create the same name between
      // this test and createTable.
      if (const Table* existing = db.findTable(table, std::strlen(table))) {
        return existing->sameColumns(fields, fieldCount) ? kMdbTableExists : kMdbTableExistsOther;
      }
      // Room for the undo record comes first: if memory runs out, it must do so before the table
      // exists, not between the change and its record.
      s->undo.reserve();
      Table* t = db.createTable(table, std::move(columns));
      for (int i = 0; i < fieldCount; ++i) {
        if (fields[i].flags == 0) continue;
        IndexSet dropped;
        if (t->setIndexes(i, fields[i].flags, dropped) != kMdbOk) {
          db.removeTable(t);
          return int(kMdbLimitReached);
        }
      }
      s->undo.createdTable(t);
      return int(kMdbOk);
    });
  });
}

MDB_API int cli_drop_table(int session, const char* table) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    if (!validName(table)) return int(kMdbBadArgument);
    return inWriteTransaction(*s, [&]() -> int {
      Database& db = *s->db;
      Table* t = db.findTable(table, std::strlen(table));
      if (t == nullptr) return kMdbUnknownTable;
      s->undo.reserve();
      db.removeTable(t);
      // The table object outlives its removal: the undo log takes it over so that a rollback can
      // put it back.
      s->undo.droppedTable(t);
      return kMdbOk;
    });
  });
}

MDB_API int cli_alter_index(int session, const char* table, const char* column, int flags) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    if (table == nullptr || column == nullptr) return int(kMdbBadArgument);
    if (flags < 0 || flags > (kMdbHashIndex | kMdbOrderedIndex)) return int(kMdbBadArgument);
    return inWriteTransaction(*s, [&]() -> int {
      Database& db = *s->db;
      Table* t = db.findTable(table, std::strlen(table));
      if (t == nullptr) return kMdbUnknownTable;
      const int col = t->findColumn(column, std::strlen(column));
      if (col < 0) return kMdbUnknownColumn;
      const int old = t->indexFlags(col);
      // Nothing to do, so no undo record is written and the schema version stays, which keeps
      // cached shapes usable.
      if (old == flags) return kMdbOk;
      s->undo.reserve();
      IndexSet dropped;
      if (const int rc = t->setIndexes(col, flags, dropped); rc != kMdbOk) return rc;
      s->undo.changedIndexes(t, col, old, std::move(dropped));
      // Makes prepare treat shapes planned before this as stale, so the next statement with their
      // text is planned with the new indexes.
      db.schemaChanged();
      return kMdbOk;
    });
  });
}

MDB_API int cli_describe(int session, const char* table, FieldDescriptor** fields) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    if (table == nullptr || fields == nullptr) return int(kMdbBadArgument);
    // Keeps other sessions from changing the catalogue while the names are measured and copied;
    // the two passes over the columns must agree.
    ReadHold hold(*s);
    if (const int rc = hold.acquire(); rc != kMdbOk) return rc;
    const Table* t = s->db->findTable(table, std::strlen(table));
    if (t == nullptr) return int(kMdbUnknownTable);
    const int n = t->columnCount();
    // One block carries the descriptors and then their names. For columns id and name it is two
    // descriptors plus 3 + 5 bytes; the first name starts at offset 0 of the text area and the
    // second at 3.
    std::size_t bytes = sizeof(FieldDescriptor) * std::size_t(n);
    for (int i = 0; i < n; ++i) bytes += t->column(i).name.size() + 1;
    auto* block = static_cast<FieldDescriptor*>(std::malloc(bytes));
    if (block == nullptr) return int(kMdbInternal);
    char* names = reinterpret_cast<char*>(block + n);
    for (int i = 0; i < n; ++i) {
      const Column& c = t->column(i);
      block[i].type = c.type == ColType::Int32    ? kMdbInt32
                      : c.type == ColType::Double ? kMdbDouble
                                                  : kMdbText;
      block[i].flags = t->indexFlags(i);
      std::memcpy(names, c.name.c_str(), c.name.size() + 1);
      block[i].name = names;
      block[i].refTableName = nullptr;
      block[i].inverseRefFieldName = nullptr;
      names += c.name.size() + 1;
    }
    *fields = block;
    return n;
  });
}

MDB_API long long cli_table_memory(int session, const char* table) {
  // Kept outside the guarded body, whose int result could not hold a size of 2 GiB or more.
  long long bytes = 0;
  const int rc = guarded([&] {
    Session* s;
    if (const int r = attachedSession(session, s); r != kMdbOk) return r;
    if (table == nullptr) return int(kMdbBadArgument);
    ReadHold hold(*s);
    if (const int r = hold.acquire(); r != kMdbOk) return r;
    const Table* t = s->db->findTable(table, std::strlen(table));
    if (t == nullptr) return int(kMdbUnknownTable);
    bytes = static_cast<long long>(t->memoryBytes());
    return int(kMdbOk);
  });
  return rc != kMdbOk ? rc : bytes;
}

MDB_API int mdb_debug_plan(int statement, char* buf, std::size_t size) {
  return guarded([&] {
    Statement* st;
    if (const int rc = liveStatement(statement, st); rc != kMdbOk) return rc;
    if (buf == nullptr || size == 0) return int(kMdbBadArgument);
    const std::string d = st->shape->kind == StmtKind::Select ? describePlan(*st->shape) : "insert";
    // Leaves a byte for the terminator: a 20-byte text in a buffer of 8 gives 7 bytes and the
    // zero. size is at least 1 here, so size - 1 cannot wrap.
    const std::size_t n = d.size() < size - 1 ? d.size() : size - 1;
    std::memcpy(buf, d.data(), n);
    buf[n] = '\0';
    return int(kMdbOk);
  });
}

MDB_API int mdb_debug_verify_table(int session, const char* table) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    if (table == nullptr) return int(kMdbBadArgument);
    ReadHold hold(*s);
    if (const int rc = hold.acquire(); rc != kMdbOk) return rc;
    const Table* t = s->db->findTable(table, std::strlen(table));
    if (t == nullptr) return int(kMdbUnknownTable);
    for (int c = 0; c < t->columnCount(); ++c) {
      // Only ordered indexes are checked, and the first that fails ends the call with 0. A table
      // without any gives 1.
      if (t->orderedIndex(c) != nullptr && !t->orderedIndex(c)->verify()) return 0;
    }
    return 1;
  });
}

// A commit counts only when the undo log held something, so creating a table that exists already
// does not by itself raise the number.
MDB_API int mdb_debug_write_commits(int session) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    return static_cast<int>(s->writeCommits);
  });
}

MDB_API int mdb_debug_parses(int session) {
  return guarded([&] {
    Session* s;
    if (const int rc = attachedSession(session, s); rc != kMdbOk) return rc;
    // A text that fails to parse counts too, as parseAndCache raises the counter before it parses.
    return static_cast<int>(s->parses);
  });
}
