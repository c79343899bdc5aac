/*
 * Keeps the row slots of one column sorted by value in a B+ tree whose leaves are chained both
 * ways, so a range is read leaf by leaf without going back up. An entry is a 64-bit sort key and a
 * slot: unsigned key order comes first, texts with equal keys are compared through their rows, and
 * the slot breaks the last tie, so rows with equal values remain distinct entries. reserve() must
 * succeed before each insert(), which then takes its nodes from the spare lists and cannot run out
 * halfway through a split. Erasing removes a node only once it is empty; half-empty neighbours are
 * not merged. Seeks descend once and return a cursor on the leaf chain.
 */
#include "platform/mdb/storage/ordered_index.h"

#include <cassert>
#include <cstring>
#include <new>

#include "host/mdb_cli.h"

namespace mdb {

namespace {
// Packs the first eight bytes with the first one highest, so that comparing the numbers compares
// the bytes in order: "ab" gives 0x6162000000000000. Shorter texts are padded with zeros. Equal
// prefixes do not prove equal texts, so callers must then compare the texts themselves.
std::uint64_t textPrefix(TextView t) {
  unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b, t.data, t.len < 8 ? t.len : 8);
  std::uint64_t k = 0;
  for (unsigned char c : b) k = (k << 8) | c;
  return k;
}

// The first of a node's `count` entries for which before(key, slot) is
// false: entries are sorted, so before holds for a prefix of them.
template <class Before>
int firstNotBefore(const std::uint64_t* keys, const std::uint32_t* slots, int count,
                   Before before) {
  int lo = 0, hi = count;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (before(keys[mid], slots[mid])) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Maps doubles to integers that sort alike when compared unsigned. Negative values have all bits
// flipped, since their raw bits grow with magnitude; others get the top bit set to stand above
// them. So -2.0 gives 0x3FFFFFFFFFFFFFFF, -1.0 gives 0x400FFFFFFFFFFFFF and 1.0 gives
// 0xBFF0000000000000. NaN gives 0xFFF8000000000000, just above infinity's 0xFFF0000000000000.
std::uint64_t doubleKey(double d) {
  d = canonicalDouble(d);
  std::uint64_t bits;
  if (d != d) {
    bits = 0x7FF8000000000000ULL;  // every NaN is one value
  } else {
    std::memcpy(&bits, &d, 8);
  }
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t(1) << 63);
}
}  // namespace

OrderedIndex::OrderedIndex(ColumnReader column, MemoryBudget& budget)
    : column_(column), budget_(budget) {}

OrderedIndex::~OrderedIndex() {
  if (root_ != nullptr) destroy(root_);
  // Spare nodes are outside the tree, so destroy() does not reach them.
  for (Leaf* l : spareLeaves_) budget_.freePage(l, sizeof(Leaf));
  for (Inner* i : spareInners_) budget_.freePage(i, sizeof(Inner));
}

void OrderedIndex::destroy(Node* n) {
  if (!n->leaf) {
    Inner* in = reinterpret_cast<Inner*>(n);
    // An inner node with `count` separators has count + 1 children, hence the <=.
    for (int i = 0; i <= in->h.count; ++i) destroy(in->child[i]);
    budget_.freePage(in, sizeof(Inner));
  } else {
    budget_.freePage(n, sizeof(Leaf));
  }
}

std::uint64_t OrderedIndex::sortKeyOfSlot(std::uint32_t slot) const {
  switch (column_.type) {
    case ColType::Int32:
      // Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFFFFFF and 0
      // becomes 0x80000000. sortKeyOf must use the same mapping, or probes would miss stored
      // entries.
      return std::uint64_t(static_cast<std::uint32_t>(column_.int32(slot)) ^ 0x80000000u);
    case ColType::Double: return doubleKey(column_.dbl(slot));
    case ColType::Text: return textPrefix(column_.text(slot));
  }
  return 0;
}

std::uint64_t OrderedIndex::sortKeyOf(const ColumnKey& key) const {
  switch (column_.type) {
    case ColType::Int32: return std::uint64_t(static_cast<std::uint32_t>(key.i) ^ 0x80000000u);
    case ColType::Double: return doubleKey(key.d);
    case ColType::Text: return textPrefix(key.t);
  }
  return 0;
}

