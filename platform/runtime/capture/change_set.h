// The changes of one committed transaction, as the cluster's sync notices:
// one notice per changed table, naming the changed rows by a condition on
// the table's key columns (`id in (1, 2)`, or `(a = 1 and b = 'x') or ...`
// for a key of several columns), or the whole table where the rows cannot
// be named (a truncate, a table without a key, a key value the server did
// not send, more keys than a notice should carry).
//
// Commits fed before their notices are taken are held together: their
// notices merge, one per table (the keys of all of them), so that a reader
// behind the server hands over one notice for a run of small commits
// instead of one per commit. A table's held keys go out as a notice of
// their own rather than grow past the condition's size, and when the
// table's key changed between the commits.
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
  bool committed() const { return heldCommits_ > 0; }
  // The commits fed since the notices were last taken.
  std::size_t heldCommits() const { return heldCommits_; }
  // The transaction ids of those that changed a table, in commit order.
  const std::vector<std::uint32_t>& heldXids() const { return heldXids_; }
  // Just past the last commit fed: the position to confirm once its
  // notices are sent.
  Lsn commitEnd() const { return commitEnd_; }
  std::int64_t commitTime() const { return commitTime_; }

  // The notices of the commits held, one per table in the order the tables
  // were first changed (a table whose keys did not fit one notice has
  // several); clears them.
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
    // Set at the commit, from the relation as it was then: the table's
    // names, the one key column's identifier (empty for several), and all
    // key columns' names, which must match for keys to merge.
    std::string schema, table, column, shape;
  };

  // The positions of the relation's key columns; empty when it has none.
  std::vector<std::size_t> keyColumns(const Relation& relation) const;
  bool addKey(std::uint32_t relationId, const Tuple& tuple, std::string* fault);
  Pending& pendingFor(std::uint32_t relationId);
  void hold(std::uint32_t relationId, Pending& pending);
  static TableNotice noticeOf(const Pending& pending);

  std::size_t maxCondition_;
  std::map<std::string, std::vector<std::string>> configuredKeys_;
  std::map<std::uint32_t, Relation> relations_;
  std::map<std::uint32_t, Pending> pending_;
  std::vector<std::uint32_t> order_;  // relation ids in the order first changed
  // The commits fed and not taken: their keys by relation, in the order the
  // relations were first changed, and the notices already closed.
  std::map<std::uint32_t, Pending> held_;
  std::vector<std::uint32_t> heldOrder_;
  std::vector<TableNotice> closed_;
  std::size_t heldCommits_ = 0;
  std::vector<std::uint32_t> heldXids_;
  std::uint32_t xid_ = 0;  // of the transaction being fed
  bool inTransaction_ = false;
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
