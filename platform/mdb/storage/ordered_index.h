// Ordered index over one column: a B+tree of (sort key, slot) entries. The
// sort key is the value itself for numbers and the first 8 bytes for texts
// (ties are settled against the rows); the slot makes every entry unique.
// Leaves are doubly linked for ascending and descending walks; a leaf that
// empties is unlinked at once, so no walk meets an empty leaf. Appending in
// key order fills leaves completely. Writers call it under the exclusive
// hold, readers under the shared hold.
#ifndef QVMDB_PLATFORM_MDB_STORAGE_ORDERED_INDEX_H_
#define QVMDB_PLATFORM_MDB_STORAGE_ORDERED_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mdb/storage/memory_budget.h"
#include "platform/mdb/storage/schema.h"

namespace mdb {

class OrderedIndex {
 public:
  OrderedIndex(ColumnReader column, MemoryBudget& budget);
  ~OrderedIndex();
  OrderedIndex(const OrderedIndex&) = delete;
  OrderedIndex& operator=(const OrderedIndex&) = delete;

  // Makes sure the next insert() cannot run out of memory: 0 or
  // kMdbLimitReached.
  int reserve();
  void insert(std::uint32_t slot);
  void erase(std::uint32_t slot);

  // Calls f(slot) for rows with lo <= value <= hi (a null bound is open), in
  // ascending or descending order, while f returns true.
  template <class F>
  void scan(const ColumnKey* lo, const ColumnKey* hi, bool descending, F&& f) const {
    if (!descending) {
      Cursor c = lo ? seekGE(*lo, false) : first();
      while (c.leaf != nullptr) {
        if (hi && compareToProbe(c.leaf->keys[c.pos], c.leaf->slots[c.pos], *hi) > 0) return;
        if (!f(c.leaf->slots[c.pos])) return;
        advance(c);
      }
    } else {
      Cursor c = hi ? seekLE(*hi) : last();
      while (c.leaf != nullptr) {
        if (lo && compareToProbe(c.leaf->keys[c.pos], c.leaf->slots[c.pos], *lo) < 0) return;
        if (!f(c.leaf->slots[c.pos])) return;
        retreat(c);
      }
    }
  }

  std::size_t bytes() const { return nodeBytes_; }
  std::size_t size() const { return count_; }
  // Checks the tree's order and shape; for tests.
  bool verify() const;

 private:
  static constexpr int kLeafCap = 60;
  static constexpr int kInnerCap = 60;
  struct Node {
    std::uint16_t count;
    bool leaf;
  };
  struct Leaf {
    Node h;
    Leaf* prev;
    Leaf* next;
    std::uint64_t keys[kLeafCap];
    std::uint32_t slots[kLeafCap];
  };
  struct Inner {
    Node h;
    std::uint64_t keys[kInnerCap];
    std::uint32_t slots[kInnerCap];
    Node* child[kInnerCap + 1];
  };
  struct Cursor {
    const Leaf* leaf;
    int pos;
  };

  std::uint64_t sortKeyOfSlot(std::uint32_t slot) const;
  std::uint64_t sortKeyOf(const ColumnKey& key) const;
  int compareEntries(std::uint64_t k1, std::uint32_t s1, std::uint64_t k2, std::uint32_t s2) const;
  int compareToProbe(std::uint64_t k, std::uint32_t s, const ColumnKey& probe) const;
  // The place of entry (k, s) in a leaf: its first entry not below it.
  int leafPosition(const Leaf* l, std::uint64_t k, std::uint32_t s) const;
  // The child of an inner node whose subtree holds entry (k, s): children
  // lie right of the separators that are not above the entry.
  int childIndex(const Inner* in, std::uint64_t k, std::uint32_t s) const;

  Cursor first() const;
  Cursor last() const;
  Cursor seekGE(const ColumnKey& probe, bool strict) const;
  Cursor seekLE(const ColumnKey& probe) const;
  static void advance(Cursor& c);
  static void retreat(Cursor& c);

  Leaf* newLeaf();
  Inner* newInner();
  void recycle(Node* n);
  bool insertInto(Node* n, std::uint64_t k, std::uint32_t s, std::uint64_t& sepKey,
                  std::uint32_t& sepSlot, Node*& right);
  bool eraseFrom(Node* n, std::uint64_t k, std::uint32_t s);  // true: n is empty now
  void destroy(Node* n);
  bool verifyNode(const Node* n, int depth, int& leafDepth, std::size_t& entries) const;

  ColumnReader column_;
  MemoryBudget& budget_;
  Node* root_ = nullptr;
  int height_ = 0;  // inner levels above the leaves
  std::size_t count_ = 0;
  std::size_t nodeBytes_ = 0;
  std::vector<Leaf*> spareLeaves_;
  std::vector<Inner*> spareInners_;
};

}  // namespace mdb

#endif