// The total order of the tree. Rows are read only for two different texts with the same eight-byte
// prefix, so both slots must then still hold their texts. The result is 0 only for the same key
// and slot, which lets erase find one exact entry among duplicates.
int OrderedIndex::compareEntries(std::uint64_t k1, std::uint32_t s1, std::uint64_t k2,
                                 std::uint32_t s2) const {
  if (k1 != k2) return k1 < k2 ? -1 : 1;
  if (column_.type == ColType::Text && s1 != s2) {
    const int c = compareText(column_.text(s1), column_.text(s2));
    if (c != 0) return c;
  }
  return s1 < s2 ? -1 : (s1 > s2 ? 1 : 0);
}

// Compares by value alone, without the slot, so every duplicate of the probe gives 0 and a seek
// can stop before or after the whole run.
int OrderedIndex::compareToProbe(std::uint64_t k, std::uint32_t s, const ColumnKey& probe) const {
  const std::uint64_t pk = sortKeyOf(probe);
  if (k != pk) return k < pk ? -1 : 1;
  if (column_.type == ColType::Text) return compareText(column_.text(s), probe.t);
  return 0;
}

// Takes a leaf that reserve() or recycle() put aside. Its memory may hold old contents, so the
// header and both links are reset; keys and slots beyond `count` are never read.
OrderedIndex::Leaf* OrderedIndex::newLeaf() {
  assert(!spareLeaves_.empty());
  Leaf* l = spareLeaves_.back();
  spareLeaves_.pop_back();
  l->h.count = 0;
  l->h.leaf = true;
  l->prev = l->next = nullptr;
  return l;
}

OrderedIndex::Inner* OrderedIndex::newInner() {
  assert(!spareInners_.empty());
  Inner* in = spareInners_.back();
  spareInners_.pop_back();
  in->h.count = 0;
  in->h.leaf = false;
  return in;
}

// Keeps a few emptied nodes for later inserts and gives the rest back to the budget. nodeBytes_
// includes the spares, so it drops only when a page is really freed. The node must already be
// unlinked from its parent and from the leaf chain.
void OrderedIndex::recycle(Node* n) {
  if (n->leaf) {
    if (spareLeaves_.size() < 4) {
      spareLeaves_.push_back(reinterpret_cast<Leaf*>(n));
    } else {
      budget_.freePage(n, sizeof(Leaf));
      nodeBytes_ -= sizeof(Leaf);
    }
  } else {
    if (spareInners_.size() < std::size_t(height_) + 4) {
      spareInners_.push_back(reinterpret_cast<Inner*>(n));
    } else {
      budget_.freePage(n, sizeof(Inner));
      nodeBytes_ -= sizeof(Inner);
    }
  }
}

// Prepares for one insert only. On kMdbLimitReached the tree is unchanged, and the nodes already
// obtained stay on the spare lists for the next try.
int OrderedIndex::reserve() {
  // An insert splits at most one leaf and every inner node on its path, and
  // may add a root.
  while (spareLeaves_.size() < 1) {
    void* p = budget_.allocPage(sizeof(Leaf));
    if (p == nullptr) return kMdbLimitReached;
    spareLeaves_.push_back(static_cast<Leaf*>(p));
    nodeBytes_ += sizeof(Leaf);
  }
  // height_ counts the inner levels above the leaves, 0 while the root is a leaf. At height 2 a
  // split may reach two inner nodes and add a root, so three spares are needed.
  while (spareInners_.size() < std::size_t(height_) + 1) {
    void* p = budget_.allocPage(sizeof(Inner));
    if (p == nullptr) return kMdbLimitReached;
    spareInners_.push_back(static_cast<Inner*>(p));
    nodeBytes_ += sizeof(Inner);
  }
  return kMdbOk;
}

