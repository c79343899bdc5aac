// The operating-system support library (z_os): threads, a reader-writer lock
// and sleeping.
#ifndef QVMDB_HOST_Z_OS_H_
#define QVMDB_HOST_Z_OS_H_

#include <cstdint>

#include "host/thread_annotations.h"

#if defined(_WIN32)
#if defined(Z_OS_BUILD)
#define Z_OS_API __declspec(dllexport)
#else
#define Z_OS_API __declspec(dllimport)
#endif
#else
#define Z_OS_API __attribute__((visibility("default")))
#endif

namespace TULDA2 {

// A thread whose body is the virtual Run of a derived class.
//
//   created --Start--> running --Run returns--> finished
//                         |                        ^
//                         +--Stop: flag set, join--+
//
// Start, Stop and the destructor are called by the owning thread; Run reads
// IsTerminated to learn that it should end. A derived class must call Stop
// in its own destructor when Run uses its members: the base destructor joins
// only after the derived part is gone.
class Z_OS_API CThread {
 public:
  CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  // Stops and joins the thread when it still runs.
  virtual ~CThread();

  // Starts the thread running Run. 0 on success; -1 when it already runs or
  // cannot be created. A thread that has finished may be started again.
  int Start();
  // Asks the thread to end (IsTerminated becomes true, Signal is called) and
  // waits up to `milliseconds` for it; -1 waits without limit. 0 when the
  // thread has ended (or never ran), -1 on time-out (it is then detached
  // from this object only at destruction, which waits again).
  virtual int Stop(long milliseconds);
  // Wakes the thread when it waits in WaitSignal; also used by Stop.
  virtual void Signal();
  // True once Stop has been asked since the last Start.
  bool IsTerminated() const;
  // True while Run executes.
  bool IsRunning() const;

 protected:
  // The thread body; its result is kept but not used by the library.
  virtual int Run() = 0;
  // Waits until Signal is called or `milliseconds` pass. Called by Run only.
  void WaitSignal(long milliseconds);

 private:
  struct Impl;
  Impl* m_lpImpl;
};

// Many readers or one writer. A waiting writer blocks new readers, so a steady
// stream of readers cannot starve it. Reads are re-entrant: a thread that
// holds a read gets another one past a waiting writer. A thread that holds a
// read must not ask for the write, or it waits for itself. Any thread may
// call; a read may be given back by another thread than the one that took it.
// Readers on different threads write no memory in common (each counts its
// reads in a slot of its own), so reads scale with the cores; a writer pays
// for that by looking at every slot.
class Z_OS_API CAPABILITY("mutex") CReadWriteLock {
 public:
  CReadWriteLock();
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;
  ~CReadWriteLock();

  // Blocks while a writer is inside or waiting (unless this thread reads).
  void ReadAcquire() ACQUIRE_SHARED();
  // Gives back one read taken by ReadAcquire.
  void ReadRelease() RELEASE_SHARED();
  // Blocks until no reader and no writer is inside; new readers wait.
  void WriteAcquire() ACQUIRE();
  // Ends the write; waiting writers go before waiting readers.
  void WriteRelease() RELEASE();

 private:
  struct Impl;
  Impl* m_lpImpl;
};

// Sleeps the calling thread for `milliseconds` (0 yields).
Z_OS_API void SleepX(long milliseconds);

}  // namespace TULDA2

using TULDA2::SleepX;

#endif  // QVMDB_HOST_Z_OS_H_
