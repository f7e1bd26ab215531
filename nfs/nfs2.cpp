#include "nfs/nfs2.h"

#include "fs/attributes.h"
#include "fs/lookup.h"
#include "fs/read_write.h"
#include "nfs/nfs_call.h"
#include "nfs/nfs_policy.h"
#include "rpc/rpc_server.h"

namespace {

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

void getattr(NfsCall& c) {
  if (!c.read_first_handle(2)) return c.garbage();
  if (!c.admitted()) return c.reply_status(NFSERR_STALE);
  uint32_t st = nfs_getattr2(&c.fh, c.res + 4, c.req);
  if (st != NFS_OK) return c.reply_status(st);
  rpc::xdr_put_long(c.res, NFS_OK);
  c.reply(4 + FATTR2_SIZE);
}

void lookup(NfsCall& c) {
  char name[NFS_MAXNAMLEN + 1];
  if (!c.read_first_handle(2) || !c.read_name(name)) return c.garbage();
  if (!c.admitted()) return c.reply_status(NFSERR_STALE);
  if (c.squashed_root && !admit_and_check(c, c.fh, WANT_READ | WANT_EXECUTE)) return c.reply_status(NFSERR_ACCES);
  if (!map_lookup_name(c, name)) return c.reply_status(NFSERR_NOENT);
  NfsFileHandle out;
  uint32_t st = nfs_lookup(c.fh, name, &out, c.res + 4 + 32, 2, c.req);
  if (st != NFS_OK) return c.reply_status(st);
  rpc::xdr_put_long(c.res, NFS_OK);
  memcpy(c.res + 4, &out, 32);
  c.reply(4 + 32 + FATTR2_SIZE);
}

// The reply to a failed read or write; a call to be tried later goes
// unanswered (version 2 has no status for it), so that the client resends.
void reply_failure(NfsCall& c, uint32_t status) {
  if (status == NFS3ERR_JUKEBOX) return rpc::release_cache_slot(c.req);
  c.reply_status(status);
}

void readlink(NfsCall& c) {
  if (!c.read_first_handle(2)) return c.garbage();
  if (!c.admitted()) return c.reply_status(NFSERR_STALE);
  // Status, length, text: the attributes go to scratch space.
  uint8_t attrs[FATTR2_SIZE];
  uint8_t* data = c.res + 8;
  long n = nfs_read(c.fh, 0, 128, attrs, data, rpc::MAX_RESULT_LENGTH - 8, c.res + 4, nullptr, 2, c.req);
  if (n < 0) return reply_failure(c, static_cast<uint32_t>(-n));
  rpc::xdr_put_long(c.res, NFS_OK);
  c.reply(static_cast<size_t>(n) - FATTR2_SIZE);
}

void read(NfsCall& c) {
  uint32_t offset, count, totalcount;
  if (!c.read_first_handle(2) || !c.args.get(&offset) || !c.args.get(&count) || !c.args.get(&totalcount))
    return c.garbage();
  if (!c.admitted()) return c.reply_status(NFSERR_STALE);
  if (c.squashed_root && offset == 0 && !admit_and_check(c, c.fh, WANT_READ)) return c.reply_status(NFSERR_ACCES);
  // Status, fattr, count, data.
  constexpr size_t data_at = 4 + FATTR2_SIZE + 4;
  long n = nfs_read(c.fh, offset, count, c.res + 4, c.res + data_at, rpc::MAX_RESULT_LENGTH - data_at,
                    c.res + data_at - 4, nullptr, 2, c.req);
  if (n < 0) return reply_failure(c, static_cast<uint32_t>(-n));
  rpc::xdr_put_long(c.res, NFS_OK);
  c.reply(static_cast<size_t>(n));
}

void write(NfsCall& c) {
  uint32_t beginoffset, offset, totalcount, length;
  const uint8_t* data;
  if (!c.read_first_handle(2) || !c.args.get(&beginoffset) || !c.args.get(&offset) || !c.args.get(&totalcount) ||
      !c.args.get_opaque(&data, &length, rpc::RECEIVE_AREA_SIZE))
    return c.garbage();
  if (!c.admitted()) return c.reply_status(NFSERR_STALE);
  if (c.read_only()) return c.reply_status(NFSERR_ROFS);
  if (c.squashed_root && offset == 0 && !admit_and_check(c, c.fh, WANT_OWNER | WANT_WRITE))
    return c.reply_status(NFSERR_ACCES);
  // The protocol promises the data are on stable storage with the reply.
  uint32_t st = nfs_write(c.fh, offset, length, data, c.res + 4, 2, true, c.req);
  if (st != NFS_OK) return reply_failure(c, st);
  rpc::xdr_put_long(c.res, NFS_OK);
  c.reply(4 + FATTR2_SIZE);
}

void readdir(NfsCall& c) {
  const uint8_t* cookie;
  uint32_t count;
  if (!c.read_first_handle(2) || !c.args.get_fixed(&cookie, 4) || !c.args.get(&count)) return c.garbage();
  if (!c.admitted()) return c.reply_status(NFSERR_STALE);
  if (c.squashed_root && !admit_and_check(c, c.fh, WANT_READ | WANT_EXECUTE)) return c.reply_status(NFSERR_ACCES);
  long n = nfs_readdir(c.fh, rpc::xdr_get_long(cookie), count, c.res + 4, rpc::MAX_RESULT_LENGTH - 4, 0, c.req);
  if (n < 0) return c.reply_status(static_cast<uint32_t>(-n));
  rpc::xdr_put_long(c.res, NFS_OK);
  c.reply(4 + static_cast<size_t>(n));
}

void statfs(NfsCall& c) {
  if (!c.read_first_handle(2)) return c.garbage();
  if (!c.admitted()) return c.reply_status(NFSERR_STALE);
  char root[4];
  drive_root(c.fh, root);
  VolumeSize vs;
  if (c.fh.drive < 1 || c.fh.drive > 26 || !query_volume_size(c.ctx, root, &vs)) return c.reply_status(NFSERR_STALE);
  uint32_t words[6] = {NFS_OK,
                       c.ctx.settings.transfer_size,
                       vs.bytes_per_sector * vs.sectors_per_unit,
                       static_cast<uint32_t>(vs.total_units),
                       static_cast<uint32_t>(vs.available_units),
                       static_cast<uint32_t>(vs.available_units)};
  for (int i = 0; i < 6; ++i) rpc::xdr_put_long(c.res + 4 * i, words[i]);
  c.reply(24);
}

}  // namespace

