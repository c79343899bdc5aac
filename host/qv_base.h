// Common definitions shared by every host interface: fixed-width integers,
// the calling convention of interface slots and the base interface IKnown.
#ifndef QVMDB_HOST_QV_BASE_H_
#define QVMDB_HOST_QV_BASE_H_

#include <cstdint>

// Interface slots and exported functions use the platform's default calling
// convention on x86-64 (there is only one on both Windows and System V).
#if defined(_WIN32)
#define QV_EXPORT extern "C" __declspec(dllexport)
#else
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using int32 = std::int32_t;
using int64 = std::int64_t;

// Base of every interface. Objects are used through a pointer to their table
// of operations; slots are counted from 0 and their order is fixed.
//
// Interfaces have no public destructor: an object is disposed of through
// Release, never with delete on an interface pointer.
class IKnown {
 public:
  // Slot 0. Looks up another interface of the same component by its exact,
  // case-sensitive identifier. Returns 1 and stores the object in *out when
  // found; returns 0 otherwise (what happens to *out depends on the object).
  // No reference is added to the object handed out.
  virtual int32 QueryInterface(const char* id, void** out) = 0;
  // Slot 1. Adds a reference where the object counts them.
  virtual int32 AddRef() = 0;
  // Slot 2. Drops a reference; an object whose count reaches zero, or one that
  // counts nothing, is destroyed. The pointer must not be used afterwards.
  virtual int32 Release() = 0;

 protected:
  ~IKnown() = default;
};

#endif  // QVMDB_HOST_QV_BASE_H_
