#include "nfs/nfs2.h"

#include "fs/attributes.h"
#include "fs/create_remove.h"
#include "fs/lookup.h"
#include "fs/read_write.h"
#include "fs/rename_link.h"
#include "fs/set_attributes.h"
#include "nfs/dir_entries.h"
#include "nfs/nfs2xdr.h"
#include "nfs/nfs_call.h"
#include "nfs/nfs_policy.h"
#include "rpc/rpc_server.h"

namespace nfs {

namespace {

using namespace v2;

enum Proc2 : uint32_t {
  NULLPROC = 0,
  GETATTR = 1,
  SETATTR = 2,
  ROOT = 3,
  LOOKUP = 4,
  READLINK = 5,
  READ = 6,
  WRITECACHE = 7,
  WRITE = 8,
  CREATE = 9,
  REMOVE = 10,
  RENAME = 11,
  LINK = 12,
  SYMLINK = 13,
  MKDIR = 14,
  RMDIR = 15,
  READDIR = 16,
  STATFS = 17,
};

// A call to be tried later goes unanswered (version 2 has no status for
// it), so that the client resends.
bool answer(NfsCall& c, uint32_t status) {
  if (status != NFS3ERR_JUKEBOX) return true;
  c.drop();
  return false;
}

bool getattr(NfsCall& c, const HandleArgs&, AttrRes& r) {
  r.status = fs::nfs_getattr(&c.fh, &r.attributes, c.core());
  return true;
}

bool lookup(NfsCall& c, const LookupArgs& a, LookupRes& r) {
  char name[NFS_MAXNAMLEN + 1];
  memcpy(name, a.name, sizeof name);
  if ((r.status = access_status(c, c.fh, identity::WANT_READ | identity::WANT_EXECUTE)) != NFS_OK) {
  } else if (!map_lookup_name(c, name))
    r.status = NFSERR_NOENT;
  else
    r.status = fs::nfs_lookup(c.fh, name, &r.object, &r.attributes, c.core());
  // A directory whose node cannot be kept for good has no handle to give:
  // version 2 has no status to try later.
  if (r.status == NFS3ERR_JUKEBOX) r.status = NFSERR_IO;
  return true;
}

bool readlink(NfsCall& c, const HandleArgs&, ReadRes& r) {
  size_t room;
  uint8_t* data = readlink_data_area(c.res, rpc::result_room(c.req), &room);
  fs::ReadResult got;
  r.status = fs::nfs_read_link(c.fh, NFS_MAXPATHLEN, data, room, &got, 2, c.core());
  r.count = got.count;
  return answer(c, r.status);
}

bool read(NfsCall& c, const ReadArgs& a, ReadRes& r) {
  r.status = file_access_status(c, identity::WANT_READ);
  if (r.status != NFS_OK) return true;
  size_t room;
  uint8_t* data = read_data_area(c.res, rpc::result_room(c.req), &room);
  fs::ReadResult got;
  r.status = fs::nfs_read(c.fh, a.offset, a.count, data, room, &got, 2, c.core());
  r.attributes = got.attributes;
  r.count = got.count;
  if (r.status == NFS_OK && c.req->rpc) c.req->rpc->metrics.add_read(got.count);
  return answer(c, r.status);
}

bool write(NfsCall& c, const WriteArgs& a, AttrRes& r) {
  r.status = file_access_status(c, identity::WANT_OWNER | identity::WANT_WRITE);
  if (r.status != NFS_OK) return true;
  // The protocol promises the data are on stable storage with the reply.
  r.status = fs::nfs_write(c.fh, a.offset, a.length, a.data, &r.attributes, true, c.core());
  if (r.status == NFS_OK && c.req->rpc) c.req->rpc->metrics.add_written(a.length);
  return answer(c, r.status);
}

bool readdir(NfsCall& c, const ReaddirArgs& a, DirListRes& r) {
  r.status = access_status(c, c.fh, identity::WANT_READ | identity::WANT_EXECUTE);
  if (r.status != NFS_OK) return true;
  long n =
      nfs_readdir(c.fh, a.cookie, a.count, c.res + READDIR_HEAD, rpc::result_room(c.req) - READDIR_HEAD, 0, c.core());
  if (n < 0)
    r.status = static_cast<uint32_t>(-n);
  else
    r.length = static_cast<size_t>(n);
  // Version 2 cannot say that a cookie leads nowhere: an error, never an
  // empty listing that would end it early.
  if (r.status == NFS3ERR_BAD_COOKIE) r.status = NFSERR_IO;
  return answer(c, r.status);
}

void encode_readdir(rpc::XdrWriter& w, const DirListRes& r) {
  w.put(r.status);
  if (r.status == NFS_OK) w.skip_written(r.length);  // the entries are already in place
}

bool statfs(NfsCall& c, const HandleArgs&, StatfsRes& r) {
  char root[4];
  drive_root(c.fh, root);
  fs::VolumeSize vs;
  if (c.fh.drive < 1 || c.fh.drive > 26 || !fs::query_volume_size(c.ctx.fs, root, &vs)) {
    r.status = NFSERR_STALE;
    return true;
  }
  r.tsize = c.ctx.transfer_size;
  r.bsize = vs.bytes_per_sector * vs.sectors_per_unit;
  r.blocks = static_cast<uint32_t>(vs.total_units);
  r.bfree = static_cast<uint32_t>(vs.available_units);
  r.bavail = static_cast<uint32_t>(vs.available_units);
  return true;
}

bool setattr(NfsCall& c, const SetattrArgs& a, AttrRes& r) {
  if (!admit_and_check(c, c.fh, identity::WANT_OWNER)) r.status = NFSERR_ACCES;
  if (r.status != NFS_OK) return true;
  fs::NewAttributes want = a.attributes;
  if (c.cred.uid != 0) want.uid = fs::NOT_SET;  // only root gives a file away
  r.status = fs::nfs_setattr(&c.fh, want, &r.attributes, c.cred.uid, c.core());
  return answer(c, r.status);
}

// CREATE and MKDIR: the new object, then the sattr (the owner filled in on
// NTFS) applied by root's right.
bool create_object(NfsCall& c, const CreateArgs& a, LookupRes& r, bool directory) {
  fs::NewAttributes want = a.attributes;
  if (on_ntfs(c, c.fh)) fill_in_owner(c, &want, true, false);
  if ((r.status = may_add_entry(c)) != NFS_OK) return true;
  r.status = directory ? fs::nfs_mkdir(c.fh, a.name, &r.object, &r.attributes, c.core())
                       : fs::nfs_create(c.fh, a.name, &r.object, fs::CREATE_UNCHECKED, nullptr, c.core());
  if (r.status != NFS_OK) return answer(c, r.status);
  if (directory) want.set_size = false;
  fs::ObjectAttributes after;
  if (fs::nfs_setattr(&r.object, want, &after, 0, c.core()) == NFS_OK)
    r.attributes = after;
  else if (!directory)
    r.status = fs::nfs_getattr(&r.object, &r.attributes, c.core());
  return true;
}
bool create(NfsCall& c, const CreateArgs& a, LookupRes& r) { return create_object(c, a, r, false); }
bool mkdir(NfsCall& c, const CreateArgs& a, LookupRes& r) { return create_object(c, a, r, true); }

bool symlink(NfsCall& c, const CreateArgs& a, StatusRes& r) {
  if ((r.status = may_add_entry(c)) != NFS_OK) return true;
  if (a.path_length > NFS_MAXPATHLEN) {
    r.status = NFSERR_NAMETOOLONG;
    return true;
  }
  fs::NfsFileHandle link;
  r.status = fs::nfs_create(c.fh, a.name, &link, fs::CREATE_GUARDED, nullptr, c.core());
  if (r.status != NFS_OK) return answer(c, r.status);
  fs::ObjectAttributes after;
  r.status = fs::nfs_write(link, 0, a.path_length, a.path, &after, true, c.core());
  fs::mark_symlink(link, c.core());
  return answer(c, r.status);
}

bool remove_entry(NfsCall& c, const LookupArgs& a, StatusRes& r, bool is_rmdir) {
  if ((r.status = may_change_entries(c, c.fh, nullptr)) != NFS_OK) return true;
  if ((r.status = sticky_status(c, c.fh, a.name)) != NFS_OK) return true;
  r.status = a.name[0] ? fs::nfs_remove(c.fh, a.name, is_rmdir, c.core()) : NFSERR_NOENT;
  return true;
}
bool remove(NfsCall& c, const LookupArgs& a, StatusRes& r) { return remove_entry(c, a, r, false); }
bool rmdir(NfsCall& c, const LookupArgs& a, StatusRes& r) { return remove_entry(c, a, r, true); }

bool rename(NfsCall& c, const RenameArgs& a, StatusRes& r) {
  if ((r.status = may_change_entries(c, c.fh, &c.second)) != NFS_OK) return true;
  // Both the entry moved and one it replaces.
  if ((r.status = sticky_status(c, c.fh, a.from_name)) != NFS_OK ||
      (r.status = sticky_status(c, c.second, a.to_name)) != NFS_OK)
    return true;
  r.status = a.from_name[0] ? fs::nfs_rename(c.fh, a.from_name, c.second, a.to_name, c.core()) : NFSERR_NOENT;
  return true;
}

bool link(NfsCall& c, const LinkArgs& a, StatusRes& r) {
  if (names_nothing(c, c.fh)) {
    r.status = NFSERR_STALE;
    return true;
  }
  if ((r.status = may_change_entries(c, c.fh, &c.second)) != NFS_OK) return true;
  r.status = fs::nfs_link(c.fh, c.second, a.name, c.core());
  return true;
}

// ROOT and WRITECACHE: obsolete, answered with empty results.
bool empty(NfsCall&, const NoArgs&, EmptyRes&) { return true; }

// The pieces of the results: a status (or any one word), a handle.
constexpr size_t ST = 4;
constexpr size_t FH = sizeof(fs::NfsFileHandle);
constexpr size_t ATTRSTAT = ST + FATTR2_SIZE;
// LOOKUP, CREATE, MKDIR: status, handle, attributes.
constexpr size_t DIROPRES = ST + FH + FATTR2_SIZE;

}  // namespace

rpc::ProgramVersions nfs2_program(NfsEnv& env) {
  constexpr size_t ALL = rpc::MAX_RESULT_LENGTH;
  static constexpr rpc::Procedure table[] = {
      rpc::null_procedure(rpc::STAT_NULL),
      procedure<HandleArgs, AttrRes, decode_handle_only, getattr, encode_attrstat, READS>(rpc::STAT_GETATTR, ATTRSTAT),
      procedure<SetattrArgs, AttrRes, decode_setattr, setattr, encode_attrstat, WRITES_FILE>(rpc::STAT_SETATTR,
                                                                                             ATTRSTAT),
      procedure<NoArgs, EmptyRes, decode_nothing, empty, encode_empty>(rpc::STAT_ROOT, 0),
      procedure<LookupArgs, LookupRes, decode_lookup, lookup, encode_lookup, READS>(rpc::STAT_LOOKUP, DIROPRES),
      procedure<HandleArgs, ReadRes, decode_handle_only, readlink, encode_readlink, READS>(rpc::STAT_READLINK, ALL),
      procedure<ReadArgs, ReadRes, decode_read, read, encode_read, READS>(rpc::STAT_READ, ALL),
      procedure<NoArgs, EmptyRes, decode_nothing, empty, encode_empty>(rpc::STAT_WRITECACHE, 0),
      procedure<WriteArgs, AttrRes, decode_write, write, encode_attrstat, WRITES_FILE>(rpc::STAT_WRITE, ATTRSTAT),
      procedure<CreateArgs, LookupRes, decode_create, create, encode_lookup, WRITES_DIR>(rpc::STAT_CREATE, DIROPRES),
      procedure<LookupArgs, StatusRes, decode_lookup, remove, encode_status, WRITES_DIR>(rpc::STAT_REMOVE, ST),
      procedure<RenameArgs, StatusRes, decode_rename, rename, encode_status, WRITES_DIR, WRITES_DIR>(rpc::STAT_RENAME,
                                                                                                     ST),
      // A link changes the file (one more name) as well as the directory.
      procedure<LinkArgs, StatusRes, decode_link, link, encode_status, WRITES_FILE, WRITES_DIR>(rpc::STAT_LINK, ST),
      procedure<CreateArgs, StatusRes, decode_symlink, symlink, encode_status, WRITES_DIR>(rpc::STAT_SYMLINK, ST),
      procedure<CreateArgs, LookupRes, decode_create, mkdir, encode_lookup, WRITES_DIR>(rpc::STAT_MKDIR, DIROPRES),
      procedure<LookupArgs, StatusRes, decode_lookup, rmdir, encode_status, WRITES_DIR>(rpc::STAT_RMDIR, ST),
      procedure<ReaddirArgs, DirListRes, decode_readdir, readdir, encode_readdir, READS>(rpc::STAT_READDIR, ALL),
      procedure<HandleArgs, StatfsRes, decode_handle_only, statfs, encode_statfs, READS>(rpc::STAT_STATFS, ST + 5 * 4),
  };
  static_assert(sizeof table / sizeof table[0] == STATFS + 1);
  rpc::ProgramVersions v;
  v.program = rpc::PROG_NFS;
  v.low = v.high = 2;
  v.procedures = table;
  v.count = STATFS + 1;
  v.env = &env;
  v.serve = nfs_serve;
  return v;
}

}  // namespace nfs
