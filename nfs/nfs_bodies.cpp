/*
 * Carries out the procedures that both protocol versions share, on handles already resolved into
 * c.fh and c.second, and answers with a status where zero is success. Removing, renaming and
 * linking keep one order: permission, attributes before, the change, attributes after. The order
 * matters because the two readings must enclose the change for a client to recognise it as its
 * own. A refusal returns ahead of the readings, leaving the Wcc as the caller set it up.
 */
#include "nfs/nfs_bodies.h"

#include <cstring>

#include "fs/create_remove.h"
#include "fs/lookup.h"
#include "fs/rename_link.h"
#include "nfs/nfs_policy.h"
#include "rpc/rpc_server.h"

namespace nfs {

// Replies carry the attributes of every object they name wherever the
// protocol has room for them, so that the client need not ask again: the
// object's attributes (post_op_attr), and for an object changed what it
// was before and after (wcc_data).
void read_before(NfsCall& c, const fs::NfsFileHandle& h, Wcc* w) {
  if (!w) return;
  fs::FileAttributes a;
  // A failed reading only clears has_before and leaves w->before alone; the caller's change still
  // goes ahead.
  if ((w->has_before = fs::nfs_attributes_before(h, &a, c.core()) == NFS_OK)) w->before = v3::wcc_before_of(a);
}
void read_after(NfsCall& c, const fs::NfsFileHandle& h, Wcc* w) {
  if (w) w->has_after = attributes_of(c, h, &w->after);
}

uint32_t lookup_body(NfsCall& c, const char* name, fs::NfsFileHandle* object, fs::ObjectAttributes* attributes) {
  char nt[NFS_MAXNAMLEN + 1];
  // Copies the whole buffer rather than the string, so name must have NFS_MAXNAMLEN + 1 readable
  // bytes even when it holds one letter. A copy is needed because map_lookup_name rewrites it in
  // place.
  memcpy(nt, name, sizeof nt);
  if (uint32_t refused = access_status(c, c.fh, identity::WANT_READ | identity::WANT_EXECUTE)) return refused;
  if (!map_lookup_name(c, nt)) return NFSERR_NOENT;
  return fs::nfs_lookup(c.fh, nt, object, attributes, c.core());
}

uint32_t read_body(NfsCall& c, uint64_t offset, uint32_t count, uint8_t* data, size_t room, int version,
                   fs::ReadResult* got) {
  uint32_t status = fs::nfs_read(c.fh, offset, count, data, room, got, version, c.core());
  // Counts got->count, not the count asked for, since a read near the end of the file can return
  // less.
  if (status == NFS_OK && c.req->rpc) c.req->rpc->metrics.add_read(got->count);
  return status;
}

uint32_t write_body(NfsCall& c, uint64_t offset, uint32_t count, const uint8_t* data, bool stable,
                    fs::ObjectAttributes* after, fs::FileAttributes* before) {
  if (uint32_t refused = file_access_status(c, identity::WANT_OWNER | identity::WANT_WRITE)) return refused;
  uint32_t status = fs::nfs_write(c.fh, offset, count, data, after, stable, c.core(), before);
  if (status == NFS_OK && c.req->rpc) c.req->rpc->metrics.add_written(count);
  return status;
}

uint32_t setattr_body(NfsCall& c, const fs::NewAttributes& attributes, fs::ObjectAttributes* after, Wcc* wcc) {
  if (!admit_and_check(c, c.fh, identity::WANT_OWNER)) return NFSERR_ACCES;
  fs::NewAttributes want = attributes;
  // The owner is dropped, not refused: a caller with uid 1000 who sends a new owner and a new mode
  // has the mode still passed on.
  if (c.cred.uid != 0) want.uid = fs::NOT_SET;  // only root gives a file away
  read_before(c, c.fh, wcc);
  uint32_t status = fs::nfs_setattr(&c.fh, want, after, c.cred.uid, c.core());
  // The values land in after, but this flag vouches for wcc->after, so a caller passing a wcc must
  // pass its after field too.
  if (wcc) wcc->has_after = status == NFS_OK;
  return status;
}

uint32_t remove_body(NfsCall& c, const char* name, bool is_rmdir, Wcc* dir) {
  if (uint32_t refused = may_change_entries(c, c.fh, nullptr)) return refused;
  if (uint32_t refused = sticky_status(c, c.fh, name)) return refused;
  read_before(c, c.fh, dir);
  // decode_name turns a name with a zero byte inside into the empty one, which ends here as not
  // found.
  uint32_t status = name[0] ? fs::nfs_remove(c.fh, name, is_rmdir, c.core()) : NFSERR_NOENT;
  read_after(c, c.fh, dir);
  return status;
}

uint32_t rename_body(NfsCall& c, const char* from, const char* to, Wcc* from_dir, Wcc* to_dir) {
  const fs::NfsFileHandle& target = c.second;
  if (uint32_t refused = may_change_entries(c, c.fh, &target)) return refused;
  // Both the entry moved and one it replaces.
  if (uint32_t refused = sticky_status(c, c.fh, from)) return refused;
  if (uint32_t refused = sticky_status(c, target, to)) return refused;
  // Equal handles mean one directory: it is read once each side of the rename, and the finished
  // Wcc is copied to to_dir below.
  const bool one_dir = memcmp(&c.fh, &target, sizeof target) == 0;
  read_before(c, c.fh, from_dir);
  if (!one_dir) read_before(c, target, to_dir);
  uint32_t status = from[0] ? fs::nfs_rename(c.fh, from, target, to, c.core()) : NFSERR_NOENT;
  read_after(c, c.fh, from_dir);
  if (!one_dir)
    read_after(c, target, to_dir);
  else if (to_dir && from_dir)
    *to_dir = *from_dir;
  return status;
}

uint32_t link_body(NfsCall& c, const char* name, Wcc* dir, fs::ObjectAttributes* file, bool* has_file) {
  if (names_nothing(c, c.fh)) return NFSERR_STALE;
  if (uint32_t refused = may_change_entries(c, c.fh, &c.second)) return refused;
  read_before(c, c.second, dir);
  uint32_t status = fs::nfs_link(c.fh, c.second, name, c.core());
  read_after(c, c.second, dir);
  // Set from the reading alone, so a failed link can still report the file's attributes.
  if (file && has_file) *has_file = attributes_of(c, c.fh, file);
  return status;
}

bool volume_size(NfsCall& c, fs::VolumeSize* vs) {
  char root[4];
  drive_root(c.fh, root);
  // The range test comes first, so the 255 of invalid_handle fails without a volume query.
  return c.fh.drive >= 1 && c.fh.drive <= 26 && fs::query_volume_size(c.ctx.fs, root, vs);
}

}  // namespace nfs
