#include "platform/mdb/exec/executor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/mdb_cli.h"
#include "platform/mdb/exec/evaluator.h"
#include "platform/mdb/storage/table.h"

namespace mdb {

namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
// Text columns whose texts a scan asks for ahead of the caller's reads.
constexpr int kPrefetchedTexts = 4;
// How far ahead of its tests a typed scan asks for rows.
constexpr std::size_t kScanAheadBytes = 10240;

// An equality probe in the column's own type; false when no row can match.
bool probeKey(ColType type, const Value& v, ColumnKey& key) {
  if (v.isNull()) return false;
  switch (type) {
    case ColType::Int32:
      if (v.type == VT::Int) {
        if (v.u.i < INT32_MIN || v.u.i > INT32_MAX) return false;
        key.i = static_cast<std::int32_t>(v.u.i);
        return true;
      }
      if (v.type == VT::Double) {
        const double d = v.u.d;
        // 3.0 can equal an integer and becomes 3, 3.5 cannot. The negated range test also turns
        // NaN away before the cast, which is undefined for values outside int32.
        if (!(d >= INT32_MIN && d <= INT32_MAX) || d != std::floor(d)) return false;
        key.i = static_cast<std::int32_t>(d);
        return true;
      }
      return false;
    case ColType::Double:
      if (v.type != VT::Int && v.type != VT::Double) return false;
      key.d = canonicalDouble(v.asDouble());
      return true;
    case ColType::Text:
      if (v.type != VT::Text) return false;
      key.t = v.asText();
      return true;
  }
  return false;
}

// A range bound at least as wide as the value asks; `open` when the bound
// does not restrict, false when no row can match.
bool boundKey(ColType type, const Value& v, bool upper, ColumnKey& key, bool& open) {
  open = false;
  if (v.isNull()) return false;
  // An integer column gets its bound rounded outward: col > 2.5 starts at 2, so rows of 2 are
  // found as well and a residual conjunct has to drop them.
  if (type == ColType::Int32) {
    double d = v.asDouble();
    if (v.type == VT::Int) d = static_cast<double>(v.u.i);
    if (d != d) {  // NaN is above every number
      open = true;
      return upper;
    }
    d = upper ? std::ceil(d) : std::floor(d);
    // A bound on the far side of the int32 range leaves no row, and one at or past the near end
    // leaves all: 3e9 as upper bound is open, as lower bound it returns false. What remains fits
    // the cast below.
    if (upper ? d < INT32_MIN : d > INT32_MAX) return false;
    if (upper ? d >= INT32_MAX : d <= INT32_MIN) {
      open = true;
      return true;
    }
    key.i = static_cast<std::int32_t>(d);
    return true;
  }
  if (type == ColType::Double) {
    key.d = canonicalDouble(v.asDouble());
    return true;
  }
  key.t = v.asText();
  return v.type == VT::Text;
}

class Run {
 public:
  Run(const Shape& s, const Value* params, ExecScratch& scratch, std::vector<std::uint32_t>& out)
      : s_(s), table_(*s.table), scratch_(scratch), out_(out) {
    frame_.shape = &s;
    frame_.row = nullptr;
    frame_.params = params;
    frame_.arena = &scratch.arena;
    frame_.nulls = table_.nulls().any() ? &table_.nulls() : nullptr;
  }

  int go() {
    out_.clear();
    std::uint64_t limit = kAll, offset = 0;
    if (int rc = count(s_.limit, limit); rc != kMdbOk) return rc;
    if (int rc = count(s_.offset, offset); rc != kMdbOk) return rc;
    if (offset == kAll) offset = 0;
    const bool sortAfter = !s_.order.empty() && !s_.plan.indexOrder;
    want_ = kAll;
    if (!sortAfter && limit != kAll) want_ = limit > kAll - offset ? kAll : offset + limit;
    if (limit == 0) return kMdbOk;
    if (!s_.plan.residual.empty()) {
      typed_ = scratch_.filter.compile(s_, s_.plan.residual, frame_.params);
      never_ = typed_ < 0;
    }
    if (int rc = collect(); rc != kMdbOk) return rc;
    if (frame_.error != 0) return frame_.error;
    if (sortAfter) {
      if (int rc = sortRows(limit == kAll ? kAll : (limit > kAll - offset ? kAll : offset + limit));
          rc != kMdbOk) {
        return rc;
      }
    }
    if (offset > 0) {
      if (offset >= out_.size()) {
        out_.clear();
      } else {
        out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(offset));
      }
    }
    if (limit != kAll && out_.size() > limit) out_.resize(limit);
    return kMdbOk;
  }

