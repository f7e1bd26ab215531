/*
 * Fills the call table with thin wrappers of the system's calls, then replaces them with checking
 * wrappers when the first FileFault is built. A checking wrapper describes its call to check(),
 * which goes through the live faults under one lock, counts the matches and returns a Verdict.
 * Opens, queries and reads hand the Verdict to fails(), calls that change something to stopped(),
 * while pwrite and write act on it themselves because they can tear. The replacement stays when
 * the faults are gone; a count of live faults then lets calls straight through.
 */
#include "platform/system_calls.h"

#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// The system's calls.
namespace real {
// The leading :: reaches libc's function; a bare name would find this namespace's own one and
// recurse.
int openat(int dir_fd, const char* path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }
int openat2(int dir_fd, const char* path, const open_how* how) {
  long fd;
  int tries = 0;
  // At most 1000 attempts in all: the 1000th EAGAIN makes ++tries equal 1000 and ends the loop,
  // and the caller then gets -1 with EAGAIN. Any other error returns at once.
  do {
    // The size tells the kernel which layout of open_how the caller was built with.
    fd = ::syscall(SYS_openat2, dir_fd, path, how, sizeof *how);
  } while (fd < 0 && errno == EAGAIN && ++tries < 1000);
  return static_cast<int>(fd);
}
int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int fstatat(int dir_fd, const char* path, struct stat* st, int flags) { return ::fstatat(dir_fd, path, st, flags); }
int statx(int dir_fd, const char* path, int flags, unsigned mask, struct statx* sx) {
  return ::statx(dir_fd, path, flags, mask, sx);
}
ssize_t readlinkat(int dir_fd, const char* path, char* buf, size_t size) {
  return ::readlinkat(dir_fd, path, buf, size);
}
int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags) {
  return ::renameat2(old_dir, old_path, new_dir, new_path, flags);
}
int unlinkat(int dir_fd, const char* path, int flags) { return ::unlinkat(dir_fd, path, flags); }
int mkdirat(int dir_fd, const char* path, mode_t mode) { return ::mkdirat(dir_fd, path, mode); }
int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
  return ::linkat(old_dir, old_path, new_dir, new_path, flags);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) { return ::fgetxattr(fd, name, value, size); }
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  return ::lgetxattr(path, name, value, size);
}
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  return ::getxattr(path, name, value, size);
}
ssize_t listxattrat(int dir_fd, const char* path, int flags, char* list, size_t size) {
#if defined(__NR_listxattrat)
  return ::syscall(__NR_listxattrat, dir_fd, path, flags, list, size);
#elif defined(__x86_64__) || defined(__aarch64__)
  return ::syscall(465, dir_fd, path, flags, list, size);  // the same number on every such kernel
#else
  (void)dir_fd, (void)path, (void)flags, (void)list, (void)size;
  // Fails as a kernel without the call does, so callers see one and the same error for both.
  errno = ENOSYS;
  return -1;
#endif
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  return ::lsetxattr(path, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return ::pread(fd, buf, count, offset); }
ssize_t read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) { return ::pwrite(fd, buf, count, offset); }
ssize_t write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int fsync(int fd) { return ::fsync(fd); }
int fdatasync(int fd) { return ::fdatasync(fd); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
}  // namespace real

// Indexed by SysCall, so the order must be the enum's. The static_assert below compares only the
// counts; two swapped names would pass it.
constexpr const char* kNames[] = {"openat",    "openat2",     "fstat",     "fstatat",   "statx",        "readlinkat",
                                  "renameat2", "unlinkat",    "mkdirat",   "linkat",    "fgetxattr",    "lgetxattr",
                                  "getxattr",  "listxattrat", "fsetxattr", "lsetxattr", "fremovexattr", "pread",
                                  "read",      "pwrite",      "write",     "ftruncate", "fsync",        "fdatasync",
                                  "fchmod",    "fchown",      "futimens"};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(SysCall::kCount));

}  // namespace

std::string errno_text(int err) {
  char buf[160];
  return ::strerror_r(err, buf, sizeof buf);  // GNU: the text, in buf or static
}

const char* sys_call_name(SysCall call) { return call < SysCall::kCount ? kNames[static_cast<size_t>(call)] : "?"; }

