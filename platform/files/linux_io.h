// Small Linux helpers of the file layer: opening below a drive root without
// leaving it, NT error codes for errno values, and the table the file layer
// makes its data calls through.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

// openat2 below `root_fd`: `rel` is a path below the root ("" is the root
// itself) that must contain no symbolic link and must not leave the root.
// Returns the descriptor or -1 with errno.
int open_beneath(int root_fd, const std::string& rel, int flags, mode_t mode = 0);

// The directory that holds `rel` (O_PATH), and the last component.
int open_parent_beneath(int root_fd, const std::string& rel, std::string* name);

// stat of `rel` below the root without following a final symbolic link.
int lstat_beneath(int root_fd, const std::string& rel, struct stat* st);

// The NT error for an errno value of a file call.
uint32_t errno_to_nt_error(int err);

// The data calls of the file layer (read, write, flush, truncate) go through
// this table, so that a test can put failing versions in their place and see
// what the layers above make of ENOSPC or EIO. It holds the system's own
// calls unless a LinuxIoFault is alive: one indirect call, nothing more.
// The entries are atomic (a relaxed load is a plain load) because a test
// swaps them while server threads call.
struct LinuxIoCalls {
  std::atomic<ssize_t (*)(int fd, void* buf, size_t count, off_t offset)> pread;
  std::atomic<ssize_t (*)(int fd, const void* buf, size_t count, off_t offset)> pwrite;
  std::atomic<int (*)(int fd)> fsync;
  std::atomic<int (*)(int fd)> fdatasync;
  std::atomic<int (*)(int fd, off_t length)> ftruncate;
};
extern LinuxIoCalls linux_io;

inline ssize_t io_pread(int fd, void* buf, size_t count, off_t offset) {
  return linux_io.pread.load(std::memory_order_relaxed)(fd, buf, count, offset);
}
inline ssize_t io_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return linux_io.pwrite.load(std::memory_order_relaxed)(fd, buf, count, offset);
}
inline int io_fsync(int fd) { return linux_io.fsync.load(std::memory_order_relaxed)(fd); }
inline int io_fdatasync(int fd) { return linux_io.fdatasync.load(std::memory_order_relaxed)(fd); }
inline int io_ftruncate(int fd, off_t length) { return linux_io.ftruncate.load(std::memory_order_relaxed)(fd, length); }

enum class LinuxIoCall { kPread, kPwrite, kFsync, kFdatasync, kFtruncate };

// While alive, the call `call` of the table succeeds `after` more times and
// then fails with `err` (errno) `count` times (count < 0: every time after),
// then succeeds again. One fault per call at a time; the table is the
// process's, so a test that sets one runs its server in-process and ends
// the fault before it ends. Counting is atomic: server threads may call.
class LinuxIoFault {
 public:
  LinuxIoFault(LinuxIoCall call, int err, int after = 0, int count = -1);
  ~LinuxIoFault();
  LinuxIoFault(const LinuxIoFault&) = delete;
  LinuxIoFault& operator=(const LinuxIoFault&) = delete;
  // How many calls failed so far.
  int failures() const;

 private:
  LinuxIoCall call_;
};

}  // namespace platform
