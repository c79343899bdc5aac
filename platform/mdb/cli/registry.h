// Process-wide state of the engine: open databases by name with their
// session counts, and the handle tables. The database list has a mutex
// (cli_create and cli_close are rare); handle look-ups are lock-free. Never
// destroyed, so no call races with static destruction at exit.
#ifndef QVMDB_PLATFORM_MDB_CLI_REGISTRY_H_
#define QVMDB_PLATFORM_MDB_CLI_REGISTRY_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mdb/cli/handle_table.h"
#include "platform/mdb/cli/session.h"
#include "platform/mdb/cli/statement.h"
#include "platform/mdb/storage/database.h"

namespace mdb {

class Registry {
 public:
  // Made when the library loads, before any call; inline, since every
  // call of the interface starts here.
  static Registry& get() { return *instance_; }

  // A session on database `name`, opening it when needed. Returns the
  // session handle or a negative code.
  int openSession(const char* name, const char* filePath, const DatabaseOptions& options);
  // Rolls back, frees the statements, and closes the database with its
  // last session.
  void closeSession(Session& s);

  Session* session(int handle) { return sessions_.find(handle); }
  Statement* statement(int handle) { return statements_.find(handle); }

  // A new statement of `s` (not yet valid as a handle).
  Statement& newStatement(Session& s);
  // Makes the statement's handle valid.
  int publish(Statement& st) { return st.handle = statements_.publish(st.slot); }
  void freeStatement(Statement& st);

 private:
  struct Open {
    std::string name;
    std::unique_ptr<Database> db;
    int sessions;
  };
  static Registry* const instance_;
  std::mutex mutex_;
  std::vector<Open> open_;
  HandleTable<Session> sessions_;
  HandleTable<Statement> statements_;
};

}  // namespace mdb

#endif
