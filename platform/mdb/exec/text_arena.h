// Scratch memory for texts computed while evaluating one row (upper(),
// ||, substr() ...). Blocks are kept between rows; reset() makes the space
// reusable, so steady-state evaluation does not allocate. Owned by one
// statement.
#ifndef QVMDB_PLATFORM_MDB_EXEC_TEXT_ARENA_H_
#define QVMDB_PLATFORM_MDB_EXEC_TEXT_ARENA_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace mdb {

class TextArena {
 public:
  char* alloc(std::size_t n) {
    if (current_ < blocks_.size() && used_ + n <= blocks_[current_].size) {
      char* p = blocks_[current_].data.get() + used_;
      used_ += n;
      return p;
    }
    return grow(n);
  }
  void reset() {
    current_ = 0;
    used_ = 0;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };
  char* grow(std::size_t n) {
    // Later blocks may still be free from an earlier, larger row.
    while (++current_ < blocks_.size()) {
      if (blocks_[current_].size >= n) {
        used_ = n;
        return blocks_[current_].data.get();
      }
    }
    const std::size_t size = n > kBlock ? n : kBlock;
    blocks_.push_back({std::unique_ptr<char[]>(new char[size]), size});
    current_ = blocks_.size() - 1;
    used_ = n;
    return blocks_[current_].data.get();
  }

  static constexpr std::size_t kBlock = std::size_t{16} * 1024;
  std::vector<Block> blocks_;
  std::size_t current_ = 0;
  std::size_t used_ = 0;
};

}  // namespace mdb

#endif
