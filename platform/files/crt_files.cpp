// The C run-time's file calls on NT paths. They go through the same name
// resolution, creation rules (short names, inherited security, READONLY,
// CDFS) and share checks as CreateFile.
#include "platform/files/crt_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files/linux_io.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

namespace {
// The C run-time's own error number, kept per thread and apart from errno: crt_fail stores the
// CRT_ code here and its Linux counterpart in errno, so callers of either convention see the same
// failure.
thread_local int t_crt_errno = 0;

// The default covers CRT_EINVAL and any code without a case.
int linux_errno_of(int crt) {
  switch (crt) {
    case CRT_ENOENT: return ENOENT;
    case CRT_EACCES: return EACCES;
    case CRT_EEXIST: return EEXIST;
    case CRT_EXDEV: return EXDEV;
    case CRT_ENOTEMPTY: return ENOTEMPTY;
    case CRT_ENOSPC: return ENOSPC;
    case CRT_EMFILE: return EMFILE;
    case CRT_ENOMEM: return ENOMEM;
    case CRT_EBADF: return EBADF;
    default: return EINVAL;
  }
}

// Fails a C run-time call with `crt` (and the NT error kept as last error).
int crt_fail(int crt, uint32_t nt) {
  set_last_error(nt);
  t_crt_errno = crt;
  errno = linux_errno_of(crt);
  return -1;
}

// For failures whose NT error is already the last error: the code comes from the table below, and
// the NT error itself stays readable.
int crt_fail_nt(uint32_t nt) { return crt_fail(crt_errno_of_error(nt), nt); }

}  // namespace

int crt_errno() { return t_crt_errno; }
void set_crt_errno(int e) { t_crt_errno = e; }

// Several NT errors share one code, so the last error says more than the code does: a sharing
// violation gives CRT_EACCES, then EACCES in errno, while get_last_error still tells it from a
// plain access denial. An error without a case becomes CRT_EINVAL.
int crt_errno_of_error(unsigned error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return CRT_ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANT_RESOLVE_FILENAME: return CRT_EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return CRT_EEXIST;
    case ERROR_NOT_SAME_DEVICE: return CRT_EXDEV;
    case ERROR_DIR_NOT_EMPTY:
    case ERROR_DIRECTORY: return CRT_ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return CRT_ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES: return CRT_EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY: return CRT_ENOMEM;
    case ERROR_INVALID_HANDLE: return CRT_EBADF;
    default: return CRT_EINVAL;
  }
}