// The row must already hold its value, because the key is read from it. If the old root splits, a
// new root takes both halves, which is the only way the tree gets taller, so all leaves stay at
// one depth.
void OrderedIndex::insert(std::uint32_t slot) {
  const std::uint64_t k = sortKeyOfSlot(slot);
  if (root_ == nullptr) root_ = &newLeaf()->h;
  std::uint64_t sepKey;
  std::uint32_t sepSlot;
  Node* right = nullptr;
  if (insertInto(root_, k, slot, sepKey, sepSlot, right)) {
    Inner* top = newInner();
    top->h.count = 1;
    top->keys[0] = sepKey;
    top->slots[0] = sepSlot;
    top->child[0] = root_;
    top->child[1] = right;
    root_ = &top->h;
    ++height_;
  }
  ++count_;
}

int OrderedIndex::leafPosition(const Leaf* l, std::uint64_t k, std::uint32_t s) const {
  return firstNotBefore(l->keys, l->slots, l->h.count, [&](std::uint64_t key, std::uint32_t slot) {
    return compareEntries(key, slot, k, s) < 0;
  });
}

// A separator is the lower bound of the child to its right, so an entry equal to it goes right.
// With separators 10 and 20, entry 5 takes child 0, entry 10 child 1 and entry 20 child 2.
int OrderedIndex::childIndex(const Inner* in, std::uint64_t k, std::uint32_t s) const {
  return firstNotBefore(
      in->keys, in->slots, in->h.count,
      [&](std::uint64_t key, std::uint32_t slot) { return compareEntries(key, slot, k, s) <= 0; });
}

// Returns true when `n` had to split; `right` is then the new sibling, and sepKey and sepSlot its
// lower bound, which the caller must add to the parent. On false these outputs carry no meaning.
bool OrderedIndex::insertInto(Node* n, std::uint64_t k, std::uint32_t s, std::uint64_t& sepKey,
                              std::uint32_t& sepSlot, Node*& right) {
  if (n->leaf) {
    Leaf* l = reinterpret_cast<Leaf*>(n);
    const int pos = leafPosition(l, k, s);
    if (l->h.count < kLeafCap) {
      std::memmove(&l->keys[pos + 1], &l->keys[pos],
                   sizeof(std::uint64_t) * std::size_t(l->h.count - pos));
      std::memmove(&l->slots[pos + 1], &l->slots[pos],
                   sizeof(std::uint32_t) * std::size_t(l->h.count - pos));
      l->keys[pos] = k;
      l->slots[pos] = s;
      ++l->h.count;
      return false;
    }
    Leaf* r = newLeaf();
    r->next = l->next;
    r->prev = l;
    if (l->next != nullptr) l->next->prev = r;
    l->next = r;
    if (pos == kLeafCap && r->next == nullptr) {
      // Appending at the right edge: keep the full leaf full.
      r->keys[0] = k;
      r->slots[0] = s;
      r->h.count = 1;
    } else {
      const int mid = kLeafCap / 2;
      const int moved = kLeafCap - mid;
      std::memcpy(r->keys, &l->keys[mid], sizeof(std::uint64_t) * std::size_t(moved));
      std::memcpy(r->slots, &l->slots[mid], sizeof(std::uint32_t) * std::size_t(moved));
      r->h.count = static_cast<std::uint16_t>(moved);
      l->h.count = static_cast<std::uint16_t>(mid);
      // At pos == mid the entry is appended to the left leaf, so a new entry never becomes the
      // right leaf's first. If the capacity were 8, mid would be 4: pos 4 ends the left half, and
      // pos 5 becomes place 1 of the right.
      Leaf* target = pos <= mid ? l : r;
      const int at = pos <= mid ? pos : pos - mid;
      std::memmove(&target->keys[at + 1], &target->keys[at],
                   sizeof(std::uint64_t) * std::size_t(target->h.count - at));
      std::memmove(&target->slots[at + 1], &target->slots[at],
                   sizeof(std::uint32_t) * std::size_t(target->h.count - at));
      target->keys[at] = k;
      target->slots[at] = s;
      ++target->h.count;
    }
    sepKey = r->keys[0];
    sepSlot = r->slots[0];
    right = &r->h;
    return true;
  }

  Inner* in = reinterpret_cast<Inner*>(n);
  const int i = childIndex(in, k, s);
  std::uint64_t childKey;
  std::uint32_t childSlot;
  Node* childRight = nullptr;
  if (!insertInto(in->child[i], k, s, childKey, childSlot, childRight)) return false;

  // Adds a separator at `at` and its right-hand child at at + 1, since the child that split stays
  // at `at`. The node must have room for one more.
  auto put = [](Inner* node, int at, std::uint64_t key, std::uint32_t slot, Node* child) {
    const std::size_t tail = std::size_t(node->h.count - at);
    std::memmove(&node->keys[at + 1], &node->keys[at], sizeof(std::uint64_t) * tail);
    std::memmove(&node->slots[at + 1], &node->slots[at], sizeof(std::uint32_t) * tail);
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of child pointers
    std::memmove(&node->child[at + 2], &node->child[at + 1], sizeof(Node*) * tail);
    node->keys[at] = key;
    node->slots[at] = slot;
    node->child[at + 1] = child;
    ++node->h.count;
  };
  if (in->h.count < kInnerCap) {
    put(in, i, childKey, childSlot, childRight);
    return false;
  }
  Inner* r = newInner();
  // The middle separator moves up and stays in neither half. If the capacity were 8, the left node
  // would keep separators 0 to 3 and children 0 to 4, separator 4 would go up, and the right node
  // would get separators 5 to 7 and children 5 to 8.
  const int mid = kInnerCap / 2;
  const int moved = kInnerCap - mid - 1;
  std::memcpy(r->keys, &in->keys[mid + 1], sizeof(std::uint64_t) * std::size_t(moved));
  std::memcpy(r->slots, &in->slots[mid + 1], sizeof(std::uint32_t) * std::size_t(moved));
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of child pointers
  std::memcpy(r->child, &in->child[mid + 1], sizeof(Node*) * std::size_t(moved + 1));
  r->h.count = static_cast<std::uint16_t>(moved);
  // Must be read before put(), which may shift another separator into this place.
  sepKey = in->keys[mid];
  sepSlot = in->slots[mid];
  in->h.count = static_cast<std::uint16_t>(mid);
  if (i <= mid) {
    put(in, i, childKey, childSlot, childRight);
  } else {
    // Child mid + 1 became the right node's child 0, so indexes shift down by mid + 1.
    put(r, i - mid - 1, childKey, childSlot, childRight);
  }
  right = &r->h;
  return true;
}

