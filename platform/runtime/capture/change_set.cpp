/*
 * Turns decoded pgoutput messages into SQL conditions naming the changed rows, in three stages.
 * Between a begin and its commit, feed collects key terms per relation in pending_. At the commit,
 * hold merges them into held_, closing a notice early where merging would not work. takeNotices
 * then renders closed and held entries and empties both. Relation descriptions outlive
 * transactions, and each change is checked against them, so a relation message must come before
 * the first change that uses its id.
 */
#include "platform/runtime/capture/change_set.h"

#include <cctype>
#include <utility>

namespace qvrt {
namespace capture {
namespace {

// The built-in numeric types, whose text form is a literal as it stands.
bool isNumericType(std::uint32_t oid) {
  switch (oid) {
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 26:    // oid
    case 700:   // float4
    case 701:   // float8
    case 1700:  // numeric
      return true;
    default: return false;
  }
}

// Digits with an optional sign, point and exponent: what the server writes
// for a finite number. NaN and Infinity are quoted, as the server reads them.
bool looksNumeric(const std::string& text) {
  // One pass over sign, digits, point, digits and exponent; the text counts only if the pass ends
  // at its end. "1.5e-3" passes, while "." has no digit, "1e" no exponent digit, and "NaN" stops
  // at its first letter.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    bool exponent = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
      ++i, exponent = true;
    if (!exponent) return false;
  }
  return i == text.size();
}

std::string qualified(const Relation& relation) { return relation.schema + "." + relation.name; }

}  // namespace

// The text is left bare only when both type and form are numeric, so NaN in a float8 column
// becomes 'NaN', and 42 in a text column becomes '42'. O'Brien comes out as 'O''Brien'.
std::string sqlLiteral(const std::string& value, std::uint32_t typeOid) {
  if (isNumericType(typeOid) && looksNumeric(value)) return value;
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

// PostgreSQL folds unquoted names to lower case, so userId must be written "userId" to still match
// its column. A quote inside the name is doubled.
std::string sqlIdentifier(const std::string& name) {
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
  for (char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
      plain = false;
    }
  }
  if (plain) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void ChangeSet::setKeyColumns(const std::string& qualifiedName, std::vector<std::string> columns) {
  // An empty list still counts as an entry: keyColumns finds it, returns no positions, and the
  // table's changes become whole-table notices.
  configuredKeys_[qualifiedName] = std::move(columns);
}

std::vector<std::size_t> ChangeSet::keyColumns(const Relation& relation) const {
  std::vector<std::size_t> positions;
  // Configured columns replace the replica identity's rather than add to it, and positions follow
  // the configured order.
  const auto configured = configuredKeys_.find(qualified(relation));
  if (configured != configuredKeys_.end()) {
    for (const std::string& name : configured->second) {
      std::size_t i = 0;
      while (i < relation.columns.size() && relation.columns[i].name != name) ++i;
      // A configured column the table lacks: its rows cannot be named.
      if (i == relation.columns.size()) return {};
      positions.push_back(i);
    }
    return positions;
  }
  for (std::size_t i = 0; i < relation.columns.size(); ++i) {
    if (relation.columns[i].key) positions.push_back(i);
  }
  return positions;
}

// pending_ and order_ grow together here, so every id in order_ has an entry. The returned
// reference stays valid while other relations are added, as std::map does not move its elements.
ChangeSet::Pending& ChangeSet::pendingFor(std::uint32_t relationId) {
  auto found = pending_.find(relationId);
  if (found == pending_.end()) {
    order_.push_back(relationId);
    found = pending_.emplace(relationId, Pending()).first;
  }
  return found->second;
}

bool ChangeSet::addKey(std::uint32_t relationId, const Tuple& tuple, std::string* fault) {
  const auto relation = relations_.find(relationId);
  if (relation == relations_.end()) {
    *fault = "a change of relation " + std::to_string(relationId) + " that was never described";
    return false;
  }
  if (tuple.size() != relation->second.columns.size()) {
    *fault = "a change of " + qualified(relation->second) + " with " +
             std::to_string(tuple.size()) + " columns where it has " +
             std::to_string(relation->second.columns.size());
    return false;
  }
  Pending& pending = pendingFor(relationId);
  // The rows no longer matter once the whole table is named, but the checks above still run so
  // that a malformed tuple is reported.
  if (pending.wholeTable) return true;
  const std::vector<std::size_t> positions = keyColumns(relation->second);
  bool named = !positions.empty();
  for (std::size_t position : positions) {
    // 'u' marks an unchanged TOASTed value, which arrives without its text; a key with such a part
    // cannot name the row.
    if (tuple[position].kind == 'u') named = false;
  }
  std::string term;
  if (named && positions.size() == 1) {
    const TupleValue& value = tuple[positions[0]];
    if (value.kind == 'n') {
      // A null cannot be matched from inside an "in" list, so it is kept as a flag and noticeOf
      // adds "is null" for it.
      pending.nullKey = true;
      return true;
    }
    term = sqlLiteral(value.text, relation->second.columns[positions[0]].typeOid);
  } else if (named) {
    term = "(";
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const RelationColumn& column = relation->second.columns[positions[i]];
      const TupleValue& value = tuple[positions[i]];
      if (i > 0) term += " and ";
      term += sqlIdentifier(column.name);
      // "= null" is never true in SQL, so a null part of a composite key needs its own form.
      term += value.kind == 'n' ? " is null" : " = " + sqlLiteral(value.text, column.typeOid);
    }
    term += ")";
  }
  if (named && pending.seen.insert(term).second) {
    pending.keys.push_back(term);
    // The 4 allows for the longest separator, " or ". With the default limit of 65536, distinct
    // seven-digit keys count 11 each, so the 5958th (65538) turns the entry into a whole-table
    // one.
    pending.conditionBytes += term.size() + 4;
  }
  if (!named || pending.conditionBytes > maxCondition_) {
    pending.wholeTable = true;
    pending.keys.clear();
    pending.seen.clear();
  }
  return true;
}

bool ChangeSet::feed(const Message& message, std::string* fault) {
  const bool change =
      message.kind == 'I' || message.kind == 'U' || message.kind == 'D' || message.kind == 'T';
  if (change && !inTransaction_) {
    *fault = std::string("a change ('") + message.kind + "') outside a transaction";
    return false;
  }
  switch (message.kind) {
    case 'B':
      inTransaction_ = true;
      xid_ = message.xid;
      // Drops whatever a transaction that never reached its commit had collected.
      pending_.clear();
      order_.clear();
      return true;
    case 'R': relations_[message.relation.id] = message.relation; return true;
    case 'I': return addKey(message.relationId, message.newTuple, fault);
    case 'U':
      // A changed key sends the old one too: both rows are named, the one
      // that went and the one that came.
      if (message.oldKind != 0 && !addKey(message.relationId, message.oldTuple, fault)) {
        return false;
      }
      return addKey(message.relationId, message.newTuple, fault);
    case 'D': return addKey(message.relationId, message.oldTuple, fault);
    case 'T':
      for (std::uint32_t id : message.truncated) {
        if (relations_.count(id) == 0) {
          *fault = "a truncate of relation " + std::to_string(id) + " that was never described";
          return false;
        }
        Pending& pending = pendingFor(id);
        pending.wholeTable = true;
        pending.keys.clear();
        pending.seen.clear();
      }
      return true;
    case 'C':
      if (!inTransaction_) {
        *fault = "a commit outside a transaction";
        return false;
      }
      break;
    default: return true;
  }
  // Only a commit gets here; all other kinds have returned from the switch.
  inTransaction_ = false;
  ++heldCommits_;
  // A commit that changed no table still counts as held and moves commitEnd_, so its position can
  // be confirmed though it yields no notice.
  if (!order_.empty()) heldXids_.push_back(xid_);
  commitEnd_ = message.endLsn;
  commitTime_ = message.timestamp;
  for (std::uint32_t id : order_) {
    const Relation& relation = relations_[id];
    Pending& pending = pending_[id];
    pending.schema = relation.schema;
    pending.table = relation.name;
    const std::vector<std::size_t> positions = keyColumns(relation);
    // For key columns a and b the shape is "a,b,"; hold compares it to tell whether two commits'
    // terms speak of the same columns.
    for (std::size_t position : positions) pending.shape += relation.columns[position].name + ",";
    if (positions.size() == 1) pending.column = sqlIdentifier(relation.columns[positions[0]].name);
    hold(id, pending);
  }
  pending_.clear();
  order_.clear();
  return true;
}

void ChangeSet::hold(std::uint32_t relationId, Pending& pending) {
  const auto found = held_.find(relationId);
  if (found == held_.end()) {
    heldOrder_.push_back(relationId);
    held_.emplace(relationId, std::move(pending));
    return;
  }
  Pending& held = found->second;
  // The sum counts keys present on both sides twice, so it may close a notice a little early. Held
  // 40000 and new 30000 make 70000, over 65536, and the held keys go out on their own. A
  // whole-table side carries no keys and always fits.
  const bool fits = held.wholeTable || pending.wholeTable ||
                    held.conditionBytes + pending.conditionBytes <= maxCondition_;
  if (held.shape != pending.shape || held.table != pending.table || held.schema != pending.schema ||
      !fits) {
    // Merged, the keys would name rows by columns they are not of, or
    // grow into a whole-table notice that two notices spare.
    closed_.push_back(noticeOf(held));
    // The new keys take over the entry, and the table keeps its place in heldOrder_.
    held = std::move(pending);
    return;
  }
  if (held.wholeTable) return;
  if (pending.wholeTable) {
    held.wholeTable = true;
    held.keys.clear();
    held.seen.clear();
    return;
  }
  for (std::string& key : pending.keys) {
    if (!held.seen.insert(key).second) continue;
    held.conditionBytes += key.size() + 4;
    held.keys.push_back(std::move(key));
  }
  held.nullKey = held.nullKey || pending.nullKey;
}

TableNotice ChangeSet::noticeOf(const Pending& pending) {
  TableNotice notice{pending.schema, pending.table, std::string()};
  // An empty condition means the whole table. A narrower entry never renders empty, because addKey
  // leaves each one with a key, nullKey or wholeTable set.
  if (pending.wholeTable) return notice;
  std::string& condition = notice.condition;
  // With one key column this gives "id in (1, 2) or id is null"; composite terms carry their own
  // parentheses and are joined by " or ".
  if (!pending.column.empty()) {
    if (!pending.keys.empty()) {
      condition = pending.column + " in (";
      for (std::size_t i = 0; i < pending.keys.size(); ++i) {
        condition += (i > 0 ? ", " : "") + pending.keys[i];
      }
      condition += ")";
    }
    if (pending.nullKey) {
      condition += (condition.empty() ? "" : " or ") + pending.column + " is null";
    }
  } else {
    for (std::size_t i = 0; i < pending.keys.size(); ++i) {
      condition += (i > 0 ? " or " : "") + pending.keys[i];
    }
  }
  return notice;
}

std::vector<TableNotice> ChangeSet::takeNotices() {
  std::vector<TableNotice> taken;
  // Closed notices go first, so a table's earlier keys precede its later ones. An open transaction
  // in pending_ is untouched, and commitEnd_ and commitTime_ stay readable, but heldXids_ must be
  // read before this call.
  taken.swap(closed_);
  for (std::uint32_t id : heldOrder_) taken.push_back(noticeOf(held_[id]));
  held_.clear();
  heldOrder_.clear();
  heldCommits_ = 0;
  heldXids_.clear();
  return taken;
}

}  // namespace capture
}  // namespace qvrt