void nfs2_dispatch(uint8_t* reply, const rpc::CallHeader& h, const uint8_t* machine_name, const uint8_t* aux_gids,
                   const sockaddr_in* client, rpc::RpcRequest* req) {
  (void)reply;
  auto empty = [](NfsCall& c) { c.reply(0); };
  // SETATTR, CREATE, REMOVE, RENAME, LINK, SYMLINK, MKDIR and RMDIR arrive
  // with the file operations.
  static const NfsProcedure table[] = {
      {rpc::STAT_NULL, nullptr},       {rpc::STAT_GETATTR, getattr},  {rpc::STAT_SETATTR, nullptr},
      {rpc::STAT_ROOT, empty},         {rpc::STAT_LOOKUP, lookup},    {rpc::STAT_READLINK, readlink},
      {rpc::STAT_READ, read},          {rpc::STAT_WRITECACHE, empty}, {rpc::STAT_WRITE, write},
      {rpc::STAT_CREATE, nullptr},     {rpc::STAT_REMOVE, nullptr},   {rpc::STAT_RENAME, nullptr},
      {rpc::STAT_LINK, nullptr},       {rpc::STAT_SYMLINK, nullptr},  {rpc::STAT_MKDIR, nullptr},
      {rpc::STAT_RMDIR, nullptr},      {rpc::STAT_READDIR, readdir},  {rpc::STAT_STATFS, statfs},
  };
  static_assert(sizeof table / sizeof table[0] == STATFS + 1);
  nfs_dispatch_table(table, STATFS + 1, h, machine_name, aux_gids, client, req);
}
