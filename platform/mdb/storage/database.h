// One open database: its catalogue of tables, memory budget and hold. The
// catalogue and schema version change only under the exclusive hold and are
// read under the shared hold; the hold itself is thread-safe.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_DATABASE_H_
#define QVMDB_PLATFORM_MDB_STORAGE_DATABASE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mdb/storage/db_lock.h"
#include "platform/mdb/storage/memory_budget.h"
#include "platform/mdb/storage/table.h"

namespace mdb {

struct DatabaseOptions {
  std::size_t initSize = 0;
  std::size_t extendStep = 0;
  std::size_t indexSize = 0;
  std::size_t sizeLimit = 0;
};

class Database {
 public:
  Database(std::string name, std::string filePath, const DatabaseOptions& options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }
  DbLock& lock() { return lock_; }
  MemoryBudget& budget() { return budget_; }

  // Exact, case-sensitive: "pair" and "PAIR" are two tables, as the cache
  // that names them keeps them apart. nullptr when missing.
  Table* findTable(const char* name, std::size_t len) const;
  Table* createTable(const std::string& name, std::vector<Column> columns);
  // Takes a table out of the catalogue: one that a rolled-back transaction
  // created, or one that is dropped. The object lives on until the database
  // closes, since statements parsed against it may still point at it.
  void removeTable(Table* table);
  // Puts a table that removeTable took back into the catalogue (rolling back
  // its drop).
  void restoreTable(Table* table);

  // Changes whenever a table or index comes or goes; parsed statements
  // remember the version they were planned against.
  // Read without the hold by the session's shape-cache check (hence atomic);
  // changed only under the exclusive hold.
  std::uint64_t schemaVersion() const { return schemaVersion_.load(std::memory_order_acquire); }
  void schemaChanged() { schemaVersion_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::string name_;
  std::string filePath_;
  DatabaseOptions options_;
  DbLock lock_;
  MemoryBudget budget_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::uint64_t nextTableId_ = 1;
  std::vector<std::unique_ptr<Table>> removed_;
  std::atomic<std::uint64_t> schemaVersion_{1};
};

}  // namespace mdb

#endif
