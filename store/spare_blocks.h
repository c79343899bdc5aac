// Memory that every local read takes and gives back: the text buffers of its
// bound columns and its result set. Blocks given back are kept per thread, a
// few of each size, for that thread's next read. At these sizes (2 and 10
// KiB) the C heap serves a block slowly, and a heap that grows and shrinks at
// every read of every thread goes to the system each time, where the threads
// queue on the process's address space: reads on many cores then stop
// scaling.
//
// Any thread; a block may be given back on another thread than the one that
// took it (it is then kept there). Blocks are plain memory of
// operator new(size, std::nothrow).
#ifndef QVMDB_STORE_SPARE_BLOCKS_H_
#define QVMDB_STORE_SPARE_BLOCKS_H_

#include <cstddef>

// A block of `size` bytes, uninitialised; NULL when memory is short.
void* takeSpareBlock(std::size_t size) noexcept;
// Gives back a block that takeSpareBlock(size) returned (NULL is ignored).
void giveSpareBlock(void* block, std::size_t size) noexcept;

#endif  // QVMDB_STORE_SPARE_BLOCKS_H_
