// SETATTR of both versions: times and size through the cached open, the
// READONLY attribute, and mode, owner and group through the security
// descriptor (on NTFS).
#pragma once
#include <cstdint>

#include "fs/attributes.h"
#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"

namespace fs {

// An item of NewAttributes that is not to be set.
constexpr uint32_t NOT_SET = 0xFFFFFFFF;

enum class TimeChange : uint8_t { keep, server_time, client_time };

// What a SETATTR asks for, as values (the protocol decoders make it from a
// sattr or a sattr3).
struct NewAttributes {
  uint32_t mode = NOT_SET;  // the nine permission bits (and more, ignored)
  uint32_t uid = NOT_SET;
  uint32_t gid = NOT_SET;
  bool set_size = false;
  uint64_t size = 0;
  TimeChange atime = TimeChange::keep;
  TimeChange mtime = TimeChange::keep;
  NfsTime atime_value{};  // client_time: seconds and microseconds
  NfsTime mtime_value{};
};

// Applies `a` to the object of h. caller_uid is the caller after
// admission (root may give away a file; the owner may change its group
// and mode). The size of a directory is ignored. On NFS_OK the object's
// attributes go to *out; a caller that answers none passes null (no
// attributes are read then, but whether the object is still there).
// Times of a file without a cached open are set through an open of its
// metadata, not a data open. Statuses: ROFS, ACCES (the file cannot be opened
// for the times or the size, or they cannot be set; the changes made so far
// stay), NOSPC (the file cannot be extended), STALE (the object is gone),
// NFS3ERR_JUKEBOX (all cached opens stayed busy).
uint32_t nfs_setattr(NfsFileHandle* h, const NewAttributes& a, ObjectAttributes* out, uint32_t caller_uid,
                     const FsCall& call);

}  // namespace fs
