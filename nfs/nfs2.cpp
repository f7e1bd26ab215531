#include "nfs/nfs2.h"

#include "fs/attributes.h"
#include "fs/lookup.h"
#include "fs/read_write.h"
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

bool getattr(NfsCall& c, const HandleArgs& a, AttrRes& r) {
  c.take_first_handle(a.object);
  if (!c.admitted()) r.status = NFSERR_STALE;
  else r.status = fs::nfs_getattr(&c.fh, &r.attributes, c.req);
  return true;
}

bool lookup(NfsCall& c, const LookupArgs& a, LookupRes& r) {
  c.take_first_handle(a.dir);
  char name[NFS_MAXNAMLEN + 1];
  memcpy(name, a.name, sizeof name);
  if (!c.admitted()) r.status = NFSERR_STALE;
  else if (c.squashed_root && !admit_and_check(c, c.fh, identity::WANT_READ | identity::WANT_EXECUTE)) r.status = NFSERR_ACCES;
  // On the public root the name is a WebNFS path and may hold "/".
  else if (!(c.fh.is_public ? name[0] != 0 : name_is_component(name))) r.status = NFSERR_NOENT;
  else r.status = fs::nfs_lookup(c.fh, name, &r.object, &r.attributes, c.req);
  return true;
}

bool readlink(NfsCall& c, const HandleArgs& a, ReadRes& r) {
  c.take_first_handle(a.object);
  if (!c.admitted()) {
    r.status = NFSERR_STALE;
    return true;
  }
  size_t room;
  uint8_t* data = readlink_data_area(c.res, rpc::MAX_RESULT_LENGTH, &room);
  fs::ReadResult got;
  r.status = fs::nfs_read(c.fh, 0, 128, data, room, &got, 2, c.req);
  r.count = got.count;
  return answer(c, r.status);
}

bool read(NfsCall& c, const ReadArgs& a, ReadRes& r) {
  c.take_first_handle(a.file);
  if (!c.admitted()) r.status = NFSERR_STALE;
  else if (c.squashed_root && a.offset == 0 && !admit_and_check(c, c.fh, identity::WANT_READ)) r.status = NFSERR_ACCES;
  if (r.status != NFS_OK) return true;
  size_t room;
  uint8_t* data = read_data_area(c.res, rpc::MAX_RESULT_LENGTH, &room);
  fs::ReadResult got;
  r.status = fs::nfs_read(c.fh, a.offset, a.count, data, room, &got, 2, c.req);
  r.attributes = got.attributes;
  r.count = got.count;
  return answer(c, r.status);
}

bool write(NfsCall& c, const WriteArgs& a, AttrRes& r) {
  c.take_first_handle(a.file);
  if (!c.admitted()) r.status = NFSERR_STALE;
  else if (c.read_only()) r.status = NFSERR_ROFS;
  else if (c.squashed_root && a.offset == 0 && !admit_and_check(c, c.fh, identity::WANT_OWNER | identity::WANT_WRITE))
    r.status = NFSERR_ACCES;
  if (r.status != NFS_OK) return true;
  // The protocol promises the data are on stable storage with the reply.
  r.status = fs::nfs_write(c.fh, a.offset, a.length, a.data, &r.attributes, true, c.req);
  return answer(c, r.status);
}

bool readdir(NfsCall& c, const ReaddirArgs& a, DirListRes& r) {
  c.take_first_handle(a.dir);
  if (!c.admitted()) r.status = NFSERR_STALE;
  else if (c.squashed_root && !admit_and_check(c, c.fh, identity::WANT_READ | identity::WANT_EXECUTE)) r.status = NFSERR_ACCES;
  if (r.status != NFS_OK) return true;
  long n = nfs_readdir(c.fh, a.cookie, a.count, c.res + READDIR_HEAD, rpc::MAX_RESULT_LENGTH - READDIR_HEAD, 0,
                       c.req);
  if (n < 0) r.status = static_cast<uint32_t>(-n);
  else r.length = static_cast<size_t>(n);
  // Version 2 cannot say that a cookie leads nowhere: an error, never an
  // empty listing that would end it early.
  if (r.status == NFS3ERR_BAD_COOKIE) r.status = NFSERR_IO;
  return answer(c, r.status);
}

void encode_readdir(rpc::XdrWriter& w, const DirListRes& r) {
  w.put(r.status);
  if (r.status == NFS_OK) w.skip_written(r.length);  // the entries are already in place
}

bool statfs(NfsCall& c, const HandleArgs& a, StatfsRes& r) {
  c.take_first_handle(a.object);
  char root[4];
  drive_root(c.fh, root);
  fs::VolumeSize vs;
  if (!c.admitted() || c.fh.drive < 1 || c.fh.drive > 26 || !fs::query_volume_size(c.ctx.fs, root, &vs)) {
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

// ROOT and WRITECACHE: obsolete, answered with empty results.
bool empty(NfsCall&, const HandleArgs&, StatusRes& r) {
  r.empty = true;
  return true;
}

constexpr size_t ATTRSTAT = 4 + FATTR2_SIZE;

}  // namespace

void nfs2_dispatch(NfsEnv& env, uint8_t* reply, const rpc::CallHeader& h, const uint8_t* machine_name, const uint8_t* aux_gids,
                   const sockaddr_in* client, rpc::RpcRequest* req) {
  (void)reply;
  constexpr size_t ALL = rpc::MAX_RESULT_LENGTH;
  // SETATTR, CREATE, REMOVE, RENAME, LINK, SYMLINK, MKDIR and RMDIR arrive
  // with the file operations.
  static constexpr NfsProcedure table[] = {
      unavailable(rpc::STAT_NULL),
      procedure<HandleArgs, AttrRes, decode_handle_only, getattr, encode_attrstat>(rpc::STAT_GETATTR, ATTRSTAT),
      unavailable(rpc::STAT_SETATTR),
      procedure<HandleArgs, StatusRes, decode_nothing, empty, encode_status>(rpc::STAT_ROOT, 0),
      procedure<LookupArgs, LookupRes, decode_lookup, lookup, encode_lookup>(rpc::STAT_LOOKUP, ATTRSTAT + 32),
      procedure<HandleArgs, ReadRes, decode_handle_only, readlink, encode_readlink>(rpc::STAT_READLINK, ALL),
      procedure<ReadArgs, ReadRes, decode_read, read, encode_read>(rpc::STAT_READ, ALL),
      procedure<HandleArgs, StatusRes, decode_nothing, empty, encode_status>(rpc::STAT_WRITECACHE, 0),
      procedure<WriteArgs, AttrRes, decode_write, write, encode_attrstat>(rpc::STAT_WRITE, ATTRSTAT),
      unavailable(rpc::STAT_CREATE),
      unavailable(rpc::STAT_REMOVE),
      unavailable(rpc::STAT_RENAME),
      unavailable(rpc::STAT_LINK),
      unavailable(rpc::STAT_SYMLINK),
      unavailable(rpc::STAT_MKDIR),
      unavailable(rpc::STAT_RMDIR),
      procedure<ReaddirArgs, DirListRes, decode_readdir, readdir, encode_readdir>(rpc::STAT_READDIR, ALL),
      procedure<HandleArgs, StatfsRes, decode_handle_only, statfs, encode_statfs>(rpc::STAT_STATFS, 24),
  };
  static_assert(sizeof table / sizeof table[0] == STATFS + 1);
  nfs_dispatch_table(env, table, STATFS + 1, h, machine_name, aux_gids, client, req);
}

}  // namespace nfs
