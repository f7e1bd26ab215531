// Windows, window messages and timers: the message queue of the thread that
// owns the windows (GetMessage, TranslateMessage, DispatchMessage,
// PostMessage, SendMessage, SetTimer, PostQuitMessage).
//
// A "window" is a number with a window procedure. Messages posted from any
// thread are queued; a message sent from another thread is handed to the
// loop thread and the sender waits for its result (sent messages are handled
// before posted ones, as on NT); a message sent on the loop thread calls the
// procedure directly. Timers produce WM_TIMER messages (wparam = timer id)
// when they are due and the queue is otherwise empty.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

using HWND = uint32_t;  // 0 is no window

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_ENDSESSION = 0x0016;
constexpr uint32_t WM_HELP = 0x0053;
constexpr uint32_t WM_INITDIALOG = 0x0110;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_COMMAND = 0x0111;
constexpr uint32_t WM_VSCROLL = 0x0115;
constexpr uint32_t WM_USER = 0x0400;

struct Msg {
  HWND hwnd = 0;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

using WindowProc = std::function<intptr_t(HWND, uint32_t, uintptr_t, intptr_t)>;

class MessageLoop {
 public:
  MessageLoop();
  ~MessageLoop();

  // CreateWindow: a new window with `proc`. DestroyWindow sends WM_DESTROY
  // and forgets the window; its timers stop.
  HWND create_window(WindowProc proc);
  void destroy_window(HWND hwnd);
  bool is_window(HWND hwnd) const;

  // PostMessage: false when the window does not exist.
  bool post_message(HWND hwnd, uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);
  // SendMessage: 0 when the window does not exist or the loop has ended.
  intptr_t send_message(HWND hwnd, uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);
  // PostQuitMessage: get_message returns false once it is reached.
  void post_quit_message(int exit_code);

  // SetTimer / KillTimer (periods in milliseconds, at least 1).
  void set_timer(HWND hwnd, uintptr_t id, uint32_t period_ms);
  void kill_timer(HWND hwnd, uintptr_t id);
  // The period of a running timer in milliseconds; 0 when it is not set.
  uint32_t timer_period(HWND hwnd, uintptr_t id) const;

  // Waits until the loop has handled every message posted before this call
  // (messages those post in turn come after); false when the loop ended or
  // `timeout_ms` passed first. Not on the loop thread.
  bool flush(int timeout_ms);

  // GetMessage: blocks until a posted message, a due timer or quit. Sent
  // messages from other threads are handled inside. False on WM_QUIT.
  // The thread that first calls it becomes the loop thread.
  bool get_message(Msg* out);
  // DispatchMessage: calls the window procedure (0 when the window is gone).
  intptr_t dispatch_message(const Msg& msg);

  // The whole loop: get and dispatch until quit; returns the exit code.
  // `pre_dispatch` (IsDialogMessage) may consume a message by returning true.
  int run(const std::function<bool(const Msg&)>& pre_dispatch = nullptr);
  int exit_code() const { return exit_code_; }

 private:
  struct Sent {
    Msg msg;
    intptr_t result = 0;
    bool done = false;
  };
  struct Timer {
    uint32_t period_ms;
    std::chrono::steady_clock::time_point due;
  };
  intptr_t call_proc(const Msg& msg);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable sent_cv_;
  std::deque<Msg> posted_;
  std::deque<Sent*> sent_;
  std::map<HWND, WindowProc> windows_;
  std::map<std::pair<HWND, uintptr_t>, Timer> timers_;
  HWND next_hwnd_ = 1;
  uint64_t flush_posted_ = 0;   // markers queued by flush
  uint64_t flush_reached_ = 0;  // markers the loop has passed
  bool quit_ = false;
  bool ended_ = false;
  int exit_code_ = 0;
  std::thread::id loop_thread_;
  bool have_loop_thread_ = false;
};

}  // namespace platform
