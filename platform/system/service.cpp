#include "platform/system/service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/system_calls.h"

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
  if (status.current_state == SERVICE_STOPPED) sd_notify(0, "STOPPING=1");
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  }
}

void ServiceHost::notify_ready(const std::string& status) {
  // One line: a newline would start another assignment.
  std::string line = status;
  for (char& c : line)
    if (c == '\n') c = ' ';
  sd_notify(0, ("READY=1\nSTATUS=" + line).c_str());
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

namespace {

bool make_address(const std::string& path, sockaddr_un* addr, std::string* error) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    *error = "control socket path '" + path + "' is empty or too long";
    return false;
  }
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// Reads one line of at most `max` bytes (without its newline); false on a
// timeout, an early end or a line too long.
bool read_line(int fd, std::string* line, size_t max) {
  line->clear();
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    if (c == '\n') return true;
    if (line->size() >= max) return false;
    line->push_back(c);
  }
}

void write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    // A peer that went away is an error here, not a SIGPIPE.
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void set_timeouts(int fd, int ms) {
  struct timeval tv {};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

bool ServiceHost::listen_control_socket(const std::string& path, std::string* error) {
  sockaddr_un addr;
  if (!make_address(path, &addr, error)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("cannot create the control socket: ") + platform::errno_text(errno);
    return false;
  }
  // A socket file left by a run that did not end cleanly is replaced; any
  // other file of that name is not.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  // Created without permissions for anyone but the owner from the start.
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(fd, 8) != 0) {
    *error = "cannot listen on the control socket " + path + ": " + platform::errno_text(errno);
    close(fd);
    return false;
  }
  control_fd_ = fd;
  control_path_ = path;
  return true;
}

void ServiceHost::serve_control_connection() {
  int fd = accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A client that sends nothing does not hold the dispatcher for long.
  set_timeouts(fd, 2000);
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    fprintf(stderr, "zrwinsvr: control refused to uid %u (pid %d): only root may control the service\n",
            static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
    write_all(fd, "refused\n");
    close(fd);
    return;
  }
  std::string line;
  if (!read_line(fd, &line, 16)) {
    write_all(fd, "error bad request\n");
    close(fd);
    return;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long code = strtoull(line.c_str(), &end, 10);
  if (line.empty() || *end != 0 || errno != 0 || code > 0xFFFFFFFFull || line[0] == '-') {
    write_all(fd, "error bad control code\n");
    close(fd);
    return;
  }
  if (handler_) handler_(static_cast<uint32_t>(code));
  write_all(fd, "state " + std::to_string(state_.load()) + "\n");
  close(fd);
}

int send_service_control(const std::string& path, uint32_t control, uint32_t* state, std::string* error,
                         int timeout_ms) {
  sockaddr_un addr;
  if (!make_address(path, &addr, error)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = platform::errno_text(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "cannot reach the service at " + path + ": " + platform::errno_text(errno);
    close(fd);
    return -1;
  }
  set_timeouts(fd, timeout_ms);
  write_all(fd, std::to_string(control) + "\n");
  std::string line;
  bool got = read_line(fd, &line, 64);
  close(fd);
  if (!got) {
    *error = "the service did not answer";
    return -1;
  }
  if (line.rfind("state ", 0) != 0) {
    *error = line == "refused" ? "refused: only root may control the service" : "the service answered: " + line;
    return -1;
  }
  *state = static_cast<uint32_t>(strtoul(line.c_str() + 6, nullptr, 10));
  return 0;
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

  int wake = wake_fd_;
  std::thread service_thread([&, wake] {
    main(args);
    // The last touch of this object: the dispatcher may return (and the
    // host go) once it sees the flag. The wake descriptor is never closed.
    main_returned_.store(true);
    uint64_t one = 1;
    ssize_t n = write(wake, &one, sizeof one);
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
    struct pollfd fds[3] = {{sfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}};
    int r = poll(fds, control_fd_ >= 0 ? 3 : 2, 1000);
    if (r <= 0) continue;
    if (control_fd_ >= 0 && (fds[2].revents & POLLIN)) serve_control_connection();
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
        if (si.ssi_signo == SIGHUP) {
          // The reload administrators ask of a daemon: the control that
          // tells a service its parameters changed.
          if (handler_) handler_(SERVICE_CONTROL_PARAMCHANGE);
          continue;
        }
        if (handler_)
          handler_(SERVICE_CONTROL_STOP);
        else {
          exit_code = 0;
          break;
        }
      }
    }
  }
  close(sfd);
  // The service main ends soon after the stop (its message loop has its
  // quit): it is given a few seconds, so that it does not outlive what it
  // uses. One that is stuck ends with the process.
  for (int i = 0; i < 500 && !main_returned_.load(); ++i) usleep(10000);
  if (control_fd_ >= 0) {
    close(control_fd_);
    unlink(control_path_.c_str());
    control_fd_ = -1;
  }
  return exit_code;
}

}  // namespace platform