// Filled by position, in the order of the SystemCalls members. Neighbours of the same type, such
// as fsync and fdatasync or lgetxattr and getxattr, could be swapped without a compile error.
SystemCalls system_calls = {
    {real::openat},     {real::openat2},      {real::fstat},    {real::fstatat},     {real::statx},
    {real::readlinkat}, {real::renameat2},    {real::unlinkat}, {real::mkdirat},     {real::linkat},
    {real::fgetxattr},  {real::lgetxattr},    {real::getxattr}, {real::listxattrat}, {real::fsetxattr},
    {real::lsetxattr},  {real::fremovexattr}, {real::pread},    {real::read},        {real::pwrite},
    {real::write},      {real::ftruncate},    {real::fsync},    {real::fdatasync},   {real::fchmod},
    {real::fchown},     {real::futimens},
};

// ---- Faults ----------------------------------------------------------------

struct FaultState {
  FaultRule rule;
  // Matched calls, whether or not the action met them; changed only under g_lock.
  uint64_t seen = 0;
  // Calls this fault acted on, lost and torn ones included.
  int failures = 0;
};

namespace {

// Guards the list and the counters of each FaultState, and is held while an observer runs.
std::mutex g_lock;
std::vector<FaultState*> g_faults;  // oldest first; under g_lock
// The length of g_faults, kept apart so that check() can see "no faults" without taking the lock.
std::atomic<int> g_alive{0};
std::atomic<bool> g_checked_in{false};

// The Linux path a descriptor names ("" when it names none).
std::string fd_path(int fd) {
  // AT_FDCWD is itself negative, so it has to be handled before the test for negative descriptors.
  if (fd == AT_FDCWD) {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  }
  if (fd < 0) return {};
  char link[40], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminating zero; the string below is built from the length it returns.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

// Joins as the kernel would resolve, but as text only: symlinks and ".." stay as written. With
// dir_fd open on /srv/c, "state/stat.dat" gives "/srv/c/state/stat.dat"; an absolute path ignores
// dir_fd, and a null or empty one means the descriptor itself.
std::string at_path(int dir_fd, const char* path) {
  if (!path || !*path) return fd_path(dir_fd);
  if (path[0] == '/') return path;
  std::string base = fd_path(dir_fd);
  // With no known directory the relative path is kept alone, so a rule can still match its last
  // components.
  return base.empty() ? std::string(path) : base + "/" + path;
}

bool names_file(const std::string& path, const std::string& file) {
  if (file.empty()) return true;
  // Keeps the unsigned subtraction below from wrapping.
  if (path.size() < file.size()) return false;
  size_t at = path.size() - file.size();
  if (strcasecmp(path.c_str() + at, file.c_str()) != 0) return false;
  // The match must start at a component. For "ZRKSTATE.SAV", "/srv/c/zrkstate.sav" gives at = 7
  // with a '/' before it and matches, while "/srv/c/oldzrkstate.sav" gives at = 10 with a 'd'
  // before it and does not. A rule that begins with '/' brings its own boundary.
  return at == 0 || path[at - 1] == '/' || file[0] == '/';
}

// How a call fares: the action of the fault whose turn it is (kPass when
// none), with that fault's errno and tear length.
struct Verdict {
  FaultAction action = FaultAction::kPass;
  int err = 0;
  size_t keep = 0;
};

// `fd` and `dir_fd`/`path`: what names the call's file (path2: a rename's
// or link's second name).
Verdict check(SysCall call, int fd, const char* path, int fd2, const char* path2, size_t size) {
  Verdict v;
  if (g_alive.load(std::memory_order_acquire) == 0) return v;
  // Naming the file and running observers can change errno. It is put back before returning, so a
  // call that passes and succeeds leaves the caller's errno as it was.
  const int saved = errno;
  std::lock_guard<std::mutex> g(g_lock);
  FaultSite site{call, fd, {}, {}, size, 0};
  // The paths are looked up at most once per call, and only when a rule names a file or has an
  // observer, since each lookup costs further system calls.
  bool named = false;
  for (FaultState* f : g_faults) {
    const FaultRule& r = f->rule;
    if (!(r.calls & sys_call_bit(call))) continue;
    if (!r.file.empty()) {
      if (!named) {
        site.path = path ? at_path(fd, path) : fd_path(fd);
        if (path2) site.path2 = at_path(fd2, path2);
        named = true;
      }
      if (!names_file(site.path, r.file) && !(path2 && names_file(site.path2, r.file))) continue;
    }
    // Counted before the turn is tested, so a fault keeps count of calls that an older fault acts
    // on.
    site.seen = ++f->seen;
    if (r.observe) {
      if (!named && r.file.empty()) {
        site.path = path ? at_path(fd, path) : fd_path(fd);
        if (path2) site.path2 = at_path(fd2, path2);
        named = true;
      }
      // Runs before the real call, so the observer finds the file as it was. A table call from
      // here would enter check() again on this thread and try to take g_lock, which is not
      // recursive.
      r.observe(site);
    }
    // Only the first fault whose turn it is sets the verdict, but the loop goes on so that younger
    // ones still count and observe.
    if (v.action != FaultAction::kPass || r.action == FaultAction::kPass) continue;
    const uint64_t after = r.after > 0 ? static_cast<uint64_t>(r.after) : 0;
    // With after = 2 and count = 1, calls 1 and 2 stop here, call 3 meets the action, and call 4
    // is over 2 + 1 and passes. A count of 0 never acts.
    if (site.seen <= after) continue;
    if (r.count >= 0 && site.seen > after + static_cast<uint64_t>(r.count)) continue;
    ++f->failures;
    v.action = r.action;
    v.err = r.err;
    v.keep = r.keep;
  }
  errno = saved;
  return v;
}

// A call that changes nothing met `v`: kLose and kTear fail it as kFail does.
bool fails(const Verdict& v) {
  if (v.action == FaultAction::kPass) return false;
  errno = v.err;
  return true;
}

// A call that changes something: true when it must not run, with *result
// set (0 for a lost call, -1 with errno for a failed one).
bool stopped(const Verdict& v, int* result) {
  // On kPass *result stays unset, so callers may read it only after true.
  switch (v.action) {
    case FaultAction::kPass: return false;
    case FaultAction::kFail:
      errno = v.err;
      *result = -1;
      return true;
    case FaultAction::kLose:
    case FaultAction::kTear: *result = 0; return true;
  }
  return false;
}

namespace checked {
int openat(int dir_fd, const char* path, int flags, mode_t mode) {
  // An open goes through fails() even when it would create or truncate: the 0 that stopped() gives
  // for a lost call would read as descriptor 0.
  if (fails(check(SysCall::kOpenat, dir_fd, path, -1, nullptr, 0))) return -1;
  return real::openat(dir_fd, path, flags, mode);
}
int openat2(int dir_fd, const char* path, const open_how* how) {
  if (fails(check(SysCall::kOpenat2, dir_fd, path && *path ? path : ".", -1, nullptr, 0))) return -1;
  return real::openat2(dir_fd, path, how);
}
int fstat(int fd, struct stat* st) {
  // A null path makes check() name the file by the descriptor itself; the -1 and null after it say
  // there is no second name.
  if (fails(check(SysCall::kFstat, fd, nullptr, -1, nullptr, 0))) return -1;
  return real::fstat(fd, st);
}
int fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  if (fails(check(SysCall::kFstatat, dir_fd, path, -1, nullptr, 0))) return -1;
  return real::fstatat(dir_fd, path, st, flags);
}
int statx(int dir_fd, const char* path, int flags, unsigned mask, struct statx* sx) {
  if (fails(check(SysCall::kStatx, dir_fd, path, -1, nullptr, 0))) return -1;
  return real::statx(dir_fd, path, flags, mask, sx);
}
ssize_t readlinkat(int dir_fd, const char* path, char* buf, size_t size) {
  if (fails(check(SysCall::kReadlinkat, dir_fd, path, -1, nullptr, 0))) return -1;
  return real::readlinkat(dir_fd, path, buf, size);
}
int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags) {
  int r;
  if (stopped(check(SysCall::kRenameat2, old_dir, old_path, new_dir, new_path, 0), &r)) return r;
  return real::renameat2(old_dir, old_path, new_dir, new_path, flags);
}
int unlinkat(int dir_fd, const char* path, int flags) {
  int r;
  if (stopped(check(SysCall::kUnlinkat, dir_fd, path, -1, nullptr, 0), &r)) return r;
  return real::unlinkat(dir_fd, path, flags);
}
int mkdirat(int dir_fd, const char* path, mode_t mode) {
  int r;
  if (stopped(check(SysCall::kMkdirat, dir_fd, path, -1, nullptr, 0), &r)) return r;
  return real::mkdirat(dir_fd, path, mode);
}
int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
  int r;
  if (stopped(check(SysCall::kLinkat, old_dir, old_path, new_dir, new_path, 0), &r)) return r;
  return real::linkat(old_dir, old_path, new_dir, new_path, flags);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (fails(check(SysCall::kFgetxattr, fd, nullptr, -1, nullptr, 0))) return -1;
  return real::fgetxattr(fd, name, value, size);
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  // These calls take no directory descriptor, so a relative path is named from the current
  // directory, as the kernel resolves it.
  if (fails(check(SysCall::kLgetxattr, AT_FDCWD, path, -1, nullptr, 0))) return -1;
  return real::lgetxattr(path, name, value, size);
}
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  if (fails(check(SysCall::kGetxattr, AT_FDCWD, path, -1, nullptr, 0))) return -1;
  return real::getxattr(path, name, value, size);
}
ssize_t listxattrat(int dir_fd, const char* path, int flags, char* list, size_t size) {
  if (fails(check(SysCall::kListxattrat, dir_fd, path, -1, nullptr, 0))) return -1;
  return real::listxattrat(dir_fd, path, flags, list, size);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  int r;
  // The size is there for the observer. An attribute is not torn: kTear leaves it unchanged and
  // reports success, as kLose does.
  if (stopped(check(SysCall::kFsetxattr, fd, nullptr, -1, nullptr, size), &r)) return r;
  return real::fsetxattr(fd, name, value, size, flags);
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  int r;
  if (stopped(check(SysCall::kLsetxattr, AT_FDCWD, path, -1, nullptr, size), &r)) return r;
  return real::lsetxattr(path, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) {
  int r;
  if (stopped(check(SysCall::kFremovexattr, fd, nullptr, -1, nullptr, 0), &r)) return r;
  return real::fremovexattr(fd, name);
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (fails(check(SysCall::kPread, fd, nullptr, -1, nullptr, count))) return -1;
  return real::pread(fd, buf, count, offset);
}
ssize_t read(int fd, void* buf, size_t count) {
  if (fails(check(SysCall::kRead, fd, nullptr, -1, nullptr, count))) return -1;
  return real::read(fd, buf, count);
}
// A write's verdict: -1 failed, `count` lost, or torn after `keep` bytes.
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  // stopped() does not fit here: a lost write must return `count`, since 0 would tell the caller
  // that no byte was taken.
  Verdict v = check(SysCall::kPwrite, fd, nullptr, -1, nullptr, count);
  switch (v.action) {
    case FaultAction::kPass: return real::pwrite(fd, buf, count, offset);
    case FaultAction::kFail: errno = v.err; return -1;
    case FaultAction::kLose: return static_cast<ssize_t>(count);
    case FaultAction::kTear:
      // With keep = 512 and count = 4096, 512 bytes reach the file and 4096 are reported. A keep
      // of 0 writes nothing, one above count writes everything, and a real error of the partial
      // write is passed on with its errno.
      if (v.keep > 0 && real::pwrite(fd, buf, v.keep < count ? v.keep : count, offset) < 0) return -1;
      return static_cast<ssize_t>(count);
  }
  return -1;
}
ssize_t write(int fd, const void* buf, size_t count) {
  Verdict v = check(SysCall::kWrite, fd, nullptr, -1, nullptr, count);
  switch (v.action) {
    case FaultAction::kPass: return real::write(fd, buf, count);
    case FaultAction::kFail: errno = v.err; return -1;
    // The descriptor's file offset does not move for a lost write, and moves only by the bytes
    // really written for a torn one, so the next write lands there.
    case FaultAction::kLose: return static_cast<ssize_t>(count);
    case FaultAction::kTear:
      if (v.keep > 0 && real::write(fd, buf, v.keep < count ? v.keep : count) < 0) return -1;
      return static_cast<ssize_t>(count);
  }
  return -1;
}
int ftruncate(int fd, off_t length) {
  int r;
  // The cast only serves the observer; the system call gets the length unchanged.
  if (stopped(check(SysCall::kFtruncate, fd, nullptr, -1, nullptr, static_cast<size_t>(length)), &r)) return r;
  return real::ftruncate(fd, length);
}
int fsync(int fd) {
  int r;
  if (stopped(check(SysCall::kFsync, fd, nullptr, -1, nullptr, 0), &r)) return r;
  return real::fsync(fd);
}
int fdatasync(int fd) {
  int r;
  if (stopped(check(SysCall::kFdatasync, fd, nullptr, -1, nullptr, 0), &r)) return r;
  return real::fdatasync(fd);
}
int fchmod(int fd, mode_t mode) {
  int r;
  if (stopped(check(SysCall::kFchmod, fd, nullptr, -1, nullptr, 0), &r)) return r;
  return real::fchmod(fd, mode);
}
int fchown(int fd, uid_t uid, gid_t gid) {
  int r;
  if (stopped(check(SysCall::kFchown, fd, nullptr, -1, nullptr, 0), &r)) return r;
  return real::fchown(fd, uid, gid);
}
int futimens(int fd, const struct timespec times[2]) {
  int r;
  if (stopped(check(SysCall::kFutimens, fd, nullptr, -1, nullptr, 0), &r)) return r;
  return real::futimens(fd, times);
}
}  // namespace checked

