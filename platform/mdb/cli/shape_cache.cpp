/*
 * Stores shapes by linear probing in 2048 slots for at most 1024 entries, so a probe always
 * reaches a null slot and ends.
 */
#include "platform/mdb/cli/shape_cache.h"

namespace mdb {

void ShapeCache::put(Shape* shape) {
  if (slots_.empty()) slots_.assign(kMaxShapes * 2, nullptr);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = shape->hash & mask;; pos = (pos + 1) & mask) {
    Shape*& s = slots_[pos];
    if (s != nullptr && s->hash == shape->hash && s->key == shape->key) {
      // Retained before the release, since the slot may already hold this very shape.
      retain(shape);
      release(s);
      s = shape;
      return;
    }
    if (s == nullptr) break;
  }
  if (size_ >= kMaxShapes) clear();
  for (std::size_t pos = shape->hash & mask;; pos = (pos + 1) & mask) {
    if (slots_[pos] == nullptr) {
      retain(shape);
      slots_[pos] = shape;
      ++size_;
      return;
    }
  }
}

void ShapeCache::clear() {
  for (Shape*& s : slots_) {
    release(s);
    s = nullptr;
  }
  size_ = 0;
}

}  // namespace mdb
