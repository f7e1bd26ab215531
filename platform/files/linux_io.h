// Small Linux helpers of the file layer: opening below a drive root without
// leaving it and NT error codes for errno values. The file layer's system
// calls go through the fault seam (platform/system_calls.h).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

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
// Why a directory on the way could not be opened: ERROR_TOO_MANY_OPEN_FILES
// when the process has no descriptor left (a call to try again later), else
// ERROR_PATH_NOT_FOUND.
uint32_t open_dir_error(int err);

}  // namespace platform