// Puts the checked calls in the table, once. They stay (a server thread may
// be inside one); with no fault alive each is the system's call.
void check_in() {
  // exchange lets a single caller through, however many faults are built.
  if (g_checked_in.exchange(true)) return;
  SystemCalls& t = system_calls;
  // Each assignment is an atomic store, so a thread calling meanwhile gets either the plain or the
  // checked function, and both work. A new call needs its line here too, or no fault will ever
  // reach it.
  t.openat = checked::openat;
  t.openat2 = checked::openat2;
  t.fstat = checked::fstat;
  t.fstatat = checked::fstatat;
  t.statx = checked::statx;
  t.readlinkat = checked::readlinkat;
  t.renameat2 = checked::renameat2;
  t.unlinkat = checked::unlinkat;
  t.mkdirat = checked::mkdirat;
  t.linkat = checked::linkat;
  t.fgetxattr = checked::fgetxattr;
  t.lgetxattr = checked::lgetxattr;
  t.getxattr = checked::getxattr;
  t.listxattrat = checked::listxattrat;
  t.fsetxattr = checked::fsetxattr;
  t.lsetxattr = checked::lsetxattr;
  t.fremovexattr = checked::fremovexattr;
  t.pread = checked::pread;
  t.read = checked::read;
  t.pwrite = checked::pwrite;
  t.write = checked::write;
  t.ftruncate = checked::ftruncate;
  t.fsync = checked::fsync;
  t.fdatasync = checked::fdatasync;
  t.fchmod = checked::fchmod;
  t.fchown = checked::fchown;
  t.futimens = checked::futimens;
}

}  // namespace

