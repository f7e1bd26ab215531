// Lock rules the compiler checks: clang's thread-safety attributes
// (-Wthread-safety) under short names. Other compilers see nothing.
//   CAPABILITY("mutex")   a class that is a lock
//   GUARDED_BY(mu)        a field read and written only while mu is held
//   PT_GUARDED_BY(mu)     what a pointer field points at, likewise
//   REQUIRES(mu)          a function its callers call with mu held
//   ACQUIRE(mu)/RELEASE(mu) a function that takes or gives back mu
//   SCOPED_CAPABILITY     a guard class that holds a lock for its lifetime
#pragma once

#if defined(__clang__)
#define ZR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZR_THREAD_ANNOTATION(no_thread_safety_analysis)
