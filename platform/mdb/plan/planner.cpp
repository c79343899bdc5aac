/*
 * Turns a select's condition into one access path plus the conjuncts still to be checked per row.
 * The condition is split at its ANDs, then indexed equality and IN conjuncts compete by rank,
 * ranges are tried if none of those was usable, and ORDER BY is fitted last to whatever path won.
 * The passes share the plan and its rank, so their order matters. Probes and bounds are stored as
 * node numbers, not values, which keeps the plan valid for other literals of the same shape.
 */
#include "platform/mdb/plan/planner.h"

#include <algorithm>

#include "host/mdb_cli.h"
#include "platform/mdb/storage/table.h"

namespace mdb {

namespace {

class Planner {
 public:
  // Dereferences the shape's table, so the table must be set before planning.
  explicit Planner(Shape& s) : s_(s), table_(*s.table) {}

  void run() {
    if (s_.where >= 0) conjuncts(s_.where);
    Plan plan;
    int best = kNone;
    int bestConjunct = -1;
    for (int c : conj_) considerEquality(c, plan, best, bestConjunct);
    // Entered only when no equality or IN path was taken, so bestConjunct is still -1 here and the
    // range conjuncts all reach the residual.
    if (best > kOrderedIn) considerRanges(plan, best);
    considerOrder(plan, best);
    // Only a conjunct that the index probe answers exactly is dropped; the others are kept in the
    // order they were written.
    for (int c : conj_) {
      if (c != bestConjunct) plan.residual.push_back(c);
    }
    s_.plan = std::move(plan);
  }

 private:
  // Ranks, most selective first.
  enum { kHashEq, kOrderedEq, kHashIn, kOrderedIn, kRange2, kRange1, kNone };

  const Node& node(int i) const { return s_.nodes[std::size_t(i)]; }

  // Flattens nested ANDs, so "a and (b and c)" gives three conjuncts. An OR stays whole as one
  // conjunct and can serve only as a filter.
  void conjuncts(int i) {
    const Node& n = node(i);
    if (n.op == Op::And) {
      conjuncts(n.a);
      conjuncts(n.b);
    } else {
      conj_.push_back(i);
    }
  }

  // True when no column occurs anywhere below the node, so it can be evaluated once before any row
  // is read. Operands, IN items and function arguments are all searched.
  bool constant(int i) const {
    const Node& n = node(i);
    if (n.op == Op::Column) return false;
    if (n.a >= 0 && !constant(n.a)) return false;
    if (n.b >= 0 && !constant(n.b)) return false;
    if (n.c >= 0 && !constant(n.c)) return false;
    for (int k = 0; k < n.count; ++k) {
      if (!constant(s_.lists[std::size_t(n.list + k)])) return false;
    }
    return true;
  }

  // The probe's type finds exactly the rows the conjunct accepts, so the
  // conjunct need not be checked again.
  bool exact(int col, int probe) const {
    // An Int32 column compared with a Double literal is not exact: the index may still supply
    // candidates, but the conjunct stays in the residual to decide.
    const SqlType t = node(probe).type;
    switch (table_.column(col).type) {
      case ColType::Int32: return isInteger(t) || t == SqlType::Null;
      case ColType::Double: return isNumeric(t) || t == SqlType::Null;
      case ColType::Text: return t == SqlType::Text || t == SqlType::Null;
    }
    return false;
  }

  void take(Plan& plan, int& best, int& bestConjunct, int rank, Access access, int col, int probe,
            int conjunct, bool isExact) {
    // A lower rank is better, and on a tie the earlier conjunct keeps its place.
    if (rank >= best) return;
    best = rank;
    plan.access = access;
    plan.column = col;
    plan.probe = probe;
    plan.lo = plan.hi = -1;
    // Overwrites the previous winner's number too, so a conjunct that lost its index path goes
    // back to being checked per row.
    bestConjunct = isExact ? conjunct : -1;
  }