// Translates the open flags to create_file's access and disposition, then trades the NT handle for
// a plain descriptor that the caller owns and must close. Returns -1 with all three error values
// set on failure.
int NtFileSystem::crt_open(std::string_view path, int oflag, int pmode) {
  uint32_t access = 0;
  switch (oflag & O_ACCMODE) {
    case O_RDONLY: access = GENERIC_READ; break;
    case O_WRONLY: access = GENERIC_WRITE; break;
    default: access = GENERIC_READ | GENERIC_WRITE; break;
  }
  uint32_t disposition = OPEN_EXISTING;
  if (oflag & O_CREAT) {
    // O_EXCL wins over O_TRUNC, and without O_CREAT it has no effect. O_CREAT | O_TRUNC gives
    // CREATE_ALWAYS, O_CREAT alone OPEN_ALWAYS.
    disposition = (oflag & O_EXCL) ? CREATE_NEW : (oflag & O_TRUNC) ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if (oflag & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  uint32_t attrs = (pmode & CRT_S_IWRITE) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  NtHandle h = create_file(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, attrs);
  if (!h) return crt_fail_nt(get_last_error());
  // A host link opens as a link object, which has no descriptor to read or
  // write through: the C run-time calls refuse it as NT refuses a reparse
  // point it does not follow.
  struct stat lst {};
  if (os::fstat(handle_fd(h), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    close_handle(h);
    return crt_fail(CRT_EACCES, ERROR_ACCESS_DENIED);
  }
  // The duplicate outlives the handle, which is closed on both outcomes.
  int fd = ::fcntl(handle_fd(h), F_DUPFD_CLOEXEC, 0);
  // Saved first, since close_handle may change errno.
  int e = errno;
  close_handle(h);
  if (fd < 0) return crt_fail(CRT_EMFILE, errno_to_nt_error(e));
  int fl = ::fcntl(fd, F_GETFL);
  // Reads and writes through the returned descriptor are to block. O_APPEND is added here because
  // create_file was given only access and disposition.
  fl &= ~O_NONBLOCK;
  if (oflag & O_APPEND) fl |= O_APPEND;
  ::fcntl(fd, F_SETFL, fl);
  set_crt_errno(0);
  return fd;
}

// Only the first letter, '+' and 'x' count; others such as 'b' are ignored. "w+x" becomes O_RDWR |
// O_CREAT | O_TRUNC | O_EXCL, which crt_open turns into CREATE_NEW.
FILE* NtFileSystem::crt_fopen(std::string_view path, const char* mode) {
  if (!mode || !*mode) {
    crt_fail(CRT_EINVAL, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  int oflag;
  switch (mode[0]) {
    case 'r': oflag = plus ? O_RDWR : O_RDONLY; break;
    case 'w': oflag = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': oflag = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: crt_fail(CRT_EINVAL, ERROR_INVALID_PARAMETER); return nullptr;
  }
  if (std::strchr(mode, 'x') && (oflag & O_CREAT)) oflag |= O_EXCL;
  int fd = crt_open(path, oflag, 0666);
  if (fd < 0) return nullptr;
  // The mode is rebuilt from what was understood, so that fopencookie never sees 'x' or other
  // extra letters.
  const char* m = mode[0] == 'r' ? (plus ? "r+" : "r") : mode[0] == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a");
  // The stream's reads and writes go through the fault seam as well.
  struct Cookie {
    int fd;
  };
  cookie_io_functions_t calls{};
  calls.read = [](void* c, char* buf, size_t size) -> ssize_t {
    return os::read(static_cast<Cookie*>(c)->fd, buf, size);
  };
  calls.write = [](void* c, const char* buf, size_t size) -> ssize_t {
    return os::write(static_cast<Cookie*>(c)->fd, buf, size);
  };
  // fopencookie wants the resulting position back through `at` and 0 for success, not the offset
  // as lseek returns it.
  calls.seek = [](void* c, off64_t* at, int whence) -> int {
    off_t r = ::lseek(static_cast<Cookie*>(c)->fd, static_cast<off_t>(*at), whence);
    if (r < 0) return -1;
    *at = r;
    return 0;
  };
  calls.close = [](void* c) -> int {
    int r = ::close(static_cast<Cookie*>(c)->fd);
    delete static_cast<Cookie*>(c);
    return r;
  };
  // Once fopencookie succeeds, the stream owns cookie and descriptor, and fclose releases both
  // through calls.close. If it fails, that callback does not run, so both are released by hand.
  auto* cookie = new Cookie{fd};
  FILE* f = ::fopencookie(cookie, m, calls);
  if (!f) {
    delete cookie;
    ::close(fd);
    crt_fail(CRT_ENOMEM, ERROR_NOT_ENOUGH_MEMORY);
  }
  return f;
}

int NtFileSystem::crt_unlink(std::string_view path) {
  if (!delete_file(path)) return crt_fail_nt(get_last_error());
  return 0;
}

int NtFileSystem::crt_rmdir(std::string_view path) {
  ResolvedPath rp;
  // A drive root is refused here with a pair the error table would not give (ERROR_ACCESS_DENIED
  // maps to CRT_EACCES there). A path that does not resolve or exist goes on to remove_directory,
  // whose error is reported.
  if (resolver_.resolve(path, &rp) == ERROR_SUCCESS && rp.exists && rp.is_root)
    return crt_fail(CRT_ENOTEMPTY, ERROR_ACCESS_DENIED);
  if (!remove_directory(path)) return crt_fail_nt(get_last_error());
  return 0;
}

int NtFileSystem::crt_mkdir(std::string_view path) {
  if (!create_directory(path)) return crt_fail_nt(get_last_error());
  return 0;
}

// Only the write bit of `pmode` counts: it clears or sets READONLY, and the other stored
// attributes are written back as read.
int NtFileSystem::crt_chmod(std::string_view path, int pmode) {
  uint32_t a = get_file_attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return crt_fail_nt(get_last_error());
  a &= STORED_ATTRIBUTE_MASK;
  a = (pmode & CRT_S_IWRITE) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  // Clearing READONLY from a file with no other stored attribute leaves 0, which is passed as
  // FILE_ATTRIBUTE_NORMAL.
  if (!set_file_attributes(path, a ? a : FILE_ATTRIBUTE_NORMAL)) return crt_fail_nt(get_last_error());
  return 0;
}

int NtFileSystem::crt_rename(std::string_view old_path, std::string_view new_path) {
  // Backup semantics let a directory be opened too, so that it can be renamed like a file.
  NtHandle h = create_file(old_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return crt_fail_nt(get_last_error());
  FileRenameInformation info;
  // An existing target is never replaced: the collision comes back as CRT_EACCES, not CRT_EEXIST.
  info.replace_if_exists = false;
  // Points into the caller's view, which need not end in a null, so the length goes with it.
  info.file_name = new_path.data();
  info.file_name_length = static_cast<uint32_t>(new_path.size());
  uint32_t st = set_rename_information(h, info);
  close_handle(h);
  if (st == STATUS_SUCCESS) return 0;
  switch (st) {
    case STATUS_OBJECT_NAME_COLLISION:
    case STATUS_ACCESS_DENIED:
    case STATUS_MEDIA_WRITE_PROTECTED: return crt_fail(CRT_EACCES, ERROR_ACCESS_DENIED);
    case STATUS_NOT_SAME_DEVICE: return crt_fail(CRT_EXDEV, ERROR_NOT_SAME_DEVICE);
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_OBJECT_NAME_NOT_FOUND: return crt_fail(CRT_ENOENT, ERROR_PATH_NOT_FOUND);
    default: return crt_fail(CRT_EINVAL, ERROR_INVALID_PARAMETER);
  }
}

}  // namespace platform