// Owns the state until the destructor; the list holds only a borrowed pointer.
FileFault::FileFault(FaultRule rule) : state_(new FaultState{std::move(rule)}) {
  check_in();
  std::lock_guard<std::mutex> g(g_lock);
  // Added at the end, which keeps the oldest first; check() relies on that order to choose who
  // acts.
  g_faults.push_back(state_);
  g_alive.fetch_add(1, std::memory_order_release);
}

// Matches the call on any file: (SysCall::kPwrite, ENOSPC, 2, 1) lets two pwrites pass, fails the
// third and passes the rest. The initializer goes by position, and `after` and `count` are both
// int, so their order matters.
FileFault::FileFault(SysCall call, int err, int after, int count)
    : FileFault(FaultRule{sys_call_bit(call), {}, after, count, FaultAction::kFail, err, 0, {}}) {}

FileFault::~FileFault() {
  {
    // Waits for a check() in progress, observer included, so a fault must not be destroyed from
    // inside an observer.
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_faults.begin(); it != g_faults.end(); ++it)
      if (*it == state_) {
        g_faults.erase(it);
        break;
      }
    g_alive.fetch_sub(1, std::memory_order_release);
  }
  // No check() can still hold the pointer, as it is used there only under g_lock and has left the
  // list.
  delete state_;
}

// Takes the lock because other threads' calls raise the counter; for the same reason it must not
// be called from an observer.
uint64_t FileFault::seen() const {
  std::lock_guard<std::mutex> g(g_lock);
  return state_->seen;
}

// Stays below the number of turns when an older fault acted on some of the same calls.
int FileFault::failures() const {
  std::lock_guard<std::mutex> g(g_lock);
  return state_->failures;
}

}  // namespace platform