// The slot must be in the index and its row must still hold the value it was inserted with: both
// the key and the comparison of long texts are read from the row. Call it before the row is
// changed or its text released.
void OrderedIndex::erase(std::uint32_t slot) {
  if (root_ == nullptr) return;
  const std::uint64_t k = sortKeyOfSlot(slot);
  if (eraseFrom(root_, k, slot)) {
    recycle(root_);
    root_ = nullptr;
    height_ = 0;
  } else {
    // A root with no separators has a single child, which takes its place. This repeats because
    // nodes further down may also have been left with one child.
    while (!root_->leaf && root_->count == 0) {
      Inner* in = reinterpret_cast<Inner*>(root_);
      root_ = in->child[0];
      --height_;
      recycle(&in->h);
    }
  }
  --count_;
}

// Returns true when `n` has become empty and the caller must drop and recycle it. An emptied leaf
// has by then taken itself out of the chain.
bool OrderedIndex::eraseFrom(Node* n, std::uint64_t k, std::uint32_t s) {
  if (n->leaf) {
    Leaf* l = reinterpret_cast<Leaf*>(n);
    const int lo = leafPosition(l, k, s);
    assert(lo < l->h.count && l->slots[lo] == s);
    if (lo >= l->h.count || l->slots[lo] != s) return false;
    const std::size_t tail = std::size_t(l->h.count - lo - 1);
    std::memmove(&l->keys[lo], &l->keys[lo + 1], sizeof(std::uint64_t) * tail);
    std::memmove(&l->slots[lo], &l->slots[lo + 1], sizeof(std::uint32_t) * tail);
    --l->h.count;
    if (l->h.count > 0) return false;
    if (l->prev != nullptr) l->prev->next = l->next;
    if (l->next != nullptr) l->next->prev = l->prev;
    return true;
  }
  Inner* in = reinterpret_cast<Inner*>(n);
  const int i = childIndex(in, k, s);
  if (!eraseFrom(in->child[i], k, s)) {
    // Separators compare against their rows (a text's tail), so none may
    // name a row that leaves the tree: the erased entry's place as the
    // lower bound of child i goes to that subtree's new first entry.
    if (i > 0 && in->slots[i - 1] == s && in->keys[i - 1] == k) {
      const Node* m = in->child[i];
      while (!m->leaf) m = reinterpret_cast<const Inner*>(m)->child[0];
      const Leaf* first = reinterpret_cast<const Leaf*>(m);
      in->keys[i - 1] = first->keys[0];
      in->slots[i - 1] = first->slots[0];
    }
    return false;
  }
  recycle(in->child[i]);
  if (in->h.count == 0) return true;  // its only child is gone
  // Drop the child and the separator that bounds it (the left one, or for
  // the first child the one to its right).
  const int key = i > 0 ? i - 1 : 0;
  // With separators A, B, C and children 0 to 3, losing child 2 drops B and leaves A, C over
  // children 0, 1 and 3.
  const std::size_t keyTail = std::size_t(in->h.count - key - 1);
  std::memmove(&in->keys[key], &in->keys[key + 1], sizeof(std::uint64_t) * keyTail);
  std::memmove(&in->slots[key], &in->slots[key + 1], sizeof(std::uint32_t) * keyTail);
  const std::size_t childTail = std::size_t(in->h.count - i);
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of child pointers
  std::memmove(&in->child[i], &in->child[i + 1], sizeof(Node*) * childTail);
  --in->h.count;
  return false;
}

