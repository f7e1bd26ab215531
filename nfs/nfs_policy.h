// The access policy steps shared by both versions.
#pragma once
#include "identity/security_mode.h"  // WANT_*
#include "fs/set_attributes.h"
#include "nfs/nfs_call.h"

namespace nfs {

// admit_caller, then check_access on `h` for `wanted`: true when allowed.
inline bool admit_and_check(NfsCall& c, const fs::NfsFileHandle& h, uint32_t wanted) {
  identity::SecurityEnv& env = c.ctx.security;
  if (!identity::admit_caller(env, c.req)) return false;
  return identity::check_access(env, h, c.aux_gids, wanted, c.req) != 0;
}

// The checks marked "NTFS only" apply on NTFS volumes; elsewhere the
// operation runs unchecked.
inline bool on_ntfs(NfsCall& c, const fs::NfsFileHandle& h) { return c.ctx.volume_flags.of(h.drive) & fs::VOL_NTFS; }

// The owner fill-in of a new object on NTFS: the caller owns it.
inline void fill_in_owner(NfsCall& c, fs::NewAttributes* a, bool gid_when_unset, bool gid_when_set) {
  a->uid = c.req->uid;
  if (a->gid == fs::NOT_SET ? gid_when_unset : gid_when_set) a->gid = c.req->gid;
}

// The drive root of a handle ("c:\").
inline void drive_root(const fs::NfsFileHandle& h, char out[4]) {
  out[0] = static_cast<char>(h.drive + 0x60);
  out[1] = ':';
  out[2] = '\\';
  out[3] = 0;
}

}  // namespace nfs