 private:
  // A negative node means the clause is absent. Then, as for NULL, n keeps the caller's default:
  // no limit, or offset 0.
  int count(int node, std::uint64_t& n) {
    if (node < 0) return kMdbOk;
    scratch_.arena.reset();
    const Value v = evaluate(frame_, node);
    if (frame_.error != 0) return frame_.error;
    if (v.isNull()) return kMdbOk;  // LIMIT NULL: no limit
    if (v.u.i < 0) return kMdbBadArgument;
    n = static_cast<std::uint64_t>(v.u.i);
    return kMdbOk;
  }

  // 1 when the residual conjuncts after the typed ones hold for the row, 0
  // when one does not, -1 when one failed (frame_.error says why).
  int restHolds(std::uint32_t slot, const std::uint8_t* row) {
    const std::vector<int>& residual = s_.plan.residual;
    if (std::size_t(typed_) >= residual.size()) return 1;
    frame_.row = row;
    frame_.slot = slot;
    scratch_.arena.reset();
    for (std::size_t k = std::size_t(typed_); k < residual.size(); ++k) {
      if (truth(frame_, residual[k]) != 1) return frame_.error != 0 ? -1 : 0;
    }
    return 1;
  }

  // Adds the row when every residual conjunct holds; false to stop.
  bool offer(std::uint32_t slot) {
    if (never_) return false;
    if (!s_.plan.residual.empty()) {
      const std::uint8_t* row = table_.row(slot);
      if (typed_ > 0 && !scratch_.filter.passes(slot, row)) return true;
      const int holds = restHolds(slot, row);
      if (holds < 0) return false;
      if (holds == 0) return true;
    }
    out_.push_back(slot);
    return out_.size() < want_;
  }

  // For nodes without columns. Text in the result may lie in the arena and lasts until the next
  // reset, here or in offer().
  Value constantValue(int node) {
    frame_.row = nullptr;
    scratch_.arena.reset();
    return evaluate(frame_, node);
  }

  int collect() {
    const Plan& p = s_.plan;
    const ColType colType = p.column >= 0 ? table_.column(p.column).type : ColType::Int32;
    auto offerFn = [this](std::uint32_t slot) { return offer(slot); };
    switch (p.access) {
      case Access::Scan:
        if (never_) return kMdbOk;
        if (typed_ > 0) {
          scanBlocks();
        } else {
          table_.rows().forEachLive(offerFn);
        }
        return kMdbOk;
      case Access::HashEq:
      case Access::OrderedEq: {
        const Value v = constantValue(p.probe);
        if (frame_.error != 0) return frame_.error;
        ColumnKey key;
        if (!probeKey(colType, v, key)) return kMdbOk;
        if (colType == ColType::Text) {
          // The probe's text may live in the arena, which offer() reuses.
          scratch_.sortTexts.assign(key.t.data, key.t.len);
          key.t.data = scratch_.sortTexts.data();
        }
        if (p.access == Access::HashEq) {
          bool going = true;
          table_.hashIndex(p.column)->find(key, [&](std::uint32_t slot) {
            if (going) going = offer(slot);
          });
        } else {
          table_.orderedIndex(p.column)->scan(&key, &key, p.descending, offerFn);
        }
        return kMdbOk;
      }
      case Access::HashIn:
      case Access::OrderedIn: return collectIn(colType);
      case Access::OrderedRange:
      case Access::OrderedFull: {
        ColumnKey lo, hi;
        bool loOpen = true, hiOpen = true;
        std::string loText, hiText;
        if (p.lo >= 0) {
          const Value v = constantValue(p.lo);
          if (frame_.error != 0) return frame_.error;
          if (!boundKey(colType, v, false, lo, loOpen)) return kMdbOk;
          if (colType == ColType::Text) {
            loText.assign(lo.t.data, lo.t.len);
            lo.t.data = loText.data();
          }
        }
        if (p.hi >= 0) {
          const Value v = constantValue(p.hi);
          if (frame_.error != 0) return frame_.error;
          if (!boundKey(colType, v, true, hi, hiOpen)) return kMdbOk;
          if (colType == ColType::Text) {
            hiText.assign(hi.t.data, hi.t.len);
            hi.t.data = hiText.data();
          }
        }
        if (p.access == Access::OrderedFull) return collectInOrder(p.column, p.descending);
        table_.orderedIndex(p.column)->scan(loOpen ? nullptr : &lo, hiOpen ? nullptr : &hi,
                                            p.indexOrder && p.descending, offerFn);
        return kMdbOk;
      }
    }
    return kMdbOk;
  }

