// The fault seam: every system call the server makes on files and on its own
// state (opens, stats, renames, unlinks, extended attributes, reads, writes,
// truncations and flushes of drives, state files and the registry) goes
// through one table, `system_calls`, as SQLite's Unix VFS keeps its own.
// The table holds the system's calls; a test puts a FileFault in place to
// make chosen calls fail, lose their effect or tear, and sees what the
// layers above make of ENOSPC, EIO or a crash. Without a fault alive a call
// costs one indirect call more than the system's; with one alive, the
// call's file is named through /proc (tests only).
//
// Callers use the `os::` functions below, named and typed as the system's;
// `stat`, `lstat`, `rename` and `unlink` are the `*at` forms on AT_FDCWD.
#pragma once
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// One entry per call of the table (its bit in FaultRule::calls).
enum class SysCall : uint8_t {
  kOpenat,
  kOpenat2,
  kFstat,
  kFstatat,
  kStatx,
  kReadlinkat,
  kRenameat2,
  kUnlinkat,
  kMkdirat,
  kLinkat,
  kFgetxattr,
  kLgetxattr,
  kGetxattr,
  kListxattrat,
  kFsetxattr,
  kLsetxattr,
  kFremovexattr,
  kPread,
  kRead,
  kPwrite,
  kWrite,
  kFtruncate,
  kFsync,
  kFdatasync,
  kFchmod,
  kFchown,
  kFutimens,
  kCount
};

// The name of a call ("pwrite").
const char* sys_call_name(SysCall call);

// The text of an errno value, as strerror gives it, safe on any thread.
std::string errno_text(int err);

struct SystemCalls {
  std::atomic<int (*)(int dir_fd, const char* path, int flags, mode_t mode)> openat;
  std::atomic<int (*)(int dir_fd, const char* path, const open_how* how)> openat2;
  std::atomic<int (*)(int fd, struct stat* st)> fstat;
  std::atomic<int (*)(int dir_fd, const char* path, struct stat* st, int flags)> fstatat;
  std::atomic<int (*)(int dir_fd, const char* path, int flags, unsigned mask, struct statx* sx)> statx;
  std::atomic<ssize_t (*)(int dir_fd, const char* path, char* buf, size_t size)> readlinkat;
  std::atomic<int (*)(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags)> renameat2;
  std::atomic<int (*)(int dir_fd, const char* path, int flags)> unlinkat;
  std::atomic<int (*)(int dir_fd, const char* path, mode_t mode)> mkdirat;
  std::atomic<int (*)(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags)> linkat;
  std::atomic<ssize_t (*)(int fd, const char* name, void* value, size_t size)> fgetxattr;
  std::atomic<ssize_t (*)(const char* path, const char* name, void* value, size_t size)> lgetxattr;
  std::atomic<ssize_t (*)(const char* path, const char* name, void* value, size_t size)> getxattr;
  std::atomic<ssize_t (*)(int dir_fd, const char* path, int flags, char* list, size_t size)> listxattrat;
  std::atomic<int (*)(int fd, const char* name, const void* value, size_t size, int flags)> fsetxattr;
  std::atomic<int (*)(const char* path, const char* name, const void* value, size_t size, int flags)> lsetxattr;
  std::atomic<int (*)(int fd, const char* name)> fremovexattr;
  std::atomic<ssize_t (*)(int fd, void* buf, size_t count, off_t offset)> pread;
  std::atomic<ssize_t (*)(int fd, void* buf, size_t count)> read;
  std::atomic<ssize_t (*)(int fd, const void* buf, size_t count, off_t offset)> pwrite;
  std::atomic<ssize_t (*)(int fd, const void* buf, size_t count)> write;
  std::atomic<int (*)(int fd, off_t length)> ftruncate;
  std::atomic<int (*)(int fd)> fsync;
  std::atomic<int (*)(int fd)> fdatasync;
  std::atomic<int (*)(int fd, mode_t mode)> fchmod;
  std::atomic<int (*)(int fd, uid_t uid, gid_t gid)> fchown;
  std::atomic<int (*)(int fd, const struct timespec times[2])> futimens;
};
extern SystemCalls system_calls;

