// The changes of one committed transaction, as the cluster's sync notices:
// one notice per changed table, naming the changed rows by a condition on
// the table's key columns (`id in (1, 2)`, or `(a = 1 and b = 'x') or ...`
// for a key of several columns), or the whole table where the rows cannot
// be named (a truncate, a table without a key, a key value the server did
// not send, more keys than a notice should carry).
//
// Fed the decoded messages of the stream in order; one instance per
// stream, used by one thread.
#ifndef QVMDB_PLATFORM_RUNTIME_CAPTURE_CHANGE_SET_H_
#define QVMDB_PLATFORM_RUNTIME_CAPTURE_CHANGE_SET_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/capture/pgoutput.h"

namespace qvrt {
namespace capture {

struct TableNotice {
  std::string schema;
  std::string table;
  std::string condition;  // empty: the whole table
};

class ChangeSet {
 public:
  // A condition longer than `maxCondition` bytes becomes a whole-table
  // notice: past some size reloading the table costs less than a condition
  // the back-end must parse and the notice must carry.
  explicit ChangeSet(std::size_t maxCondition = std::size_t{64} * 1024)
      : maxCondition_(maxCondition) {}

  // Key columns for a table whose replica identity names none (or names
  // others than the cache should use), by "schema.table".
  void setKeyColumns(const std::string& qualifiedName, std::vector<std::string> columns);

  // Takes one message. False with `fault` set when it does not fit the
  // stream (a change outside a transaction, a relation never described, a
  // tuple of another width than its relation): the reader's position is
  // then no longer trustworthy.
  bool feed(const Message& message, std::string* fault);

  // True between a begin and its commit.
  bool inTransaction() const { return inTransaction_; }
  // True once a commit was fed and its notices not yet taken.
  bool committed() const { return committed_; }
  // Just past the last commit fed: the position to confirm once its
  // notices are sent.
  Lsn commitEnd() const { return commitEnd_; }
  std::int64_t commitTime() const { return commitTime_; }

  // The notices of the last commit, one per table in the order the tables
  // were first changed; clears them.
  std::vector<TableNotice> takeNotices();

  // The relations described so far, by id.
  const std::map<std::uint32_t, Relation>& relations() const { return relations_; }

 private:
  struct Pending {
    // Each key as its term of the condition: the literal for a key of one
    // column, "(a = 1 and b = 'x')" for several.
    std::vector<std::string> keys;
    std::set<std::string> seen;
    std::size_t conditionBytes = 0;
    bool nullKey = false;  // a key of one column that was null
    bool wholeTable = false;
  };

  // The positions of the relation's key columns; empty when it has none.
  std::vector<std::size_t> keyColumns(const Relation& relation) const;
  bool addKey(std::uint32_t relationId, const Tuple& tuple, std::string* fault);
  Pending& pendingFor(std::uint32_t relationId);

  std::size_t maxCondition_;
  std::map<std::string, std::vector<std::string>> configuredKeys_;
  std::map<std::uint32_t, Relation> relations_;
  std::map<std::uint32_t, Pending> pending_;
  std::vector<std::uint32_t> order_;  // relation ids in the order first changed
  std::vector<TableNotice> notices_;
  bool inTransaction_ = false;
  bool committed_ = false;
  Lsn commitEnd_ = 0;
  std::int64_t commitTime_ = 0;
};

// The value as a literal of the condition: a number stays as it is for a
// numeric column, everything else is quoted with its quotes doubled.
std::string sqlLiteral(const std::string& value, std::uint32_t typeOid);

// The column's name as the condition writes it: bare when it is a plain
// lower-case identifier, double-quoted otherwise.
std::string sqlIdentifier(const std::string& name);

}  // namespace capture
}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_CAPTURE_CHANGE_SET_H_
