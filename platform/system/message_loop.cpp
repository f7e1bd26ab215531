/*
 * Runs window procedures on one loop thread and lets other threads reach them by posting, or by
 * sending and waiting for the result. All queues, timers and windows share mu_; cv_ wakes the
 * loop, and sent_cv_ wakes senders and flush callers. get_message serves sent messages first, then
 * posted ones, then a quit request, then timers. Procedures run with mu_ released, so they may
 * call back into the loop.
 */
#include "platform/system/message_loop.h"

namespace platform {

MessageLoop::MessageLoop() = default;

MessageLoop::~MessageLoop() {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  for (Sent* s : sent_) s->done = true;
  sent_.clear();
  sent_cv_.notify_all();
}

HWND MessageLoop::create_window(WindowProc proc) {
  std::lock_guard<std::mutex> g(mu_);
  // Handles come from a counter, so a destroyed window's handle isn't given out again.
  HWND h = next_hwnd_++;
  windows_[h] = std::move(proc);
  return h;
}

void MessageLoop::destroy_window(HWND hwnd) {
  if (!is_window(hwnd)) return;
  // The window is still registered while it handles WM_DESTROY; only then are it and its timers
  // removed. Messages still queued for it later find no procedure and yield 0.
  call_proc(Msg{hwnd, WM_DESTROY, 0, 0});
  std::lock_guard<std::mutex> g(mu_);
  windows_.erase(hwnd);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->first.first == hwnd)
      it = timers_.erase(it);
    else
      ++it;
  }
}

bool MessageLoop::is_window(HWND hwnd) const {
  std::lock_guard<std::mutex> g(mu_);
  return windows_.count(hwnd) != 0;
}

bool MessageLoop::post_message(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> g(mu_);
  if (!windows_.count(hwnd) || ended_) return false;
  posted_.push_back(Msg{hwnd, message, wparam, lparam});
  cv_.notify_all();
  return true;
}

intptr_t MessageLoop::call_proc(const Msg& msg) {
  WindowProc proc;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = windows_.find(msg.hwnd);
    if (it == windows_.end()) return 0;
    // Calls a copy outside the lock, so a procedure can destroy its own window without destroying
    // the function being run.
    proc = it->second;
  }
  return proc(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

intptr_t MessageLoop::send_message(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  Msg msg{hwnd, message, wparam, lparam};
  {
    std::unique_lock<std::mutex> g(mu_);
    if (!windows_.count(hwnd)) return 0;
    // Before get_message has first run there is no loop thread, and the caller runs the procedure
    // itself. The loop thread also calls directly, since waiting for itself would never end.
    bool on_loop = !have_loop_thread_ || loop_thread_ == std::this_thread::get_id();
    if (!on_loop) {
      if (ended_) return 0;
      // The record lives on this stack and the queue holds only its address, so this call must not
      // return before done is set.
      Sent s;
      s.msg = msg;
      sent_.push_back(&s);
      cv_.notify_all();
      sent_cv_.wait(g, [&] { return s.done; });
      return s.result;
    }
  }
  return call_proc(msg);
}

void MessageLoop::post_quit_message(int exit_code) {
  std::lock_guard<std::mutex> g(mu_);
  // A flag rather than a queued message, so messages already posted are still delivered first.
  quit_ = true;
  exit_code_ = exit_code;
  cv_.notify_all();
}

void MessageLoop::set_timer(HWND hwnd, uintptr_t id, uint32_t period_ms) {
  // A period of 0 would make the timer due again at once.
  if (period_ms == 0) period_ms = 1;
  std::lock_guard<std::mutex> g(mu_);
  // Setting an existing timer again replaces its period and restarts its wait.
  timers_[{hwnd, id}] = Timer{period_ms, std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms)};
  cv_.notify_all();
}

void MessageLoop::kill_timer(HWND hwnd, uintptr_t id) {
  std::lock_guard<std::mutex> g(mu_);
  timers_.erase({hwnd, id});
}

uint32_t MessageLoop::timer_period(HWND hwnd, uintptr_t id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = timers_.find({hwnd, id});
  return it == timers_.end() ? 0 : it->second.period_ms;
}

bool MessageLoop::flush(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  if (ended_) return false;
  uint64_t marker = ++flush_posted_;
  // A marker is a posted message to no window; get_message passes it.
  posted_.push_back(Msg{0, WM_NULL, 0, static_cast<intptr_t>(marker)});
  cv_.notify_all();
  // True only if the loop passed this marker in time; the end of the loop wakes the wait early.
  // Call it from another thread, because the loop thread can't reach the marker while it waits
  // here.
  return sent_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    return ended_ || flush_reached_ >= marker;
  }) && flush_reached_ >= marker;
}

bool MessageLoop::get_message(Msg* out) {
  std::unique_lock<std::mutex> g(mu_);
  // The first thread to call this becomes the loop thread for good.
  if (!have_loop_thread_) {
    have_loop_thread_ = true;
    loop_thread_ = std::this_thread::get_id();
  }
  for (;;) {
    while (!sent_.empty()) {
      Sent* s = sent_.front();
      sent_.pop_front();
      // The record is already off the queue, so a nested get_message can't run it twice. call_proc
      // takes mu_ itself, hence the unlock.
      g.unlock();
      intptr_t r = call_proc(s->msg);
      g.lock();
      s->result = r;
      s->done = true;
      sent_cv_.notify_all();
    }
    if (!posted_.empty()) {
      *out = posted_.front();
      posted_.pop_front();
      if (out->hwnd == 0 && out->message == WM_NULL) {
        // A flush marker: everything posted before it has been handled.
        flush_reached_ = static_cast<uint64_t>(out->lparam);
        sent_cv_.notify_all();
        continue;
      }
      return true;
    }
    if (quit_) {
      quit_ = false;
      // From here on, posts and sends from other threads are refused instead of waiting for a loop
      // that has stopped.
      ended_ = true;
      for (Sent* s : sent_) s->done = true;
      sent_.clear();
      sent_cv_.notify_all();
      *out = Msg{0, WM_QUIT, static_cast<uintptr_t>(exit_code_), 0};
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    for (auto& [key, t] : timers_) {
      if (t.due <= now) {
        // Counted from now, not from the missed due time, so late ticks merge: a 100 ms timer seen
        // 350 ms late fires once, then 100 ms later.
        t.due = now + std::chrono::milliseconds(t.period_ms);
        *out = Msg{key.first, WM_TIMER, key.second, 0};
        return true;
      }
      if (t.due < next) next = t.due;
    }
    // Sleeps until the nearest timer, or an hour without one; new work signals cv_. Every wake-up
    // rechecks all sources, so a spurious one does no harm.
    cv_.wait_until(g, next);
  }
}

intptr_t MessageLoop::dispatch_message(const Msg& msg) { return call_proc(msg); }

int MessageLoop::run(const std::function<bool(const Msg&)>& pre_dispatch) {
  Msg m;
  while (get_message(&m)) {
    // A true result means the message was consumed, and its window procedure is not called.
    if (pre_dispatch && pre_dispatch(m)) continue;
    dispatch_message(m);
  }
  return exit_code_;
}

}  // namespace platform
