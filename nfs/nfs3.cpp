#include "nfs/nfs3.h"

#include <algorithm>
#include <cstring>

#include "fs/attributes.h"
#include "fs/create_remove.h"
#include "fs/lookup.h"
#include "fs/open_file_cache.h"
#include "fs/read_write.h"
#include "fs/rename_link.h"
#include "fs/set_attributes.h"
#include "nfs/dir_entries.h"
#include "nfs/nfs3xdr.h"
#include "nfs/nfs_bodies.h"
#include "nfs/nfs_call.h"
#include "nfs/nfs_policy.h"
#include "rpc/rpc_server.h"

namespace nfs {

namespace {

using namespace v3;

// The values are indexes into the table in nfs3_dispatch, so its rows must keep this order.
enum Proc3 : uint32_t {
  NULLPROC = 0,
  GETATTR = 1,
  SETATTR = 2,
  LOOKUP = 3,
  ACCESS = 4,
  READLINK = 5,
  READ = 6,
  WRITE = 7,
  CREATE = 8,
  MKDIR = 9,
  SYMLINK = 10,
  MKNOD = 11,
  REMOVE = 12,
  RMDIR = 13,
  RENAME = 14,
  LINK = 15,
  READDIR = 16,
  READDIRPLUS = 17,
  FSSTAT = 18,
  FSINFO = 19,
  PATHCONF = 20,
  COMMIT = 21,
};

bool getattr(NfsCall& c, const GetattrArgs&, GetattrRes& r) {
  r.status = fs::nfs_getattr(&c.fh, &r.attributes, c.core());
  return true;
}

bool lookup(NfsCall& c, const LookupArgs& a, LookupRes& r) {
  r.status = lookup_body(c, a.name, &r.object, &r.attributes);
  r.has_dir_attributes = attributes_of(c, c.fh, &r.dir_attributes);
  return true;
}

bool access(NfsCall& c, const AccessArgs& a, AccessRes& r) {
  r.access = fs::nfs_access3(c.fh, a.access, c.cred, c.core());
  // An object that is gone is STALE, not one that grants nothing.
  if (!(r.has_attributes = attributes_of(c, c.fh, &r.attributes))) r.status = NFSERR_STALE;
  return true;
}

// The write verifier: the word 4, then the status monitor's state word as
// kept in memory (little-endian). It changes when the server restarts, and
// clients then send again what they had not seen committed.
void write_verifier(NfsCall& c, uint8_t out[8]) {
  // Failed flushes change this word too: it is 4 with none and 6 after two. A client that compares
  // verifiers then sends its uncommitted data again, without any restart of the server.
  rpc::xdr_put_long(out, 4 + c.ctx.failed_flushes.load());
  uint32_t state = c.ctx.nsm_state.load();
  // Lowest byte first: a state of 0x11223344 is sent as 44 33 22 11, unlike the XDR word before
  // it.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(state >> (8 * i));
}

// The longest link text: what one READLINK reply holds within the
// transfer size. SYMLINK refuses a longer one.
uint32_t longest_link_text(NfsCall& c) {
  static_assert(rpc::MAX_RESULT_LENGTH > READLINK_DATA_AT);
  constexpr size_t room = (rpc::MAX_RESULT_LENGTH - READLINK_DATA_AT) & ~size_t{3};
  return static_cast<uint32_t>(std::min<size_t>(c.ctx.transfer_size, room));
}

bool readlink(NfsCall& c, const HandleArgs&, ReadRes& r) {
  size_t room;
  uint8_t* data = readlink_data_area(c.res, rpc::result_room(c.req), &room);
  fs::ReadResult got;
  r.status = fs::nfs_read_link(c.fh, longest_link_text(c), data, room, &got, 3, c.core());
  r.attributes = got.attributes;
  r.count = got.count;
  return true;
}

bool read(NfsCall& c, const ReadArgs& a, ReadRes& r) {
  r.status = file_access_status(c, identity::WANT_READ);
  if (r.status != NFS_OK) return true;
  size_t room;
  const uint32_t want = std::min(a.count, rpc::call_transfer_size(c.req, c.ctx.transfer_size));
  uint8_t* data = read_data_area(c.res, c.results_room(READ_DATA_AT + want), &room);
  fs::ReadResult got;
  r.status = read_body(c, a.offset, a.count, data, room, 3, &got);
  r.attributes = got.attributes;
  r.count = got.count;
  r.eof = got.eof;
  return true;
}

bool write(NfsCall& c, const WriteArgs& a, WriteRes& r) {
  // The count says how many bytes to write; never more than arrived.
  if (a.count > a.length) {
    r.status = NFSERR_INVAL;
    return true;
  }
  // DATA_SYNC and FILE_SYNC writes are flushed before the reply.
  fs::FileAttributes before{};
  r.status = write_body(c, a.offset, a.count, a.data, a.stable != UNSTABLE, &r.file.after, &before);
  r.file.has_after = r.file.has_before = r.status == NFS_OK;
  r.file.before = wcc_before_of(before);
  if (r.status == NFSERR_IO) c.ctx.failed_flushes.fetch_add(1);
  r.count = a.count;
  r.committed = a.stable;
  write_verifier(c, r.verifier);
  return true;
}

bool commit(NfsCall& c, const CommitArgs&, CommitRes& r) {
  // The whole file is made durable, whether or not it is open in the cache.
  r.status = fs::commit_open_file(c.fh, c.core());
  if (r.status == NFSERR_IO) c.ctx.failed_flushes.fetch_add(1);
  // The file as the flush left it (read after the cached open is closed,
  // as GETATTR would): the client keeps it and need not ask.
  read_after(c, c.fh, &r.file);
  write_verifier(c, r.verifier);
  return true;
}

bool readdir(NfsCall& c, const ReaddirArgs& a, DirListRes& r, int mode) {
  r.status = access_status(c, c.fh, identity::WANT_READ | identity::WANT_EXECUTE);
  if (r.status != NFS_OK) return true;
  // The directory's attributes come first (the client need not ask for
  // them), within the client's count: the entries get that much less.
  const uint32_t asked = std::min(a.count, rpc::call_transfer_size(c.req, c.ctx.transfer_size));
  uint32_t count = asked;
  if (count >= 512 && (r.has_dir_attributes = attributes_of(c, c.fh, &r.dir_attributes))) count -= FATTR3_SIZE;
  const size_t head = READDIR_HEAD + (r.has_dir_attributes ? FATTR3_SIZE : 0);
  // The reply holds what the client asks for, up to the call's transfer size.
  const size_t room = c.results_room(asked);
  long n = nfs_readdir(c.fh, static_cast<uint32_t>(a.cookie), count, c.res + head, room - head, mode, c.core());
  if (n < 0)
    r.status = static_cast<uint32_t>(-n);
  else
    r.length = static_cast<size_t>(n);
  return true;
}
bool readdir3(NfsCall& c, const ReaddirArgs& a, DirListRes& r) { return readdir(c, a, r, 1); }
bool readdirplus(NfsCall& c, const ReaddirArgs& a, DirListRes& r) { return readdir(c, a, r, 3); }

void encode_readdir(rpc::XdrWriter& w, const DirListRes& r) {
  if (r.status != NFS_OK) return encode_status(w, StatusRes{r.status, 1});
  encode_readdir_head(w, r.has_dir_attributes ? &r.dir_attributes : nullptr);
  w.skip_written(r.length);  // the entries are already in place
}

bool fsstat(NfsCall& c, const HandleArgs&, FsstatRes& r) {
  fs::VolumeSize vs;
  if (!volume_size(c, &vs)) {
    r.status = NFSERR_STALE;
    return true;
  }
  uint64_t unit = uint64_t{vs.sectors_per_unit} * vs.bytes_per_sector;
  r.tbytes = vs.total_units * unit;
  r.fbytes = vs.available_units * unit;
  r.abytes = vs.available_units * unit;
  r.tfiles = r.ffiles = r.afiles = 65535;
  r.invarsec = 1;
  r.has_attributes = attributes_of(c, c.fh, &r.attributes);
  return true;
}

bool fsinfo(NfsCall& c, const HandleArgs&, FsinfoRes& r) {
  fs::VolumeSize vs;
  if (!volume_size(c, &vs)) {
    r.status = NFSERR_STALE;
    return true;
  }
  uint32_t t = rpc::call_transfer_size(c.req, c.ctx.transfer_size);
  uint32_t mult = vs.bytes_per_sector * vs.sectors_per_unit;
  r.rtmax = r.rtpref = r.wtmax = r.wtpref = r.dtpref = t;
  r.rtmult = r.wtmult = mult;
  r.maxfilesize = ~uint64_t{0};
  r.time_delta_seconds = 0;
  r.time_delta_nseconds = 1000000;
  r.properties = 27;  // FSF3_LINK | FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME
  r.has_attributes = attributes_of(c, c.fh, &r.attributes);
  return true;
}

bool pathconf(NfsCall& c, const HandleArgs&, PathconfRes& r) {
  r.has_attributes = attributes_of(c, c.fh, &r.attributes);
  r.linkmax = 255;
  r.name_max = 1024;
  r.no_trunc = true;
  r.case_preserving = true;
  return true;
}

bool setattr(NfsCall& c, const SetattrArgs& a, WccRes& r) {
  r.status = setattr_body(c, a.attributes, &r.object.after, &r.object);
  return true;
}

bool create(NfsCall& c, const CreateArgs& a, CreateRes& r) {
  fs::NewAttributes want = a.attributes;
  const bool exclusive = a.mode == fs::CREATE_EXCLUSIVE;
  if (on_ntfs(c, c.fh) && !exclusive) fill_in_owner(c, &want, false, true);
  const uint32_t caller_uid = c.cred.uid, caller_gid = c.cred.gid;
  if ((r.status = may_add_entry(c)) != NFS_OK) return true;
  read_before(c, c.fh, &r.dir);
  bool existed = false;
  r.status = fs::nfs_create(c.fh, a.name, &r.object, a.mode, exclusive ? a.verifier : nullptr, c.core(), &existed);
  read_after(c, c.fh, &r.dir);
  if (r.status != NFS_OK) return true;
  // A replay of an EXCLUSIVE create is the same call again, by the same
  // caller: another who sends the name and the verifier gets EXIST, and
  // does not become the file's owner (NTFS: where files have owners).
  if (exclusive && existed && on_ntfs(c, c.fh)) {
    fs::ObjectAttributes now;
    if (fs::nfs_getattr(&r.object, &now, c.core()) != NFS_OK || (now.uid != caller_uid && now.uid != c.cred.uid)) {
      r.status = NFSERR_EXIST;
      return true;
    }
  }
  if (exclusive) {
    // The verifier sits in the last write time: only the owner is set.
    want = fs::NewAttributes{};
    want.uid = caller_uid;
    want.gid = caller_gid;
  }
  fs::ObjectAttributes after;
  r.has_attributes = true;
  if (fs::nfs_setattr(&r.object, want, &after, 0, c.core()) == NFS_OK)
    r.attributes = after;
  else
    r.has_attributes = fs::nfs_getattr(&r.object, &r.attributes, c.core()) == NFS_OK;
  return true;
}

bool mkdir(NfsCall& c, const CreateArgs& a, CreateRes& r) {
  fs::NewAttributes want = a.attributes;
  if (on_ntfs(c, c.fh)) fill_in_owner(c, &want, false, true);
  if ((r.status = may_add_entry(c)) != NFS_OK) return true;
  read_before(c, c.fh, &r.dir);
  r.status = fs::nfs_mkdir(c.fh, a.name, &r.object, &r.attributes, c.core());
  read_after(c, c.fh, &r.dir);
  if (r.status != NFS_OK) return true;
  r.has_attributes = true;
  want.set_size = false;
  fs::ObjectAttributes after;
  if (fs::nfs_setattr(&r.object, want, &after, 0, c.core()) == NFS_OK) r.attributes = after;
  return true;
}

bool symlink(NfsCall& c, const CreateArgs& a, CreateRes& r) {
  fs::NewAttributes want = a.attributes;
  if (on_ntfs(c, c.fh)) fill_in_owner(c, &want, true, true);
  if ((r.status = may_add_entry(c)) != NFS_OK) return true;
  if (a.path_length > longest_link_text(c)) {
    r.status = NFSERR_NAMETOOLONG;
    return true;
  }
  read_before(c, c.fh, &r.dir);
  r.status = fs::nfs_create(c.fh, a.name, &r.object, fs::CREATE_GUARDED, nullptr, c.core());
  if (r.status != NFS_OK) {
    read_after(c, c.fh, &r.dir);
    return true;
  }
  want.set_size = false;
  fs::ObjectAttributes after;
  fs::nfs_setattr(&r.object, want, &after, 0, c.core());
  r.status = fs::nfs_write(r.object, 0, a.path_length, a.path, nullptr, true, c.core());
  fs::mark_symlink(r.object, c.core());
  // The link as it now is: marked, with its text's length as its size.
  r.has_attributes = r.status == NFS_OK && attributes_of(c, r.object, &r.attributes);
  read_after(c, c.fh, &r.dir);
  return true;
}

bool remove(NfsCall& c, const LookupArgs& a, WccRes& r) {
  r.status = remove_body(c, a.name, false, &r.object);
  return true;
}
bool rmdir(NfsCall& c, const LookupArgs& a, WccRes& r) {
  r.status = remove_body(c, a.name, true, &r.object);
  return true;
}

bool rename(NfsCall& c, const RenameArgs& a, RenameRes& r) {
  r.status = rename_body(c, a.from_name, a.to_name, &r.from_dir, &r.to_dir);
  return true;
}

bool link(NfsCall& c, const LinkArgs& a, LinkRes& r) {
  if (!on_ntfs(c, c.fh)) {
    r.status = NFS3ERR_NOTSUPP;
    return true;
  }
  // With the file's attributes after: its link count moved.
  r.status = link_body(c, a.name, &r.dir, &r.attributes, &r.has_attributes);
  return true;
}

// MKNOD: no special files on NT volumes (of its arguments only the
// directory's handle is read).
bool mknod(NfsCall&, const HandleArgs&, WccRes& r) {
  r.status = NFS3ERR_NOTSUPP;
  return true;
}

// SETATTR, REMOVE, RMDIR, MKNOD: the status and one object's wcc_data.
constexpr size_t WCC_RES = ST + WC;
// CREATE, MKDIR, SYMLINK: status, the new handle (TRUE and nfs_fh3), its
// attributes, the directory's wcc_data.
constexpr size_t CREATED = ST + (4 + FH) + PAT + WC;

}  // namespace

rpc::ProgramVersions nfs3_program(NfsEnv& env) {
  // Results that fill the reply area, whatever it holds for the call.
  constexpr size_t ALL = rpc::MAX_REPLY_SIZE;
  // ACCESS, MKNOD, PATHCONF and COMMIT are not counted.
  static constexpr rpc::Procedure table[] = {
      rpc::null_procedure(rpc::STAT_NULL),
      procedure<GetattrArgs, GetattrRes, decode_getattr, getattr, encode_getattr, READS>(rpc::STAT_GETATTR,
                                                                                         ST + FATTR3_SIZE),
      procedure<SetattrArgs, WccRes, decode_setattr, setattr, encode_wcc_res, WRITES_FILE>(rpc::STAT_SETATTR, WCC_RES),
      procedure<LookupArgs, LookupRes, decode_lookup, lookup, encode_lookup, READS>(rpc::STAT_LOOKUP,
                                                                                    ST + FH + PAT + PAT),
      procedure<AccessArgs, AccessRes, decode_access, access, encode_access, READS>(NO_STAT, ST + PAT + 4),
      procedure<HandleArgs, ReadRes, decode_handle_only, readlink, encode_readlink, READS>(rpc::STAT_READLINK, ALL),
      procedure<ReadArgs, ReadRes, decode_read, read, encode_read, READS>(rpc::STAT_READ, ALL),
      procedure<WriteArgs, WriteRes, decode_write, write, encode_write, WRITES_FILE>(rpc::STAT_WRITE,
                                                                                     ST + WC + 4 + 4 + VERF),
      procedure<CreateArgs, CreateRes, decode_create, create, encode_create, WRITES_DIR>(rpc::STAT_CREATE, CREATED),
      procedure<CreateArgs, CreateRes, decode_mkdir, mkdir, encode_create, WRITES_DIR>(rpc::STAT_MKDIR, CREATED),
      procedure<CreateArgs, CreateRes, decode_symlink, symlink, encode_create, WRITES_DIR>(rpc::STAT_SYMLINK, CREATED),
      procedure<HandleArgs, WccRes, decode_handle_only, mknod, encode_wcc_res, WRITES_DIR>(NO_STAT, WCC_RES),
      procedure<LookupArgs, WccRes, decode_lookup, remove, encode_wcc_res, WRITES_DIR>(rpc::STAT_REMOVE, WCC_RES),
      procedure<LookupArgs, WccRes, decode_lookup, rmdir, encode_wcc_res, WRITES_DIR>(rpc::STAT_RMDIR, WCC_RES),
      procedure<RenameArgs, RenameRes, decode_rename, rename, encode_rename, WRITES_DIR, WRITES_DIR>(rpc::STAT_RENAME,
                                                                                                     ST + WC + WC),
      // A link changes the file (one more name, reachable wherever the
      // target directory is) as well as the directory.
      procedure<LinkArgs, LinkRes, decode_link, link, encode_link, WRITES_FILE, WRITES_DIR>(rpc::STAT_LINK,
                                                                                            ST + PAT + WC),
      procedure<ReaddirArgs, DirListRes, decode_readdir, readdir3, encode_readdir, READS>(rpc::STAT_READDIR, ALL),
      procedure<ReaddirArgs, DirListRes, decode_readdirplus, readdirplus, encode_readdir, READS>(rpc::STAT_READDIR,
                                                                                                 ALL),
      procedure<HandleArgs, FsstatRes, decode_handle_only, fsstat, encode_fsstat, READS>(rpc::STAT_STATFS,
                                                                                         ST + PAT + 6 * 8 + 4),
      procedure<HandleArgs, FsinfoRes, decode_handle_only, fsinfo, encode_fsinfo, READS>(rpc::STAT_STATFS,
                                                                                         ST + PAT + 7 * 4 + 8 + 3 * 4),
      procedure<HandleArgs, PathconfRes, decode_handle_only, pathconf, encode_pathconf, READS>(
          NO_STAT, ST + PAT + 4 + 4 + 4 * 4),
      // COMMIT makes durable what WRITE, checked for writing, wrote.
      procedure<CommitArgs, CommitRes, decode_commit, commit, encode_commit, READS>(NO_STAT, ST + WC + VERF),
  };
  static_assert(sizeof table / sizeof table[0] == COMMIT + 1);
  rpc::ProgramVersions v = rpc::one_version(rpc::PROG_NFS, 3, table, COMMIT + 1, &env);
  v.serve = nfs_serve;
  v.large_stream_calls = true;
  return v;
}

}  // namespace nfs