  void considerEquality(int c, Plan& plan, int& best, int& bestConjunct) {
    const Node& n = node(c);
    if (n.op == Op::Eq) {
      int col = -1, probe = -1;
      // The column may stand on either side: "5 = id" gives the same probe as "id = 5". Comparing
      // two columns gives no probe.
      if (node(n.a).op == Op::Column && constant(n.b)) {
        col = node(n.a).index;
        probe = n.b;
      } else if (node(n.b).op == Op::Column && constant(n.a)) {
        col = node(n.b).index;
        probe = n.a;
      } else {
        return;
      }
      const int flags = table_.indexFlags(col);
      const bool ex = exact(col, probe);
      // On a column with both kinds of index the hash index wins, even if ORDER BY could have used
      // the ordered one.
      if (flags & kMdbHashIndex)
        take(plan, best, bestConjunct, kHashEq, Access::HashEq, col, probe, c, ex);
      else if (flags & kMdbOrderedIndex)
        take(plan, best, bestConjunct, kOrderedEq, Access::OrderedEq, col, probe, c, ex);
    } else if (n.op == Op::In && node(n.a).op == Op::Column) {
      // One item that depends on a column rules out the index for the whole list.
      for (int k = 0; k < n.count; ++k) {
        if (!constant(s_.lists[std::size_t(n.list + k)])) return;
      }
      const int col = node(n.a).index;
      const int flags = table_.indexFlags(col);
      bool ex = true;
      // A single inexact item keeps the whole IN conjunct in the residual. The IN node itself is
      // passed as the probe, since its items are found through it.
      for (int k = 0; k < n.count; ++k) ex = ex && exact(col, s_.lists[std::size_t(n.list + k)]);
      if (flags & kMdbHashIndex)
        take(plan, best, bestConjunct, kHashIn, Access::HashIn, col, c, c, ex);
      else if (flags & kMdbOrderedIndex)
        take(plan, best, bestConjunct, kOrderedIn, Access::OrderedIn, col, c, c, ex);
    }
  }

  // Bounds from the first range conjuncts on an ordered column; they stay
  // in the residual, so the index bounds only need to be wide enough.
  void considerRanges(Plan& plan, int& best) {
    for (int c : conj_) {
      const Node& n = node(c);
      int col = -1, lo = -1, hi = -1;
      if (n.op == Op::Between && node(n.a).op == Op::Column && constant(n.b) && constant(n.c)) {
        col = node(n.a).index;
        lo = n.b;
        hi = n.c;
      } else if (n.op == Op::Lt || n.op == Op::Le || n.op == Op::Gt || n.op == Op::Ge) {
        bool upper = n.op == Op::Lt || n.op == Op::Le;
        int bound;
        if (node(n.a).op == Op::Column && constant(n.b)) {
          col = node(n.a).index;
          bound = n.b;
        } else if (node(n.b).op == Op::Column && constant(n.a)) {
          col = node(n.b).index;
          bound = n.a;
          // With the column on the right the direction flips: "5 < x" starts as an upper bound and
          // becomes lo = 5.
          upper = !upper;
        } else {
          continue;
        }
        (upper ? hi : lo) = bound;
      } else {
        continue;
      }
      if ((table_.indexFlags(col) & kMdbOrderedIndex) == 0) continue;
      // A later conjunct on the chosen column fills only an open end. "x > 3 and x < 10" becomes
      // one range with both bounds, while "x > 3 and x > 5" keeps lo at 3 and leaves 4 and 5 to
      // the residual.
      if (plan.access == Access::OrderedRange && plan.column == col) {
        if (plan.lo < 0) plan.lo = lo;
        if (plan.hi < 0) plan.hi = hi;
        if (plan.lo >= 0 && plan.hi >= 0) best = kRange2;
        continue;
      }
      const int rank = lo >= 0 && hi >= 0 ? kRange2 : kRange1;
      // Once a one-sided range is held, another column can replace it only with a BETWEEN, which
      // brings both bounds in one conjunct.
      if (rank < best) {
        best = rank;
        plan.access = Access::OrderedRange;
        plan.column = col;
        plan.lo = lo;
        plan.hi = hi;
      }
    }
  }

  void considerOrder(Plan& plan, int best) {
    // An index orders rows by one column, so two or more sort keys gain nothing from it here.
    if (s_.order.size() != 1) return;
    const OrderKey& key = s_.order[0];
    if (node(key.node).op != Op::Column) return;
    const int col = node(key.node).index;
    if ((table_.indexFlags(col) & kMdbOrderedIndex) == 0) return;
    // With no usable condition, walking the ordered index replaces the plain scan and supplies the
    // order.
    if (best == kNone) {
      plan.access = Access::OrderedFull;
      plan.column = col;
    }
    // OrderedEq qualifies because its rows share one key value. OrderedIn is left out, so its rows
    // are not marked as ordered.
    if ((plan.access == Access::OrderedRange || plan.access == Access::OrderedFull ||
         plan.access == Access::OrderedEq) &&
        plan.column == col) {
      plan.indexOrder = true;
      plan.descending = key.descending;
    }
  }

  Shape& s_;
  const Table& table_;
  std::vector<int> conj_;
};

}  // namespace

// Other statement kinds keep the default plan, a scan with no column.
void planShape(Shape& shape) {
  if (shape.kind != StmtKind::Select) return;
  Planner(shape).run();
}

// Parts appear in a fixed order, for example "ordered-range(score) order-desc filter".
std::string describePlan(const Shape& shape) {
  const Plan& p = shape.plan;
  std::string out = accessName(p.access);
  if (p.column >= 0) out += "(" + shape.table->column(p.column).name + ")";
  if (p.indexOrder) out += p.descending ? " order-desc" : " order";
  if (!p.residual.empty()) out += " filter";
  return out;
}

}  // namespace mdb