OrderedIndex::Cursor OrderedIndex::first() const {
  if (root_ == nullptr) return {nullptr, 0};
  const Node* n = root_;
  while (!n->leaf) n = reinterpret_cast<const Inner*>(n)->child[0];
  const Leaf* l = reinterpret_cast<const Leaf*>(n);
  return l->h.count > 0 ? Cursor{l, 0} : Cursor{nullptr, 0};
}

OrderedIndex::Cursor OrderedIndex::last() const {
  if (root_ == nullptr) return {nullptr, 0};
  const Node* n = root_;
  while (!n->leaf) {
    const Inner* in = reinterpret_cast<const Inner*>(n);
    n = in->child[in->h.count];
  }
  const Leaf* l = reinterpret_cast<const Leaf*>(n);
  return l->h.count > 0 ? Cursor{l, l->h.count - 1} : Cursor{nullptr, 0};
}

// A null leaf in the result means that no entry qualifies. Separators are tested with the same
// predicate as entries, so a non-strict seek goes left of a separator equal to the probe, where
// earlier duplicates may be.
OrderedIndex::Cursor OrderedIndex::seekGE(const ColumnKey& probe, bool strict) const {
  if (root_ == nullptr) return {nullptr, 0};
  // Non-strict: the first entry >= probe; strict: the first entry > probe.
  auto before = [&](std::uint64_t k, std::uint32_t s) {
    const int c = compareToProbe(k, s, probe);
    return strict ? c <= 0 : c < 0;
  };
  const Node* n = root_;
  while (!n->leaf) {
    const Inner* in = reinterpret_cast<const Inner*>(n);
    const int lo = firstNotBefore(in->keys, in->slots, in->h.count, before);
    n = in->child[lo];
  }
  const Leaf* l = reinterpret_cast<const Leaf*>(n);
  const int lo = firstNotBefore(l->keys, l->slots, l->h.count, before);
  Cursor c{l, lo};
  // The descent can end one leaf early. With leaves {1, 3} and {5, 7} and separator 5, a
  // non-strict seek for 5 passes the end of the first leaf, and the answer is the first entry of
  // the next.
  if (lo == l->h.count) c = Cursor{l->next, 0};
  return c;
}

