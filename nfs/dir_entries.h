// Directory listings on the wire: the entry encoders of READDIR (both
// versions) and READDIRPLUS, which the file system core's directory
// reading writes through, in place in the reply.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/lookup.h"

namespace nfs {

// The results of READDIR and READDIRPLUS besides their entries, which are
// already in place after the head.
struct DirListRes {
  uint32_t status = 0;
  size_t length = 0;  // of the entries, the final FALSE and eof
  // Version 3: the directory's attributes, before the entries.
  bool has_dir_attributes = false;
  fs::ObjectAttributes dir_attributes{};
  static void largest(DirListRes& r) { r.has_dir_attributes = true; }
};

// READDIR (mode 0: version 2; 1: version 3; 3: READDIRPLUS) from `cookie`:
// writes the entries from `out` (the first value-follows word), the final
// FALSE and the end-of-file flag, within the client's byte count (`count`)
// and the transfer size. Returns the length written or a negative NFS
// status. `capacity` bounds what may be written at `out`.
long nfs_readdir(const fs::NfsFileHandle& dir, uint32_t cookie, uint32_t count, uint8_t* out, size_t capacity, int mode,
                 const fs::FsCall& call);

}  // namespace nfs
