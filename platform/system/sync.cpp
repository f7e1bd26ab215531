#include "platform/system/sync.h"

#include <thread>

namespace platform {

void Event::set() {
  std::lock_guard<std::mutex> g(mu_);
  signalled_ = true;
  if (manual_) cv_.notify_all();
  else cv_.notify_one();
}

void Event::reset() {
  std::lock_guard<std::mutex> g(mu_);
  signalled_ = false;
}

bool Event::wait(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  auto ready = [this] { return signalled_; };
  if (timeout_ms < 0) {
    cv_.wait(g, ready);
  } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  if (!manual_) signalled_ = false;
  return true;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> g(mu_);
  return signalled_;
}

void Gate::enter_shared() {
  for (;;) {
    readers_.fetch_add(1);
    if (open_.load()) return;
    readers_.fetch_sub(1);
    std::unique_lock<std::mutex> g(mu_);
    open_cv_.wait(g, [this] { return open_.load(); });
  }
}

void Gate::leave_shared() { readers_.fetch_sub(1); }

void Gate::enter_exclusive() {
  if (writer_lock_) writer_lock_->lock();
  writers_.lock();
  {
    std::lock_guard<std::mutex> g(mu_);
    open_.store(false);
  }
  for (int spin = 0; readers_.load() != 0 && spin < 2000; ++spin) std::this_thread::yield();
  while (readers_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void Gate::leave_exclusive() {
  {
    std::lock_guard<std::mutex> g(mu_);
    open_.store(true);
  }
  open_cv_.notify_all();
  writers_.unlock();
  if (writer_lock_) writer_lock_->unlock();
}

uint32_t tick_count() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace platform
