/*
 * Opens and examines paths relative to a drive's root descriptor, turns errno values into NT
 * errors, and holds the table of data calls with its fault injection. Normally a data call goes
 * from the table straight to the system. Constructing a LinuxIoFault fills the process-wide slot
 * of one call and puts a wrapper into the table, which asks inject before each call whether to
 * fail. Slots are indexed by LinuxIoCall and may be read by several threads at once.
 */
#include "platform/files/linux_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/nt_errors.h"

namespace platform {

int open_beneath(int root_fd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL when the flags create nothing.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  long fd;
  // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename or mount races with the
  // lookup; trying again is the expected reaction.
  do {
    fd = ::syscall(SYS_openat2, root_fd, p, &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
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
  // AT_EMPTY_PATH makes the call describe root_fd itself; without it an empty path is ENOENT.
  if (rel.empty()) return ::fstatat(root_fd, "", st, AT_EMPTY_PATH);
  return ::fstatat(root_fd, rel.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

LinuxIoCalls linux_io = {{::pread}, {::pwrite}, {::fsync}, {::fdatasync}, {::ftruncate}};

namespace {

// Must equal the number of LinuxIoCall values, which index g_faults. A new call also needs a table
// entry, a wrapper and a case in the LinuxIoFault constructor.
constexpr int kCalls = 5;

struct FaultSlot {
  std::atomic<bool> armed{false};
  std::atomic<int> err{0};
  std::atomic<int> before{0};     // successful calls still to pass
  std::atomic<int> remaining{0};  // failures still to give; < 0: without end
  std::atomic<int> failed{0};
};
FaultSlot g_faults[kCalls];

// Whether this call fails; sets errno when it does.
bool inject(LinuxIoCall call) {
  FaultSlot& f = g_faults[static_cast<int>(call)];
  if (!f.armed.load(std::memory_order_acquire)) return false;
  // With `before` at 2, two calls pass and the third fails. The second test settles races: of two
  // threads that both see 1, only the one whose subtraction returns 1 passes.
  if (f.before.load() > 0 && f.before.fetch_sub(1) > 0) return false;
  int left = f.remaining.load();
  while (left != 0) {
    // A negative count is never decremented, so it fails without end. A lost exchange reloads
    // `left`, so a positive count gives exactly that many failures.
    if (left < 0 || f.remaining.compare_exchange_weak(left, left - 1)) {
      f.failed.fetch_add(1);
      errno = f.err.load();
      return true;
    }
  }
  return false;
}

// An injected failure never reaches the system, so no data moves. The real call is named directly,
// since linux_io.pread now points back here.
ssize_t faulty_pread(int fd, void* buf, size_t count, off_t offset) {
  return inject(LinuxIoCall::kPread) ? -1 : ::pread(fd, buf, count, offset);
}
ssize_t faulty_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return inject(LinuxIoCall::kPwrite) ? -1 : ::pwrite(fd, buf, count, offset);
}
int faulty_fsync(int fd) { return inject(LinuxIoCall::kFsync) ? -1 : ::fsync(fd); }
int faulty_fdatasync(int fd) { return inject(LinuxIoCall::kFdatasync) ? -1 : ::fdatasync(fd); }
int faulty_ftruncate(int fd, off_t length) { return inject(LinuxIoCall::kFtruncate) ? -1 : ::ftruncate(fd, length); }

}  // namespace

LinuxIoFault::LinuxIoFault(LinuxIoCall call, int err, int after, int count) : call_(call) {
  FaultSlot& f = g_faults[static_cast<int>(call)];
  if (f.armed.load()) abort();  // one fault per call at a time
  f.err.store(err);
  f.before.store(after);
  f.remaining.store(count);
  f.failed.store(0);
  // Stored last with release, paired with the acquire load in inject, so a thread that sees the
  // slot armed also sees its settings.
  f.armed.store(true, std::memory_order_release);
  switch (call) {
    case LinuxIoCall::kPread: linux_io.pread = faulty_pread; break;
    case LinuxIoCall::kPwrite: linux_io.pwrite = faulty_pwrite; break;
    case LinuxIoCall::kFsync: linux_io.fsync = faulty_fsync; break;
    case LinuxIoCall::kFdatasync: linux_io.fdatasync = faulty_fdatasync; break;
    case LinuxIoCall::kFtruncate: linux_io.ftruncate = faulty_ftruncate; break;
  }
}

LinuxIoFault::~LinuxIoFault() {
  // The faulty version stays in the table (a server thread may be inside
  // it); disarmed, it is the system's call.
  g_faults[static_cast<int>(call_)].armed.store(false, std::memory_order_release);
}

// Read from the slot, which the next fault on the same call resets to 0.
int LinuxIoFault::failures() const { return g_faults[static_cast<int>(call_)].failed.load(); }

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
