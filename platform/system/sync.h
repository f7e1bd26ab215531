// Locks, gates and events: NT's critical sections, interlocked counters and
// events, on std::thread primitives.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/system/thread_annotations.h"

namespace platform {

// Takes a lock by `try_take` for a short while (400 tries, some 10 to 15
// microseconds) before `take` blocks: the sections these locks guard are
// short, and a waiter put to sleep costs a wake-up (36 us measured on a
// virtual machine) on top of the wait, during which the lock stands free
// while others queue.
template <typename Try, typename Take>
inline void lock_spinning(Try&& try_take, Take&& take) {
  for (int i = 0; i < 400; ++i) {
    if (try_take()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }
  take();
}

// A critical section: re-entrant for the thread that owns it. A lock the
// thread-safety analysis knows (GUARDED_BY(cs), REQUIRES(cs)); std's lock
// guards take it as they take any mutex, CriticalSectionLock also tells
// the analysis.
class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void lock() ACQUIRE() {
    lock_spinning([&] { return mu_.try_lock(); }, [&] { mu_.lock(); });
  }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
};

// A plain (not re-entrant) lock the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() {
    lock_spinning([&] { return mu_.try_lock(); }, [&] { mu_.lock(); });
  }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For std::condition_variable waits, which need the std::mutex itself.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// A readers/writer lock the analysis knows: GUARDED_BY fields may be read
// holding it shared (ReaderLock) and written holding it exclusively.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock() ACQUIRE() {
    lock_spinning([&] { return mu_.try_lock(); }, [&] { mu_.lock(); });
  }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() {
    lock_spinning([&] { return mu_.try_lock_shared(); }, [&] { mu_.lock_shared(); });
  }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a CriticalSection, a Mutex or a SharedMutex (exclusively) for its
// lifetime.
template <typename M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ScopedLock() RELEASE() { m_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& m_;
};
using CriticalSectionLock = ScopedLock<CriticalSection>;
using MutexLock = ScopedLock<Mutex>;
using WriterLock = ScopedLock<SharedMutex>;

// A manual-reset or auto-reset event (CreateEvent). Waiters block until the
// event is signalled; an auto-reset event lets exactly one waiter through
// per signal and resets itself.
class Event {
 public:
  Event(bool manual_reset, bool initially_signalled) : manual_(manual_reset), signalled_(initially_signalled) {}
  void set();
  void reset();
  // Waits without limit (timeout_ms < 0) or up to timeout_ms; true when the
  // event was signalled.
  bool wait(int timeout_ms = -1);
  bool is_set() const;

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  bool manual_;
  bool signalled_ GUARDED_BY(mu_);
};

// A readers/writer gate: a manual-reset event that is set while readers may
// enter, and a count of readers inside. A writer resets the event, so that
// no new reader enters, then waits until the count is 0 (a short spin, then
// steps of 100 ms). A reader counts itself first and then checks the event;
// when the gate is closed it uncounts itself and waits. So the count and the
// check form one step for a writer: a reader either is counted before the
// writer closes the gate, or sees it closed.
class CAPABILITY("gate") Gate {
 public:
  Gate() = default;
  // `writer_lock`, when given, is taken by writers before they close the
  // gate and released after they open it (the handle gate does this).
  explicit Gate(CriticalSection* writer_lock) : writer_lock_(writer_lock) {}
  // Not annotated: the export table enters in one function and leaves in
  // another; SharedGate is the annotated form.
  void enter_shared();
  void leave_shared();
  void enter_exclusive() ACQUIRE();
  void leave_exclusive() RELEASE();
  int readers() const { return readers_.load(); }

 private:
  Mutex mu_;  // the waits for the gate to open
  std::condition_variable open_cv_;
  std::atomic<bool> open_{true};
  std::atomic<int> readers_{0};
  Mutex writers_;  // one writer at a time even without a writer lock
  CriticalSection* writer_lock_ = nullptr;
};

// Scoped holders.
class SCOPED_CAPABILITY SharedGate {
 public:
  explicit SharedGate(Gate& g) ACQUIRE_SHARED(g) : g_(g) { g_.enter_shared(); }
  ~SharedGate() RELEASE() { g_.leave_shared(); }
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;

 private:
  Gate& g_;
};

class SCOPED_CAPABILITY ExclusiveGate {
 public:
  explicit ExclusiveGate(Gate& g) ACQUIRE(g) : g_(g) { g_.enter_exclusive(); }
  ~ExclusiveGate() RELEASE() { g_.leave_exclusive(); }
  ExclusiveGate(const ExclusiveGate&) = delete;
  ExclusiveGate& operator=(const ExclusiveGate&) = delete;

 private:
  Gate& g_;
};

// Milliseconds since an arbitrary start (GetTickCount).
uint32_t tick_count();

}  // namespace platform
