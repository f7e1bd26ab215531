// The access policy steps shared by both versions.
#pragma once
#include "fs/attributes.h"
#include "fs/create_remove.h"
#include "fs/handles.h"
#include "fs/name_map.h"
#include "fs/open_file_cache.h"
#include "fs/set_attributes.h"
#include "identity/security_mode.h"  // WANT_*
#include "nfs/nfs_call.h"

namespace nfs {

// Admission: a caller whose uid is 0 after the export's root rules was
// named root by the export and is admitted; any other uid must be mapped,
// or take the default user's identity (admit_caller).
inline bool admit(NfsCall& c) { return c.ctx.policy.admit(c.cred, &c.cred); }

// LOOKUP and READDIR: every caller is admitted and checked. A refusal
// of an object that is gone answers STALE, as the operation would (the
// client then looks the name up again).
inline uint32_t access_status(NfsCall& c, const fs::NfsFileHandle& h, uint32_t wanted) {
  return c.ctx.policy.access_status(&c.cred, h, wanted, c.core());
}

// admit, then the access check on `h` for `wanted`: true when allowed.
inline bool admit_and_check(NfsCall& c, const fs::NfsFileHandle& h, uint32_t wanted) {
  return access_status(c, h, wanted) == NFS_OK;
}

// READ and WRITE: every caller is admitted and checked on every call, from
// the answer the cached open keeps (the policy's file_access_status).
inline uint32_t file_access_status(NfsCall& c, uint32_t wanted) {
  return c.ctx.policy.file_access_status(&c.cred, c.fh, wanted, c.core());
}

// The checks marked "NTFS only" apply on NTFS volumes; elsewhere the
// operation runs unchecked.
inline bool on_ntfs(NfsCall& c, const fs::NfsFileHandle& h) {
  return c.ctx.volume_flags.kind(h.drive).security_descriptors();
}

// The checks of a procedure that adds an entry to the call's directory
// (NTFS only): admission (refused: ACCES) and write access to it.
inline uint32_t may_add_entry(NfsCall& c) {
  if (on_ntfs(c, c.fh) && !admit_and_check(c, c.fh, identity::WANT_WRITE)) return NFSERR_ACCES;
  return NFS_OK;
}

// The checks of a procedure that takes entries away or moves them (NTFS
// only): admission and write access to each directory.
inline uint32_t may_change_entries(NfsCall& c, const fs::NfsFileHandle& a, const fs::NfsFileHandle* b) {
  if (!on_ntfs(c, c.fh)) return NFS_OK;
  if (!admit_and_check(c, a, identity::WANT_WRITE)) return NFSERR_ACCES;
  if (b && !admit_and_check(c, *b, identity::WANT_WRITE)) return NFSERR_ACCES;
  return NFS_OK;
}

// An entry of a sticky directory (NTFS only) is removed, renamed or
// replaced only by its owner, the directory's owner or root: NFS_OK, or
// NFSERR_PERM. An entry that is not there is the operation's to answer.
inline uint32_t sticky_status(NfsCall& c, const fs::NfsFileHandle& dir, const char* name) {
  if (c.cred.uid == 0 || !name[0] || !on_ntfs(c, dir) || !fs::sticky_directory(dir, c.core())) return NFS_OK;
  fs::ObjectAttributes a;
  if (attributes_of(c, dir, &a) && a.uid == c.cred.uid) return NFS_OK;
  const char* nt = fs::map_name(dir, name, false, c.core());
  const fs::NfsFileHandle* child = nt ? fs::child_handle(dir, nt, c.core()) : nullptr;
  if (!child) return NFS_OK;
  if (!attributes_of(c, *child, &a)) return NFS_OK;
  return a.uid == c.cred.uid ? NFS_OK : NFSERR_PERM;
}

// The owner fill-in of a new object on NTFS: the caller owns it.
inline void fill_in_owner(NfsCall& c, fs::NewAttributes* a, bool gid_when_unset, bool gid_when_set) {
  a->uid = c.cred.uid;
  if (a->gid == fs::NOT_SET ? gid_when_unset : gid_when_set) a->gid = c.cred.gid;
}

// The drive root of a handle ("c:\").
inline void drive_root(const fs::NfsFileHandle& h, char out[4]) {
  out[0] = static_cast<char>(h.drive + 0x60);
  out[1] = ':';
  out[2] = '\\';
  out[3] = 0;
}

}  // namespace nfs
