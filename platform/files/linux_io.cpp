#include "platform/files/linux_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>

#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

int open_beneath(int root_fd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return os::openat2(root_fd, rel.empty() ? "." : rel.c_str(), &how);
}

int open_parent_beneath(int root_fd, const std::string& rel, std::string* name) {
  size_t slash = rel.rfind('/');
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
