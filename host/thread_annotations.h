// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock a member needs, which locks a function takes, gives back or expects
// held. Other compilers see nothing of them.
//
//   class CAPABILITY("mutex") Lock { void take() ACQUIRE(); void give() RELEASE(); };
//   int32 m_iCount GUARDED_BY(m_lock);        // read or written only under m_lock
//   void refill() REQUIRES(m_lock);           // the caller holds m_lock
//
// A capability's "shared" forms are a reader's hold of a reader-writer lock.
#ifndef QVMDB_HOST_THREAD_ANNOTATIONS_H_
#define QVMDB_HOST_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `x` names the kind in messages ("mutex").
#define CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their scope (a guard).
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only under the lock; PT_: the data it points at.
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))

// The order in which locks are taken.
#define ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the locks (for writing, or at least for reading) and
// still holds them when the function returns.
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the locks and returns holding them; with no argument,
// the object it is called on.
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// The function gives back locks the caller held; RELEASE_GENERIC: whichever
// way they were held (a guard's destructor).
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function takes the locks when it returns `success` (its first argument)
// and does not hold them otherwise.
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns (a reference to) the lock `x`.
#define RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))

// The function's own body is not checked: a hold that passes from one
// function or object to another, which the analysis cannot follow. Say why
// where it is used.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QVMDB_HOST_THREAD_ANNOTATIONS_H_