  // A scan whose leading residual conjuncts are typed tests: a block of 64
  // rows at a time, then the rest of the conjuncts for the rows that pass.
  void scanBlocks() {
    const RowStore& rows = table_.rows();
    const std::size_t words = rows.liveWords();
    // The caller reads the rows kept after the scan, texts included; texts
    // out of the record are each a miss of their own, so they are asked for
    // as their rows pass, while the scan goes on.
    std::uint32_t textOffsets[kPrefetchedTexts];
    int texts = 0;
    for (int c = 0; c < table_.columnCount() && texts < kPrefetchedTexts; ++c) {
      if (table_.column(c).type == ColType::Text) textOffsets[texts++] = table_.column(c).offset;
    }
    const std::uint32_t stride = table_.recordSize();
    const std::size_t blockBytes = std::size_t(64) * stride;
    const std::size_t ahead = blockBytes >= kScanAheadBytes ? 1 : kScanAheadBytes / blockBytes;
    // Records wider than a line: only the line of each that the first test
    // reads, not every line of the block.
    const std::uint32_t lead = stride > 64 ? scratch_.filter.leadOffset() : 0;
    const std::size_t step = stride > 64 ? stride : 64;
    for (std::size_t w = 0; w < words; ++w) {
      // Pages are small and apart, and the processor's own prefetching
      // stops at the end of each; asked for about 10 KiB ahead of the
      // tests, the rows are there when the tests load them.
      if (w + ahead < words) {
        const std::uint8_t* next = table_.row(static_cast<std::uint32_t>((w + ahead) * 64));
        for (std::size_t b = lead; b < blockBytes; b += step) __builtin_prefetch(next + b);
      }
      std::uint64_t bits = rows.liveWord(w);
      if (bits == 0) continue;
      const std::uint32_t first = static_cast<std::uint32_t>(w * 64);
      for (bits = scratch_.filter.passBlock(first, bits); bits != 0; bits &= bits - 1) {
        const std::uint32_t slot = first + static_cast<std::uint32_t>(__builtin_ctzll(bits));
        const std::uint8_t* row = table_.row(slot);
        const int holds = restHolds(slot, row);
        if (holds < 0) return;
        if (holds == 0) continue;
        for (int k = 0; k < texts; ++k) {
          if (const char* heap = heapPointerOf(row + textOffsets[k])) __builtin_prefetch(heap);
        }
        out_.push_back(slot);
        if (out_.size() >= want_) return;
      }
    }
  }

