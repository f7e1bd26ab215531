#include "platform/files/linux_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

// How long the kernel gives a lease holder before it breaks the lease
// itself (fs.lease-break-time, 45 s unless set), and a second more.
int64_t lease_wait_ns() {
  static const int64_t wait = [] {
    long seconds = 45;
    if (FILE* f = std::fopen("/proc/sys/fs/lease-break-time", "r")) {
      char text[32] = {};
      char* end = nullptr;
      if (std::fgets(text, sizeof text, f)) seconds = std::strtol(text, &end, 10);
      if (end == text || seconds < 0 || seconds > 3600) seconds = 45;
      std::fclose(f);
    }
    return (static_cast<int64_t>(seconds) + 1) * 1000000000;
  }();
  return wait;
}

int64_t monotonic_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int open_beneath(int root_fd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  // EAGAIN: renames raced the walk, or, for an open with O_NONBLOCK,
  // another process (an SMB server with kernel oplocks) holds a lease that
  // this open conflicts with. The kernel has told the holder, who flushes
  // what its client cached and gives the lease up, or the kernel breaks it
  // after lease-break-time: the open waits for that in growing steps, so it
  // sees the holder's data, and never blocks in the kernel (the object may
  // be a FIFO by now).
  int64_t deadline = 0;
  useconds_t step = 0;
  for (;;) {
    const int fd = os::openat2(root_fd, p, &how);  // itself tries again at once for a while
    if (fd >= 0 || errno != EAGAIN || !(flags & O_NONBLOCK)) return fd;
    const int64_t now = monotonic_ns();
    if (!deadline) {
      deadline = now + lease_wait_ns();
      continue;
    }
    if (now > deadline) {
      errno = EAGAIN;
      return -1;
    }
    step = step ? std::min<useconds_t>(step * 2, 20000) : 200;
    ::usleep(step);
  }
}

int open_parent_beneath(int root_fd, const std::string& rel, std::string* name) {
  size_t slash = rel.rfind('/');
  // "a/b/c" opens "a/b" and names "c"; a plain "c" opens the root itself. The caller owns the
  // descriptor.
  if (slash == std::string::npos) {
    *name = rel;
    return open_beneath(root_fd, std::string(), O_PATH | O_DIRECTORY);
  }
  *name = rel.substr(slash + 1);
  return open_beneath(root_fd, rel.substr(0, slash), O_PATH | O_DIRECTORY);
}

int lstat_beneath(int root_fd, const std::string& rel, struct stat* st) {
  if (rel.empty()) return os::fstatat(root_fd, "", st, AT_EMPTY_PATH);
  return os::fstatat(root_fd, rel.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

uint32_t open_dir_error(int err) {
  return err == EMFILE || err == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_PATH_NOT_FOUND;
}

// Several errno values share one NT error: EACCES, EPERM and EISDIR all become
// ERROR_ACCESS_DENIED. A caller that needs a different answer must test errno first, as
// find_entry_stat does for ENOTDIR.
uint32_t errno_to_nt_error(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EMLINK: return ERROR_TOO_MANY_LINKS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace platform
