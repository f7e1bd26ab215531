// The service control manager on Linux.
//
// The service runs as a foreground daemon (systemd Type=notify: it says
// when it serves). run_dispatcher
// plays StartServiceCtrlDispatcher: it starts the service's main function on
// its own thread (the service main thread) and makes the calling thread the
// dispatcher thread, on which the control handler runs. SIGTERM and SIGINT
// arrive there as SERVICE_CONTROL_STOP (1), SIGHUP as
// SERVICE_CONTROL_PARAMCHANGE (6). The dispatcher returns once the
// service reports SERVICE_STOPPED, or when the main function returns without
// the service ever having run its stop (a failed start: then the exit code
// is 1, so that systemd and the administrator see the failure). A service
// that reports SERVICE_STOPPED with a win32_exit_code ends with 1 as well.
// After a stop it waits up to 5 seconds for the main function to return.
//
// Control codes also arrive over a Unix stream socket (the way
// `zrwinsvr control N` and configuration tools send them): one line with
// the code in decimal; the answer is one line "state S" with the service
// state after the control, as ControlService reports it. Only root may send
// controls: the peer's credentials (SO_PEERCRED) are checked, and any other
// peer is answered "refused" and nothing runs.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/sync.h"

namespace platform {

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
// SIGHUP arrives as this control.
constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
// win32_exit_code of a service that stops for a reason of its own
// (service_exit_code): the dispatcher then returns 1.
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct ServiceStatus {
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t current_state = SERVICE_RUNNING;
  uint32_t controls_accepted = SERVICE_ACCEPT_STOP;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

class ServiceHost {
 public:
  using ServiceMain = std::function<void(const std::vector<std::string>& args)>;
  using ControlHandler = std::function<void(uint32_t control)>;

  ServiceHost() = default;

  // StartServiceCtrlDispatcher. args[0] is the service name, the rest the
  // start parameters. Returns the process exit code.
  int run_dispatcher(const std::string& name, ServiceMain main, const std::vector<std::string>& args);

  // RegisterServiceCtrlHandler.
  void register_control_handler(ControlHandler handler);
  // SetServiceStatus. SERVICE_STOPPED also tells systemd that the service
  // is stopping (sd_notify STOPPING=1).
  void set_status(const ServiceStatus& status);
  // Tells systemd (Type=notify, through sd_notify) that the service serves:
  // READY=1 with `status` as its status line. Nothing happens outside
  // systemd (no NOTIFY_SOCKET).
  void notify_ready(const std::string& status);
  ServiceStatus status() const;
  // Delivers a control code to the handler on the dispatcher thread (the way
  // signals reach the service).
  void send_control(uint32_t control);
  // Creates the control socket at `path` (mode 0600; a stale socket left by
  // an earlier run is replaced) for run_dispatcher to serve. False with a
  // reason when it cannot be made.
  bool listen_control_socket(const std::string& path, std::string* error);

 private:
  ControlHandler handler_;
  mutable std::atomic<uint32_t> state_{0};
  mutable Mutex status_mu_;
  ServiceStatus status_ GUARDED_BY(status_mu_);
  std::atomic<uint32_t> pending_control_{0};
  std::atomic<bool> main_returned_{false};
  int wake_fd_ = -1;
  int control_fd_ = -1;
  std::string control_path_;
  void serve_control_connection();
};

// ControlService from another process: sends `control` to the service whose
// control socket is `path` and waits (at most `timeout_ms`) for its answer.
// 0 with *state set; -1 with a reason in *error (no service, refused,
// no answer).
int send_service_control(const std::string& path, uint32_t control, uint32_t* state, std::string* error,
                         int timeout_ms = 30000);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every
// thread it starts afterwards) and ignores SIGPIPE; call before any thread.
void block_service_signals();

}  // namespace platform