  // Every row in the order of one column. The index holds no NULL, and
  // NULLs sort above every value: after the index ascending, before it
  // descending, in slot order either way, as a sort would leave them.
  int collectInOrder(int col, bool descending) {
    auto offerNulls = [&] {
      if (!table_.nulls().column(col)) return true;
      bool going = true;
      table_.rows().forEachLive([&](std::uint32_t slot) {
        if (table_.nulls().test(col, slot)) going = offer(slot);
        return going;
      });
      return going && frame_.error == 0;
    };
    // If the NULLs alone already reach want_, or a conjunct failed, the index walk is skipped.
    if (descending && !offerNulls()) return kMdbOk;
    bool going = true;
    table_.orderedIndex(col)->scan(nullptr, nullptr, descending, [&](std::uint32_t slot) {
      going = offer(slot);
      return going;
    });
    if (!descending && going && frame_.error == 0) offerNulls();
    return kMdbOk;
  }

  int collectIn(ColType colType) {
    const Plan& p = s_.plan;
    const Node& in = s_.nodes[std::size_t(p.probe)];
    std::vector<Value>& probes = scratch_.probes;
    probes.clear();
    std::string& texts = scratch_.sortTexts;
    texts.clear();
    for (int k = 0; k < in.count; ++k) {
      const Value v = constantValue(s_.lists[std::size_t(in.list + k)]);
      if (frame_.error != 0) return frame_.error;
      ColumnKey key;
      // NULL and values the column cannot hold are left out: they cannot make a row match.
      if (!probeKey(colType, v, key)) continue;
      Value pv;
      switch (colType) {
        case ColType::Int32: pv = Value::integer(key.i); break;
        case ColType::Double: pv = Value::real(key.d); break;
        case ColType::Text:
          pv = Value::text(nullptr, key.t.len);
          // Keeps the position in place of a pointer, since texts may move its buffer as it grows.
          // The loop after this one turns positions into pointers once nothing more is appended.
          pv.u.i = static_cast<std::int64_t>(texts.size());
          texts.append(key.t.data, key.t.len);
          break;
      }
      probes.push_back(pv);
    }
    if (colType == ColType::Text) {
      for (Value& v : probes) v.u.s = texts.data() + v.u.i;
    }
    // Each value once, so no row is found twice.
    std::sort(probes.begin(), probes.end(),
              [](const Value& a, const Value& b) { return compareValues(a, b) < 0; });
    // unique() removes neighbours only, hence the sort. IN (3, 1, 3.0) on an integer column has
    // become 3, 1, 3 and leaves 1, 3.
    probes.erase(
        std::unique(probes.begin(), probes.end(),
                    [](const Value& a, const Value& b) { return compareValues(a, b) == 0; }),
        probes.end());
    bool going = true;
    for (const Value& v : probes) {
      if (!going) break;
      ColumnKey key;
      probeKey(colType, v, key);
      if (p.access == Access::HashIn) {
        table_.hashIndex(p.column)->find(key, [&](std::uint32_t slot) {
          if (going) going = offer(slot);
        });
      } else {
        table_.orderedIndex(p.column)->scan(&key, &key, false, [&](std::uint32_t slot) {
          going = offer(slot);
          return going;
        });
      }
      if (frame_.error != 0) return frame_.error;
    }
    return kMdbOk;
  }

