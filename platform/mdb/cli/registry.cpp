#include "platform/mdb/cli/registry.h"

#include <cstdio>
#include <new>

#include "host/mdb_cli.h"

namespace mdb {

namespace {
// The engine keeps everything in memory; the file only marks that the
// database exists, for tools that look for it.
bool writeMarker(const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const char marker[] = "QVMDB in-memory database\n";
  const bool ok = std::fwrite(marker, 1, sizeof marker - 1, f) == sizeof marker - 1;
  return std::fclose(f) == 0 && ok;
}

// In place rather than on the heap: a library loaded and unloaded again
// without a call leaves nothing behind.
alignas(Registry) unsigned char registryPlace[sizeof(Registry)];
}  // namespace

Registry* const Registry::instance_ = new (registryPlace) Registry;

int Registry::openSession(const char* name, const char* filePath, const DatabaseOptions& options) {
  std::lock_guard<std::mutex> lk(mutex_);
  Open* entry = nullptr;
  for (Open& o : open_) {
    if (o.name == name) entry = &o;
  }
  std::unique_ptr<Database> created;
  if (entry == nullptr) {
    if (filePath != nullptr && filePath[0] != '\0' && !writeMarker(filePath)) return kMdbOpenFailed;
    created = std::make_unique<Database>(name, filePath != nullptr ? filePath : "", options);
  }
  const std::uint32_t slot = sessions_.take(nullptr);
  Session& s = sessions_.object(slot);
  if (created) {
    try {
      open_.push_back({name, std::move(created), 0});
    } catch (...) {
      sessions_.giveBack(slot);
      throw;
    }
    entry = &open_.back();
  }
  ++entry->sessions;
  s.db = entry->db.get();
  s.slot = slot;
  s.attached = true;
  s.lockTimeoutMs = 10000;
  s.hold = Hold::None;
  s.handle = sessions_.publish(slot);
  return s.handle;
}

void Registry::closeSession(Session& s) {
  sessions_.retire(s.slot);
  s.endTransaction(false);
  while (!s.statements.empty()) freeStatement(*s.statements.back());
  // The slots' next users may run on other threads: they make their own
  // buffers, so that no two threads' buffers share a line.
  for (std::uint32_t slot : s.freeStatementSlots) {
    statements_.object(slot).releaseMemory();
    statements_.giveBack(slot);
  }
  std::vector<std::uint32_t>().swap(s.freeStatementSlots);
  std::vector<Statement*>().swap(s.statements);
  s.cache.releaseMemory();
  s.lastText = TextMemo();
  s.undo = UndoLog();
  Database* db = s.db;
  s.db = nullptr;
  s.attached = false;
  s.handle = -1;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (open_[i].db.get() == db) {
        if (--open_[i].sessions == 0) open_.erase(open_.begin() + std::ptrdiff_t(i));
        break;
      }
    }
  }
  sessions_.giveBack(s.slot);
}

Statement& Registry::newStatement(Session& s) {
  const std::uint32_t slot = statements_.take(&s.freeStatementSlots);
  Statement& st = statements_.object(slot);
  st.slot = slot;
  st.session = &s;
  try {
    s.add(&st);
  } catch (...) {
    s.freeStatementSlots.push_back(slot);
    throw;
  }
  return st;
}

void Registry::freeStatement(Statement& st) {
  // Kept apart because clear() sets st.session to null; st.slot survives it.
  Session* s = st.session;
  statements_.retire(st.slot);
  s->forget(&st);
  st.clear();
  s->freeStatementSlots.push_back(st.slot);
  s->cursorClosed();
}

}  // namespace mdb
