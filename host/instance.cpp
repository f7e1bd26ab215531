/*
 * Uses an flock on the pid file as proof that a server is alive; the pid inside is only
 * information for messages. Start-up takes the lock exclusively and keeps it by leaving the
 * descriptor open, while the status query merely tries a shared lock and lets it go. Both go
 * through the same path and the same pid reader.
 */
#include "host/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/control.h"
#include "platform/system_calls.h"

namespace host {

namespace {

// The pid written in the file, 0 when it holds none.
pid_t read_pid(int fd) {
  // Reading one byte less than the zeroed buffer keeps the text terminated for strtol: "412\n"
  // gives 412, while an empty file or text without a leading number gives 0.
  char buf[32] = {};
  ssize_t n = platform::os::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long v = strtol(buf, nullptr, 10);
  return v > 0 ? static_cast<pid_t>(v) : 0;
}

}  // namespace

std::string pid_file_path() { return runtime_directory() + "/zrwinsvr.pid"; }

bool take_instance_lock(std::string* error) {
  std::string dir = runtime_directory();
  if (platform::os::mkdirat(AT_FDCWD, dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create the run directory " + dir + ": " + platform::errno_text(errno);
    return false;
  }
  std::string path = pid_file_path();
  // Never through a link: the file is opened where it is.
  int fd = platform::os::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + platform::errno_text(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since read_pid and close may change errno.
    int e = errno;
    if (e == EWOULDBLOCK) {
      pid_t holder = read_pid(fd);
      *error = "another zrwinsvr already runs" + (holder ? " (pid " + std::to_string(holder) + ")" : std::string()) +
               ", holding " + path;
    } else {
      *error = "cannot lock " + path + ": " + platform::errno_text(e);
    }
    close(fd);
    return false;
  }
  std::string text = std::to_string(getpid()) + "\n";
  // Truncated only now, under the lock, so a start that loses leaves the holder's pid readable.
  if (platform::os::ftruncate(fd, 0) != 0 ||
      platform::os::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    *error = "cannot write " + path + ": " + platform::errno_text(errno);
    close(fd);
    return false;
  }
  // The descriptor stays open, and the lock with it, until the process ends.
  return true;
}

InstanceState instance_state(pid_t* holder, std::string* error) {
  *holder = 0;
  std::string path = pid_file_path();
  int fd = platform::os::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return InstanceState::not_running;
    *error = "cannot open " + path + ": " + platform::errno_text(errno);
    return InstanceState::unknown;
  }
  InstanceState state = InstanceState::not_running;
  // Shared probes don't conflict with each other, only with a server's exclusive lock. A leftover
  // file nobody has locked therefore counts as not running, whatever pid it holds.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      state = InstanceState::running;
      *holder = read_pid(fd);
    } else {
      *error = "cannot lock " + path + ": " + platform::errno_text(errno);
      state = InstanceState::unknown;
    }
  }
  close(fd);
  return state;
}

}  // namespace host
