/*
 * Provides an event that threads wait on, a gate that admits many shared holders or one exclusive
 * holder, and a millisecond clock.
 */
#include "platform/system/sync.h"

#include <thread>

namespace platform {

void Event::set() {
  MutexLock g(mu_);
  signalled_ = true;
  // A manual event stays set for all waiters; otherwise one wait consumes it, and several sets
  // before that count as one.
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::reset() {
  MutexLock g(mu_);
  signalled_ = false;
}

// The wait holds mu_ through std's lock on it, which the analysis cannot
// follow.
bool Event::wait(int timeout_ms) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> g(mu_.native());
  auto ready = [this]() NO_THREAD_SAFETY_ANALYSIS { return signalled_; };
  if (timeout_ms < 0) {
    cv_.wait(g, ready);
  } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  if (!manual_) signalled_ = false;
  return true;
}

bool Event::is_set() const {
  MutexLock g(mu_);
  return signalled_;
}

// The gate is a lock of its own making: the analysis takes these four at
// their word.
void Gate::enter_shared() NO_THREAD_SAFETY_ANALYSIS {
  // Counts itself before looking at open_, while the writer closes before reading the count, so
  // one of them sees the other. A holder must not enter again: with a writer waiting, both would
  // block.
  for (;;) {
    readers_.fetch_add(1);
    if (open_.load()) return;
    readers_.fetch_sub(1);
    std::unique_lock<std::mutex> g(mu_.native());
    open_cv_.wait(g, [this] { return open_.load(); });
  }
}

void Gate::leave_shared() NO_THREAD_SAFETY_ANALYSIS { readers_.fetch_sub(1); }

void Gate::enter_exclusive() NO_THREAD_SAFETY_ANALYSIS {
  if (writer_lock_) writer_lock_->lock();
  writers_.lock();
  {
    // Changed under mu_ so that a reader between its check and its sleep cannot miss the wakeup.
    MutexLock g(mu_);
    open_.store(false);
  }
  for (int spin = 0; readers_.load() != 0 && spin < 2000; ++spin) std::this_thread::yield();
  while (readers_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void Gate::leave_exclusive() NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock g(mu_);
    open_.store(true);
  }
  open_cv_.notify_all();
  writers_.unlock();
  if (writer_lock_) writer_lock_->unlock();
}

uint32_t tick_count() {
  using namespace std::chrono;
  // Wraps to 0 after about 49.7 days; compare ticks by unsigned subtraction.
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace platform
