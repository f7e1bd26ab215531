// Locks, gates and events: NT's critical sections, interlocked counters and
// events, on std::thread primitives.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// A critical section: re-entrant for the thread that owns it.
using CriticalSection = std::recursive_mutex;

// A manual-reset or auto-reset event (CreateEvent). Waiters block until the
// event is signalled; an auto-reset event lets exactly one waiter through
// per signal and resets itself.
class Event {
 public:
  Event(bool manual_reset, bool initially_signalled)
      : manual_(manual_reset), signalled_(initially_signalled) {}
  void set();
  void reset();
  // Waits without limit (timeout_ms < 0) or up to timeout_ms; true when the
  // event was signalled.
  bool wait(int timeout_ms = -1);
  bool is_set() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool manual_;
  bool signalled_;
};

// A readers/writer gate: a manual-reset event that is set while readers may
// enter, and a count of readers inside. A writer resets the event, so that
// no new reader enters, then waits until the count is 0 (a short spin, then
// steps of 100 ms). A reader counts itself first and then checks the event;
// when the gate is closed it uncounts itself and waits. So the count and the
// check form one step for a writer: a reader either is counted before the
// writer closes the gate, or sees it closed.
class Gate {
 public:
  Gate() = default;
  // `writer_lock`, when given, is taken by writers before they close the
  // gate and released after they open it (the handle gate does this).
  explicit Gate(CriticalSection* writer_lock) : writer_lock_(writer_lock) {}
  void enter_shared();
  void leave_shared();
  void enter_exclusive();
  void leave_exclusive();
  int readers() const { return readers_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  std::atomic<bool> open_{true};
  std::atomic<int> readers_{0};
  std::mutex writers_;  // one writer at a time even without a writer lock
  CriticalSection* writer_lock_ = nullptr;
};

// Scoped holders.
class SharedGate {
 public:
  explicit SharedGate(Gate& g) : g_(g) { g_.enter_shared(); }
  ~SharedGate() { g_.leave_shared(); }
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;

 private:
  Gate& g_;
};

class ExclusiveGate {
 public:
  explicit ExclusiveGate(Gate& g) : g_(g) { g_.enter_exclusive(); }
  ~ExclusiveGate() { g_.leave_exclusive(); }
  ExclusiveGate(const ExclusiveGate&) = delete;
  ExclusiveGate& operator=(const ExclusiveGate&) = delete;

 private:
  Gate& g_;
};

// Milliseconds since an arbitrary start (GetTickCount).
uint32_t tick_count();

}  // namespace platform