  // ORDER BY: NULLs sort above every value (PostgreSQL's default), ties keep
  // the order the rows were found in.
  int sortRows(std::uint64_t keep) {
    const std::size_t n = out_.size();
    const std::size_t k = s_.order.size();
    std::vector<Value>& keys = scratch_.sortKeys;
    keys.resize(n * k);
    std::string& texts = scratch_.sortTexts;
    texts.clear();
    // Marks keys whose text may lie in the arena, which is reset for the next row; those are
    // copied to texts. A column's text is used where it is.
    std::vector<std::uint8_t> owned(k, 0);
    for (std::size_t j = 0; j < k; ++j)
      owned[j] = s_.nodes[std::size_t(s_.order[j].node)].op != Op::Column;
    for (std::size_t r = 0; r < n; ++r) {
      frame_.row = table_.row(out_[r]);
      frame_.slot = out_[r];
      scratch_.arena.reset();
      for (std::size_t j = 0; j < k; ++j) {
        Value v = evaluate(frame_, s_.order[j].node);
        if (frame_.error != 0) return frame_.error;
        if (v.type == VT::Text && owned[j]) {
          const std::size_t at = texts.size();
          texts.append(v.u.s, v.len);
          v.u.i = static_cast<std::int64_t>(at);
        }
        keys[r * k + j] = v;
      }
    }
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t j = 0; j < k; ++j) {
        Value& v = keys[r * k + j];
        if (v.type == VT::Text && owned[j]) v.u.s = texts.data() + v.u.i;
      }
    }
    std::vector<std::uint32_t>& idx = scratch_.order;
    idx.resize(n);
    for (std::size_t r = 0; r < n; ++r) idx[r] = static_cast<std::uint32_t>(r);
    auto less = [&](std::uint32_t a, std::uint32_t b) {
      for (std::size_t j = 0; j < k; ++j) {
        const Value& x = keys[a * k + j];
        const Value& y = keys[b * k + j];
        int c;
        // NULL against a value gives 1, so it comes last ascending; descending reverses the order
        // and it comes first.
        if (x.isNull() || y.isNull()) c = x.isNull() == y.isNull() ? 0 : (x.isNull() ? 1 : -1);
        else c = compareValues(x, y);
        if (c != 0) return s_.order[j].descending ? c > 0 : c < 0;
      }
      // std::sort is not stable; the position as last key gives ties a fixed order.
      return a < b;
    };
    // With 1000 rows and keep = 15, only the first 15 are put in order and the rest cut off. From
    // half the rows on, a full sort is used.
    if (keep < n / 2) {
      std::partial_sort(idx.begin(), idx.begin() + std::ptrdiff_t(keep), idx.end(), less);
      idx.resize(keep);
    } else {
      std::sort(idx.begin(), idx.end(), less);
    }
    std::vector<std::uint32_t>& sorted = scratch_.sorted;
    sorted.resize(idx.size());
    for (std::size_t r = 0; r < idx.size(); ++r) sorted[r] = out_[idx[r]];
    out_.swap(sorted);
    return kMdbOk;
  }

  const Shape& s_;
  const Table& table_;
  ExecScratch& scratch_;
  std::vector<std::uint32_t>& out_;
  EvalFrame frame_;
  std::uint64_t want_ = kAll;
  int typed_ = 0;       // leading residual conjuncts that the filter tests
  bool never_ = false;  // one of those passes no row
};

}  // namespace

void prefetchSelect(const Shape& shape, const Value* params) {
  const Plan& p = shape.plan;
  // Only a plain parameter qualifies: its key is at hand without an evaluation, which could fail.
  if (p.access != Access::HashEq || shape.nodes[std::size_t(p.probe)].op != Op::Param) return;
  ColumnKey key;
  if (probeKey(shape.table->column(p.column).type, params[shape.nodes[std::size_t(p.probe)].index],
               key)) {
    shape.table->hashIndex(p.column)->prefetch(key);
  }
}

int executeSelect(const Shape& shape, const Value* params, ExecScratch& scratch,
                  std::vector<std::uint32_t>& out) {
  const Plan& p = shape.plan;
  // The cache's lookup by key: one literal probed in a hash index, nothing
  // else to check or arrange.
  if (p.access == Access::HashEq && p.residual.empty() && shape.order.empty() && shape.limit < 0 &&
      shape.offset < 0 && shape.nodes[std::size_t(p.probe)].op == Op::Param) {
    // Does what go() would do for this plan, and also leaves out empty when the literal cannot
    // match.
    out.clear();
    ColumnKey key;
    if (probeKey(shape.table->column(p.column).type,
                 params[shape.nodes[std::size_t(p.probe)].index], key)) {
      shape.table->hashIndex(p.column)->find(key, [&](std::uint32_t slot) { out.push_back(slot); });
      // The caller reads the row next; a record may straddle two lines.
      if (!out.empty()) {
        const std::uint8_t* row = shape.table->row(out[0]);
        __builtin_prefetch(row);
        __builtin_prefetch(row + shape.table->recordSize() - 1);
      }
    }
    return kMdbOk;
  }
  return Run(shape, params, scratch, out).go();
}

}  // namespace mdb