// Finds the last entry with a value <= probe by stepping back from the first greater one. If none
// is greater, that is the last entry of all; if all are greater, the step back leaves a null leaf.
OrderedIndex::Cursor OrderedIndex::seekLE(const ColumnKey& probe) const {
  Cursor c = seekGE(probe, true);
  if (c.leaf == nullptr) return last();
  retreat(c);
  return c;
}

// The cursor must have a leaf. Place 0 of the next leaf needs no check, since a leaf in the chain
// is never left empty. Inserts and erases shift entries, so a cursor must not be kept across them.
void OrderedIndex::advance(Cursor& c) {
  if (++c.pos >= c.leaf->h.count) {
    c.leaf = c.leaf->next;
    c.pos = 0;
  }
}

void OrderedIndex::retreat(Cursor& c) {
  if (c.pos > 0) {
    --c.pos;
    return;
  }
  c.leaf = c.leaf->prev;
  c.pos = c.leaf != nullptr ? c.leaf->h.count - 1 : 0;
}

// Checks the tree from the root, then the leaf chain in both directions, against count_. It visits
// every entry and reads its row.
bool OrderedIndex::verify() const {
  if (root_ == nullptr) return count_ == 0;
  int leafDepth = -1;
  std::size_t entries = 0;
  if (!verifyNode(root_, 0, leafDepth, entries)) return false;
  if (entries != count_) return false;
  // The leaf chain is in order both ways.
  std::size_t walked = 0;
  bool havePrev = false;
  std::uint64_t pk = 0;
  std::uint32_t ps = 0;
  for (Cursor c = first(); c.leaf != nullptr; advance(c)) {
    const std::uint64_t k = c.leaf->keys[c.pos];
    const std::uint32_t s = c.leaf->slots[c.pos];
    // Equality fails too: the same key and slot twice would mean that a row was inserted twice.
    if (havePrev && compareEntries(pk, ps, k, s) >= 0) return false;
    // Fails when a row's value was changed without erasing and inserting its entry again.
    if (k != sortKeyOfSlot(s)) return false;
    havePrev = true;
    pk = k;
    ps = s;
    ++walked;
  }
  std::size_t back = 0;
  for (Cursor c = last(); c.leaf != nullptr; retreat(c)) ++back;
  return walked == count_ && back == count_;
}

bool OrderedIndex::verifyNode(const Node* n, int depth, int& leafDepth,
                              std::size_t& entries) const {
  if (n->leaf) {
    // The first leaf reached sets the depth that all the others must have.
    if (leafDepth < 0) leafDepth = depth;
    if (leafDepth != depth) return false;
    if (n->count == 0 && n != root_) return false;
    entries += n->count;
    return true;
  }
  const Inner* in = reinterpret_cast<const Inner*>(n);
  for (int i = 0; i <= in->h.count; ++i) {
    if (!verifyNode(in->child[i], depth + 1, leafDepth, entries)) return false;
  }
  // Every separator is above its left subtree and at most its right one's
  // first entry, which it must equal or precede.
  for (int i = 0; i < in->h.count; ++i) {
    // The left subtree's greatest entry is the last one of its rightmost leaf, and the right
    // subtree's least is the first one of its leftmost leaf. Checking these two is enough, as the
    // order inside the leaves is checked by verify().
    const Node* l = in->child[i];
    while (!l->leaf) {
      const Inner* li = reinterpret_cast<const Inner*>(l);
      l = li->child[li->h.count];
    }
    const Node* r = in->child[i + 1];
    while (!r->leaf) r = reinterpret_cast<const Inner*>(r)->child[0];
    const Leaf* ll = reinterpret_cast<const Leaf*>(l);
    const Leaf* rl = reinterpret_cast<const Leaf*>(r);
    if (ll->h.count == 0 || rl->h.count == 0) return false;
    if (compareEntries(ll->keys[ll->h.count - 1], ll->slots[ll->h.count - 1], in->keys[i],
                       in->slots[i]) >= 0) {
      return false;
    }
    if (compareEntries(in->keys[i], in->slots[i], rl->keys[0], rl->slots[0]) > 0) return false;
  }
  return depth <= height_;
}

}  // namespace mdb
