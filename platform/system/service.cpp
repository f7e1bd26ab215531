#include "platform/system/service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace platform {

void block_service_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void ServiceHost::register_control_handler(ControlHandler handler) { handler_ = std::move(handler); }

void ServiceHost::set_status(const ServiceStatus& status) {
  {
    MutexLock g(status_mu_);
    status_ = status;
  }
  state_.store(status.current_state);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  }
}

ServiceStatus ServiceHost::status() const {
  MutexLock g(status_mu_);
  return status_;
}

void ServiceHost::send_control(uint32_t control) {
  pending_control_.store(control);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  }
}

int ServiceHost::run_dispatcher(const std::string& name, ServiceMain main, const std::vector<std::string>& args) {
  (void)name;
  block_service_signals();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::thread service_thread([&] {
    main(args);
    main_returned_.store(true);
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  });
  service_thread.detach();

  int exit_code = 0;
  for (;;) {
    if (state_.load() == SERVICE_STOPPED) {
      // Stopped with an error (a start that failed): the process fails too.
      MutexLock g(status_mu_);
      exit_code = status_.win32_exit_code != 0 ? 1 : 0;
      break;
    }
    if (main_returned_.load() && state_.load() != SERVICE_STOPPED) {
      // The main function gave up before serving: a failed start.
      exit_code = 1;
      break;
    }
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(fds, 2, 1000);
    if (r <= 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      ssize_t n = read(wake_fd_, &v, sizeof v);
      (void)n;
      uint32_t c = pending_control_.exchange(0);
      if (c && handler_) handler_(c);
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGHUP) continue;  // reloads come with the control codes
        if (handler_) handler_(SERVICE_CONTROL_STOP);
        else {
          exit_code = 0;
          break;
        }
      }
    }
  }
  close(sfd);
  return exit_code;
}

}  // namespace platform
