/*
 * Serves NFS version 2 with short procedure bodies that sit between the XDR decoders and encoders
 * and the file system core. A table row ties each procedure number to a decoder, a body, an
 * encoder and a bound on the result size. A body reads its decoded arguments and the call's
 * handle, fills a result struct whose status decides what is encoded, and returns false only when
 * the call has been dropped. READLINK, READ and READDIR have their bulk data written straight into
 * the reply buffer, so their structs carry only a count or length for it.
 */
#include "nfs/nfs2.h"

#include "fs/attributes.h"
#include "fs/create_remove.h"
#include "fs/lookup.h"
#include "fs/read_write.h"
#include "fs/rename_link.h"
#include "fs/set_attributes.h"
#include "nfs/dir_entries.h"
#include "nfs/nfs2xdr.h"
#include "nfs/nfs_bodies.h"
#include "nfs/nfs_call.h"
#include "nfs/nfs_policy.h"
#include "rpc/rpc_server.h"

namespace nfs {

namespace {

using namespace v2;

// The values double as row indexes of the table in nfs2_program, so a number and its row must move
// together.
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
  // Any other status, errors included, is an ordinary reply. The callers return this result
  // directly, so false has to travel unchanged out of the body.
  if (status != NFS3ERR_JUKEBOX) return true;
  c.drop();
  return false;
}

bool getattr(NfsCall& c, const HandleArgs&, AttrRes& r) {
  r.status = fs::nfs_getattr(&c.fh, &r.attributes, c.core());
  return true;
}

bool lookup(NfsCall& c, const LookupArgs& a, LookupRes& r) {
  r.status = lookup_body(c, a.name, &r.object, &r.attributes);
  // A directory whose node cannot be kept for good has no handle to give:
  // version 2 has no status to try later.
  if (r.status == NFS3ERR_JUKEBOX) r.status = NFSERR_IO;
  // No answer() is needed here, since the one status it would drop has just been replaced.
  return true;
}

bool readlink(NfsCall& c, const HandleArgs&, ReadRes& r) {
  size_t room;
  // The link text lands in its final place in the reply. The core gets both the protocol's path
  // limit and the room left in the result, so a small buffer bounds the write too.
  uint8_t* data = readlink_data_area(c.res, rpc::result_room(c.req), &room);
  fs::ReadResult got;
  r.status = fs::nfs_read_link(c.fh, NFS_MAXPATHLEN, data, room, &got, 2, c.core());
  r.count = got.count;
  return answer(c, r.status);
}

bool read(NfsCall& c, const ReadArgs& a, ReadRes& r) {
  // A refused caller gets the status before any file data is put into the reply.
  r.status = file_access_status(c, identity::WANT_READ);
  if (r.status != NFS_OK) return true;
  size_t room;
  uint8_t* data = read_data_area(c.res, rpc::result_room(c.req), &room);
  fs::ReadResult got;
  r.status = read_body(c, a.offset, a.count, data, room, 2, &got);
  r.attributes = got.attributes;
  r.count = got.count;
  return answer(c, r.status);
}

bool write(NfsCall& c, const WriteArgs& a, AttrRes& r) {
  // The protocol promises the data are on stable storage with the reply.
  r.status = write_body(c, a.offset, a.length, a.data, true, &r.attributes, nullptr);
  return answer(c, r.status);
}

bool readdir(NfsCall& c, const ReaddirArgs& a, DirListRes& r) {
  // check_access grants when one of the wanted rights is held, so passing both bits asks for read
  // or execute, not for the pair.
  r.status = access_status(c, c.fh, identity::WANT_READ | identity::WANT_EXECUTE);
  if (r.status != NFS_OK) return true;
  // The entries start behind the head, and the head's bytes are taken off the room to match. Mode
  // 0 reserves 8 bytes of the client's count for the closing FALSE and eof: a count of 512 leaves
  // 504, which holds 21 entries with 5-letter names at 24 bytes each, if the transfer size and
  // buffer allow it.
  long n =
      nfs_readdir(c.fh, a.cookie, a.count, c.res + READDIR_HEAD, rpc::result_room(c.req) - READDIR_HEAD, 0, c.core());
  // A negative result is a negated NFS status; zero or more is the length of the entries with
  // their trailer.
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
  // Only moves the writer past bytes nfs_readdir wrote earlier, so the status word must end
  // exactly where READDIR_HEAD placed the first entry. After an error the reply is the status
  // alone.
  if (r.status == NFS_OK) w.skip_written(r.length);  // the entries are already in place
}

bool statfs(NfsCall& c, const HandleArgs&, StatfsRes& r) {
  fs::VolumeSize vs;
  if (!volume_size(c, &vs)) {
    r.status = NFSERR_STALE;
    return true;
  }
  r.tsize = c.ctx.transfer_size;
  // Units are reported as blocks: 512-byte sectors at 8 per unit give a block size of 4096.
  r.bsize = vs.bytes_per_sector * vs.sectors_per_unit;
  r.blocks = static_cast<uint32_t>(vs.total_units);
  r.bfree = static_cast<uint32_t>(vs.available_units);
  r.bavail = static_cast<uint32_t>(vs.available_units);
  return true;
}

bool setattr(NfsCall& c, const SetattrArgs& a, AttrRes& r) {
  r.status = setattr_body(c, a.attributes, &r.attributes, nullptr);
  return answer(c, r.status);
}

// CREATE and MKDIR: the new object, then the sattr (the owner filled in on
// NTFS) applied by root's right.
bool create_object(NfsCall& c, const CreateArgs& a, LookupRes& r, bool directory) {
  // A copy, because the decoded arguments are const and the owner and size settings are adjusted
  // below.
  fs::NewAttributes want = a.attributes;
  if (on_ntfs(c, c.fh)) fill_in_owner(c, &want, true, false);
  // Checked before anything is created, so a refusal leaves no object behind.
  if ((r.status = may_add_entry(c)) != NFS_OK) return true;
  r.status = directory ? fs::nfs_mkdir(c.fh, a.name, &r.object, &r.attributes, c.core())
                       : fs::nfs_create(c.fh, a.name, &r.object, fs::CREATE_UNCHECKED, nullptr, c.core());
  if (r.status != NFS_OK) return answer(c, r.status);
  // A size sent with MKDIR is ignored, as it has no meaning for a directory.
  if (directory) want.set_size = false;
  fs::ObjectAttributes after;
  // The object exists by now, so failing to apply the attributes does not fail the call. A
  // directory keeps the attributes nfs_mkdir returned; nfs_create was given no place for them, so
  // a file's are fetched, and that fetch sets the status.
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
  // Tested before the create, so an overlong target leaves no stray entry; a length equal to the
  // limit passes.
  if (a.path_length > NFS_MAXPATHLEN) {
    r.status = NFSERR_NAMETOOLONG;
    return true;
  }
  fs::NfsFileHandle link;
  // Guarded, unlike CREATE: an existing name makes this fail instead of having its contents
  // overwritten by the target path.
  r.status = fs::nfs_create(c.fh, a.name, &link, fs::CREATE_GUARDED, nullptr, c.core());
  if (r.status != NFS_OK) return answer(c, r.status);
  fs::ObjectAttributes after;
  // The target path is stored as the file's data from offset 0, and the result of this write is
  // the status the client sees.
  r.status = fs::nfs_write(link, 0, a.path_length, a.path, &after, true, c.core());
  fs::mark_symlink(link, c.core());
  return answer(c, r.status);
}

// Shares remove_body with rmdir; the flag alone tells the two apart.
bool remove(NfsCall& c, const LookupArgs& a, StatusRes& r) {
  r.status = remove_body(c, a.name, false, nullptr);
  return true;
}
bool rmdir(NfsCall& c, const LookupArgs& a, StatusRes& r) {
  r.status = remove_body(c, a.name, true, nullptr);
  return true;
}

bool rename(NfsCall& c, const RenameArgs& a, StatusRes& r) {
  r.status = rename_body(c, a.from_name, a.to_name, nullptr, nullptr);
  return true;
}

bool link(NfsCall& c, const LinkArgs& a, StatusRes& r) {
  r.status = link_body(c, a.name, nullptr);
  return true;
}

// ROOT and WRITECACHE: obsolete, answered with empty results.
bool empty(NfsCall&, const NoArgs&, EmptyRes&) { return true; }

// The pieces of the results: a status (or any one word), a handle.
constexpr size_t ST = 4;
// The handle goes out at its in-memory size, so a change to the struct changes these bounds as
// well.
constexpr size_t FH = sizeof(fs::NfsFileHandle);
constexpr size_t ATTRSTAT = ST + FATTR2_SIZE;
// LOOKUP, CREATE, MKDIR: status, handle, attributes.
constexpr size_t DIROPRES = ST + FH + FATTR2_SIZE;

}  // namespace

rpc::ProgramVersions nfs2_program(NfsEnv& env) {
  // For results of variable length, where no fixed sum of pieces would bound the reply.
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
  // Catches a missing or surplus row, but not two rows swapped: their order has to follow Proc2 by
  // hand.
  static_assert(sizeof table / sizeof table[0] == STATFS + 1);
  rpc::ProgramVersions v = rpc::one_version(rpc::PROG_NFS, 2, table, STATFS + 1, &env);
  v.serve = nfs_serve;
  return v;
}

}  // namespace nfs
