// The plug-in's allocations that may fail: each gives NULL instead of
// throwing, and the caller takes the failure branch. Every one goes through
// here so that a test build can make any chosen one of them fail; the
// plug-in itself is built with the plain nothrow new.
#ifndef QVMDB_COMMON_FALLIBLE_NEW_H_
#define QVMDB_COMMON_FALLIBLE_NEW_H_

#include <cstddef>
#include <new>
#include <utility>

namespace qvalloc {

#if defined(QVMDB_ALLOCATION_FAULTS)
// Defined by the test program that builds the plug-in's units with faults:
// true when the allocation at hand is to fail.
bool refuse();
#else
constexpr bool refuse() { return false; }
#endif

// A new T, or NULL.
template <class T, class... Args>
T* make(Args&&... args) {
  if (refuse()) return nullptr;
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

// `count` value-initialised elements (zeros), or NULL; freed with delete[].
template <class T>
T* makeArray(std::size_t count) {
  if (refuse()) return nullptr;
  return new (std::nothrow) T[count]();
}

// `count` elements left uninitialised, for buffers written before read.
template <class T>
T* makeBuffer(std::size_t count) {
  if (refuse()) return nullptr;
  return new (std::nothrow) T[count];
}

}  // namespace qvalloc

#endif  // QVMDB_COMMON_FALLIBLE_NEW_H_