// The calls, through the table. A relaxed load is a plain load; the entries
// are atomic because a test arms a fault while server threads call.
namespace os {
#define ZR_SYS(entry) system_calls.entry.load(std::memory_order_relaxed)
inline int open(const char* path, int flags, mode_t mode = 0) { return ZR_SYS(openat)(AT_FDCWD, path, flags, mode); }
inline int openat(int dir_fd, const char* path, int flags, mode_t mode = 0) {
  return ZR_SYS(openat)(dir_fd, path, flags, mode);
}
// openat2(2) (no libc wrapper); retried while the kernel answers EAGAIN.
inline int openat2(int dir_fd, const char* path, const open_how* how) { return ZR_SYS(openat2)(dir_fd, path, how); }
inline int fstat(int fd, struct stat* st) { return ZR_SYS(fstat)(fd, st); }
inline int fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  return ZR_SYS(fstatat)(dir_fd, path, st, flags);
}
inline int stat(const char* path, struct stat* st) { return ZR_SYS(fstatat)(AT_FDCWD, path, st, 0); }
inline int lstat(const char* path, struct stat* st) { return ZR_SYS(fstatat)(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
inline int statx(int dir_fd, const char* path, int flags, unsigned mask, struct statx* sx) {
  return ZR_SYS(statx)(dir_fd, path, flags, mask, sx);
}
inline ssize_t readlinkat(int dir_fd, const char* path, char* buf, size_t size) {
  return ZR_SYS(readlinkat)(dir_fd, path, buf, size);
}
inline int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags) {
  return ZR_SYS(renameat2)(old_dir, old_path, new_dir, new_path, flags);
}
inline int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  return ZR_SYS(renameat2)(old_dir, old_path, new_dir, new_path, 0);
}
inline int rename(const char* old_path, const char* new_path) {
  return ZR_SYS(renameat2)(AT_FDCWD, old_path, AT_FDCWD, new_path, 0);
}
inline int unlinkat(int dir_fd, const char* path, int flags) { return ZR_SYS(unlinkat)(dir_fd, path, flags); }
inline int unlink(const char* path) { return ZR_SYS(unlinkat)(AT_FDCWD, path, 0); }
inline int mkdirat(int dir_fd, const char* path, mode_t mode) { return ZR_SYS(mkdirat)(dir_fd, path, mode); }
inline int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
  return ZR_SYS(linkat)(old_dir, old_path, new_dir, new_path, flags);
}
inline ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  return ZR_SYS(fgetxattr)(fd, name, value, size);
}
inline ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  return ZR_SYS(lgetxattr)(path, name, value, size);
}
inline ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  return ZR_SYS(getxattr)(path, name, value, size);
}
// listxattrat(2) of kernels 6.13 and later; ENOSYS before.
inline ssize_t listxattrat(int dir_fd, const char* path, int flags, char* list, size_t size) {
  return ZR_SYS(listxattrat)(dir_fd, path, flags, list, size);
}
inline int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return ZR_SYS(fsetxattr)(fd, name, value, size, flags);
}
inline int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  return ZR_SYS(lsetxattr)(path, name, value, size, flags);
}
inline int fremovexattr(int fd, const char* name) { return ZR_SYS(fremovexattr)(fd, name); }
inline ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return ZR_SYS(pread)(fd, buf, count, offset); }
inline ssize_t read(int fd, void* buf, size_t count) { return ZR_SYS(read)(fd, buf, count); }
inline ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return ZR_SYS(pwrite)(fd, buf, count, offset);
}
inline ssize_t write(int fd, const void* buf, size_t count) { return ZR_SYS(write)(fd, buf, count); }
inline int ftruncate(int fd, off_t length) { return ZR_SYS(ftruncate)(fd, length); }
inline int fsync(int fd) { return ZR_SYS(fsync)(fd); }
inline int fdatasync(int fd) { return ZR_SYS(fdatasync)(fd); }
inline int fchmod(int fd, mode_t mode) { return ZR_SYS(fchmod)(fd, mode); }
inline int fchown(int fd, uid_t uid, gid_t gid) { return ZR_SYS(fchown)(fd, uid, gid); }
inline int futimens(int fd, const struct timespec times[2]) { return ZR_SYS(futimens)(fd, times); }
#undef ZR_SYS
}  // namespace os

