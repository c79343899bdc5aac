// A session's parsed shapes by normalised key (open addressing on the key's
// hash). Bounded: when full it starts again empty, which costs re-parsing
// only. Holds one reference per shape. Used by its session's thread only.
#ifndef QVMDB_PLATFORM_MDB_CLI_SHAPE_CACHE_H_
#define QVMDB_PLATFORM_MDB_CLI_SHAPE_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdb/prepared/shape.h"

namespace mdb {

class ShapeCache {
 public:
  ShapeCache() = default;
  ~ShapeCache() { clear(); }
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;

  Shape* find(std::string_view key, std::uint64_t hash) const {
    if (size_ == 0) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
      Shape* s = slots_[pos];
      if (s == nullptr) return nullptr;
      if (s->hash == hash && s->key == key) return s;
    }
  }
  // Adds or replaces the shape with the same key.
  void put(Shape* shape);
  void clear();
  // Clears and gives the table's memory back.
  void releaseMemory() {
    clear();
    std::vector<Shape*>().swap(slots_);
  }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kMaxShapes = 1024;
  std::vector<Shape*> slots_;
  std::size_t size_ = 0;
};

}  // namespace mdb

#endif