// The call a fault met, as its observer sees it.
struct FaultSite {
  SysCall call;
  int fd;             // the descriptor or directory descriptor named, -1 for none
  std::string path;   // the Linux path of the call's file, as /proc names it
  std::string path2;  // the second path of a rename or link
  size_t size;        // bytes of a write, a truncation's length
  uint64_t seen;      // the number of this call among those the rule matched (1 = first)
};

// Which calls a rule matches (bits of SysCall), and named sets of them.
using SysCallSet = uint64_t;
constexpr SysCallSet sys_call_bit(SysCall c) { return SysCallSet{1} << static_cast<unsigned>(c); }
// Calls that put data into a file.
constexpr SysCallSet kDataWrites = sys_call_bit(SysCall::kPwrite) | sys_call_bit(SysCall::kWrite);
// Calls that make data or names durable.
constexpr SysCallSet kFlushes = sys_call_bit(SysCall::kFsync) | sys_call_bit(SysCall::kFdatasync);
// Every call that changes a file, a name or an attribute (the flushes too):
// what a crash can lose.
constexpr SysCallSet kChanges =
    kDataWrites | kFlushes | sys_call_bit(SysCall::kFtruncate) | sys_call_bit(SysCall::kRenameat2) |
    sys_call_bit(SysCall::kUnlinkat) | sys_call_bit(SysCall::kMkdirat) | sys_call_bit(SysCall::kLinkat) |
    sys_call_bit(SysCall::kFsetxattr) | sys_call_bit(SysCall::kLsetxattr) | sys_call_bit(SysCall::kFremovexattr) |
    sys_call_bit(SysCall::kFchmod) | sys_call_bit(SysCall::kFchown) | sys_call_bit(SysCall::kFutimens);

enum class FaultAction {
  kFail,  // the call does nothing and fails with `err`
  kLose,  // a call that changes something reports success and changes nothing
          // (a write lost in a crash, an fsync that syncs nothing); any other
          // call fails with `err`
  kTear,  // a write puts only its first `keep` bytes and reports them all
          // (a torn write); any other call as kLose
  kPass,  // the call runs: the rule only counts and observes
};

// What a FileFault does: the calls in `calls` whose file is `file` (or any
// file) are counted; the `after`+1-th to the `after`+`count`-th of them
// (count < 0: every one from there) meet `action`.
struct FaultRule {
  SysCallSet calls = 0;
  // The file: "" for any, else the end of its Linux path at a component
  // boundary, compared without case ("ZRKSTATE.SAV", "c/state/stat.dat"). A
  // rename or a link matches by either of its names.
  std::string file;
  int after = 0;
  int count = -1;
  FaultAction action = FaultAction::kFail;
  int err = EIO;
  size_t keep = 0;  // kTear: the bytes of the write that reach the file
  // Called for every matched call (under the seam's lock; do not call the
  // table from it), before the action: a crash test copies the drive here.
  std::function<void(const FaultSite&)> observe;
};

// While alive, its rule applies to every thread's calls. Several faults may
// be alive; every one that matches a call counts it, and the oldest one whose
// turn it is acts on it.
struct FaultState;
class FileFault {
 public:
  explicit FileFault(FaultRule rule);
  // The former one-call form: `call` passes `after` times, then fails with
  // `err` `count` times (count < 0: every time after).
  FileFault(SysCall call, int err, int after = 0, int count = -1);
  ~FileFault();
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;

  // The calls the rule matched so far, and those its action met.
  uint64_t seen() const;
  int failures() const;

 private:
  FaultState* state_;
};

}  // namespace platform
