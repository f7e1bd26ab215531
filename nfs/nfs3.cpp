#include "nfs/nfs3.h"

#include "fs/attributes.h"
#include "fs/lookup.h"
#include "fs/open_file_cache.h"
#include "fs/read_write.h"
#include "nfs/nfs_call.h"
#include "nfs/nfs_policy.h"
#include "rpc/rpc_server.h"

namespace {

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

// Status followed by FALSE words (no attributes): the error layouts.
void reply_status_false(NfsCall& c, uint32_t status, int falses) {
  rpc::xdr_put_long(c.res, status);
  for (int i = 1; i <= falses; ++i) rpc::xdr_put_long(c.res + 4 * i, 0);
  c.reply(4 + 4 * static_cast<size_t>(falses));
}

void getattr(NfsCall& c) {
  if (!c.read_first_handle(3)) return c.garbage();
  if (!c.admitted()) return c.reply_status(NFSERR_STALE);
  uint32_t st = nfs_getattr3(&c.fh, c.res + 4, c.req);
  if (st != NFS_OK) return c.reply_status(st);
  rpc::xdr_put_long(c.res, NFS_OK);
  c.reply(4 + FATTR3_SIZE);
}

void lookup(NfsCall& c) {
  char name[NFS_MAXNAMLEN + 1];
  if (!c.read_first_handle(3) || !c.read_name(name)) return c.garbage();
  if (!c.admitted()) return reply_status_false(c, NFSERR_STALE, 1);
  if (c.squashed_root && !admit_and_check(c, c.fh, WANT_READ | WANT_EXECUTE))
    return reply_status_false(c, NFSERR_ACCES, 1);
  if (!map_lookup_name(c, name)) return reply_status_false(c, NFSERR_NOENT, 1);
  NfsFileHandle out;
  uint8_t* w = c.res;
  uint32_t st = nfs_lookup(c.fh, name, &out, w + 4 * 11, 3, c.req);
  if (st != NFS_OK) return reply_status_false(c, st, 1);
  rpc::xdr_put_long(w, NFS_OK);
  rpc::xdr_put_long(w + 4, 32);
  memcpy(w + 8, &out, 32);
  rpc::xdr_put_long(w + 40, 1);                 // object attributes follow
  rpc::xdr_put_long(w + 44 + FATTR3_SIZE, 0);   // no directory attributes
  c.reply(132);
}

void access(NfsCall& c) {
  uint32_t wanted;
  if (!c.read_first_handle(3) || !c.args.get(&wanted)) return c.garbage();
  if (!c.admitted()) return reply_status_false(c, NFSERR_STALE, 1);
  uint32_t granted = nfs_access3(c.fh, wanted, c.aux_gids, c.req);
  rpc::xdr_put_long(c.res, NFS_OK);
  rpc::xdr_put_long(c.res + 4, 0);
  rpc::xdr_put_long(c.res + 8, granted);
  c.reply(12);
}

constexpr uint32_t UNSTABLE = 0;
constexpr uint32_t FILE_SYNC = 2;

// The write verifier: the word 4, then the status monitor's state word as
// kept in memory (little-endian). It changes when the server restarts, and
// clients then send again what they had not seen committed.
void put_write_verifier(NfsCall& c, uint8_t* out) {
  rpc::xdr_put_long(out, 4);
  uint32_t state = c.ctx.rpc.nsm_state.load();
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(state >> (8 * i));
}

void readlink(NfsCall& c) {
  if (!c.read_first_handle(3)) return c.garbage();
  if (!c.admitted()) return reply_status_false(c, NFSERR_STALE, 1);
  // Status, TRUE and fattr3, length, text.
  constexpr size_t data_at = 8 + FATTR3_SIZE + 4;
  uint8_t eof[4];
  long n = nfs_read(c.fh, 0, 128, c.res + 8, c.res + data_at, rpc::MAX_RESULT_LENGTH - data_at,
                    c.res + data_at - 4, eof, 3, c.req);
  if (n < 0) return reply_status_false(c, static_cast<uint32_t>(-n), 1);
  rpc::xdr_put_long(c.res, NFS_OK);
  rpc::xdr_put_long(c.res + 4, 1);
  c.reply(static_cast<size_t>(n) - 8);
}

void read(NfsCall& c) {
  uint64_t offset;
  uint32_t count;
  if (!c.read_first_handle(3) || !c.args.get_hyper(&offset) || !c.args.get(&count)) return c.garbage();
  if (!c.admitted()) return reply_status_false(c, NFSERR_STALE, 1);
  if (c.squashed_root && offset == 0 && !admit_and_check(c, c.fh, WANT_READ))
    return reply_status_false(c, NFSERR_ACCES, 1);
  // Status, TRUE and fattr3, count, eof, data length, data.
  uint8_t* count_at = c.res + 8 + FATTR3_SIZE;
  uint8_t* eof_at = count_at + 4;
  uint8_t* data = count_at + 12;
  size_t room = rpc::MAX_RESULT_LENGTH - static_cast<size_t>(data - c.res);
  rpc::xdr_put_long(eof_at, 0);
  long n = nfs_read(c.fh, offset, count, c.res + 8, data, room, count_at, eof_at, 3, c.req);
  if (n < 0) return reply_status_false(c, static_cast<uint32_t>(-n), 1);
  rpc::xdr_put_long(c.res, NFS_OK);
  rpc::xdr_put_long(c.res + 4, 1);
  memcpy(eof_at + 4, count_at, 4);  // the data's length word
  c.reply(static_cast<size_t>(n));
}

void write(NfsCall& c) {
  uint64_t offset;
  uint32_t count, stable, length;
  const uint8_t* data;
  if (!c.read_first_handle(3) || !c.args.get_hyper(&offset) || !c.args.get(&count) || !c.args.get(&stable) ||
      !c.args.get_opaque(&data, &length, rpc::RECEIVE_AREA_SIZE) || stable > FILE_SYNC)
    return c.garbage();
  if (!c.admitted()) return reply_status_false(c, NFSERR_STALE, 2);
  // The count says how many bytes to write; never more than arrived.
  if (count > length) return reply_status_false(c, NFSERR_INVAL, 2);
  if (c.read_only()) return reply_status_false(c, NFSERR_ROFS, 2);
  if (c.squashed_root && offset == 0 && !admit_and_check(c, c.fh, WANT_OWNER | WANT_WRITE))
    return reply_status_false(c, NFSERR_ACCES, 2);
  // Status, FALSE, TRUE and fattr3, count, committed, verifier. DATA_SYNC
  // and FILE_SYNC writes are flushed before the reply.
  uint8_t* after = c.res + 12 + FATTR3_SIZE;
  uint32_t st = nfs_write(c.fh, offset, count, data, c.res + 12, 3, stable != UNSTABLE, c.req);
  if (st != NFS_OK) return reply_status_false(c, st, 2);
  rpc::xdr_put_long(c.res, NFS_OK);
  rpc::xdr_put_long(c.res + 4, 0);
  rpc::xdr_put_long(c.res + 8, 1);
  rpc::xdr_put_long(after, count);
  rpc::xdr_put_long(after + 4, stable);
  put_write_verifier(c, after + 8);
  c.reply(static_cast<size_t>(after + 16 - c.res));
}

void commit(NfsCall& c) {
  uint64_t offset;
  uint32_t count;
  if (!c.read_first_handle(3) || !c.args.get_hyper(&offset) || !c.args.get(&count)) return c.garbage();
  if (!c.admitted()) return reply_status_false(c, NFSERR_STALE, 2);
  // The whole file is made durable, whether or not it is open in the cache.
  uint32_t st = commit_open_file(c.fh, c.req);
  if (st != NFS_OK) return reply_status_false(c, st, 2);
  rpc::xdr_put_long(c.res, NFS_OK);
  rpc::xdr_put_long(c.res + 4, 0);
  rpc::xdr_put_long(c.res + 8, 0);
  put_write_verifier(c, c.res + 12);
  c.reply(20);
}

void readdir(NfsCall& c, bool plus) {
  uint64_t cookie;
  const uint8_t* verf;
  uint32_t count, dircount;
  if (!c.read_first_handle(3) || !c.args.get_hyper(&cookie) || !c.args.get_fixed(&verf, 8)) return c.garbage();
  if (plus && !c.args.get(&dircount)) return c.garbage();
  if (!c.args.get(&count)) return c.garbage();
  if (!c.admitted()) return reply_status_false(c, NFSERR_STALE, 1);
  if (c.squashed_root && !admit_and_check(c, c.fh, WANT_READ | WANT_EXECUTE))
    return reply_status_false(c, NFSERR_ACCES, 1);
  long n = nfs_readdir(c.fh, static_cast<uint32_t>(cookie), count, c.res + 16, rpc::MAX_RESULT_LENGTH - 16,
                       plus ? 3 : 1, c.req);
  if (n < 0) return reply_status_false(c, static_cast<uint32_t>(-n), 1);
  rpc::xdr_put_long(c.res, NFS_OK);
  rpc::xdr_put_long(c.res + 4, 0);   // no directory attributes
  rpc::xdr_put_long(c.res + 8, 0);   // the cookie verifier is zero
  rpc::xdr_put_long(c.res + 12, 0);
  c.reply(16 + static_cast<size_t>(n));
}

bool volume_size(NfsCall& c, VolumeSize* vs) {
  char root[4];
  drive_root(c.fh, root);
  return c.fh.drive >= 1 && c.fh.drive <= 26 && query_volume_size(c.ctx, root, vs);
}

void fsstat(NfsCall& c) {
  if (!c.read_first_handle(3)) return c.garbage();
  VolumeSize vs;
  if (!c.admitted() || !volume_size(c, &vs)) return reply_status_false(c, NFSERR_STALE, 1);
  uint64_t unit = uint64_t{vs.sectors_per_unit} * vs.bytes_per_sector;
  rpc::XdrWriter w(c.res, rpc::MAX_RESULT_LENGTH);
  w.put(NFS_OK);
  w.put(0);
  w.put_hyper(vs.total_units * unit);
  w.put_hyper(vs.available_units * unit);
  w.put_hyper(vs.available_units * unit);
  w.put_hyper(65535);
  w.put_hyper(65535);
  w.put_hyper(65535);
  w.put(1);  // invarsec
  c.reply(w.pos());
}

void fsinfo(NfsCall& c) {
  if (!c.read_first_handle(3)) return c.garbage();
  VolumeSize vs;
  if (!c.admitted() || !volume_size(c, &vs)) return reply_status_false(c, NFSERR_STALE, 1);
  uint32_t t = c.ctx.settings.transfer_size;
  uint32_t mult = vs.bytes_per_sector * vs.sectors_per_unit;
  rpc::XdrWriter w(c.res, rpc::MAX_RESULT_LENGTH);
  w.put(NFS_OK);
  w.put(0);
  w.put(t);  // rtmax
  w.put(t);  // rtpref
  w.put(mult);
  w.put(t);  // wtmax
  w.put(t);  // wtpref
  w.put(mult);
  w.put(t);  // dtpref
  w.put_hyper(~uint64_t{0});
  w.put(0);  // time_delta: 0 s 1000000 ns
  w.put(1000000);
  w.put(27);  // FSF3_LINK | FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME
  c.reply(w.pos());
}

void pathconf(NfsCall& c) {
  if (!c.read_first_handle(3)) return c.garbage();
  if (!c.admitted()) return reply_status_false(c, NFSERR_STALE, 1);
  uint32_t words[8] = {NFS_OK, 0, 255, 1024, 1, 0, 0, 1};
  for (int i = 0; i < 8; ++i) rpc::xdr_put_long(c.res + 4 * i, words[i]);
  c.reply(32);
}

}  // namespace

void nfs3_dispatch(uint8_t* reply, const rpc::CallHeader& h, const uint8_t* machine_name, const uint8_t* aux_gids,
                   const sockaddr_in* client, rpc::RpcRequest* req) {
  (void)reply;
  auto mknod = [](NfsCall& c) { reply_status_false(c, NFS3ERR_NOTSUPP, 2); };
  auto readdir3 = [](NfsCall& c) { readdir(c, false); };
  auto readdirplus = [](NfsCall& c) { readdir(c, true); };
  // SETATTR, CREATE, MKDIR, SYMLINK, REMOVE, RMDIR, RENAME and LINK arrive
  // with the file operations. ACCESS, MKNOD, PATHCONF and COMMIT are not
  // counted.
  static const NfsProcedure table[] = {
      {rpc::STAT_NULL, nullptr},      {rpc::STAT_GETATTR, getattr},  {rpc::STAT_SETATTR, nullptr},
      {rpc::STAT_LOOKUP, lookup},     {NO_STAT, access},             {rpc::STAT_READLINK, readlink},
      {rpc::STAT_READ, read},         {rpc::STAT_WRITE, write},      {rpc::STAT_CREATE, nullptr},
      {rpc::STAT_MKDIR, nullptr},     {rpc::STAT_SYMLINK, nullptr},  {NO_STAT, mknod},
      {rpc::STAT_REMOVE, nullptr},    {rpc::STAT_RMDIR, nullptr},    {rpc::STAT_RENAME, nullptr},
      {rpc::STAT_LINK, nullptr},      {rpc::STAT_READDIR, readdir3}, {rpc::STAT_READDIR, readdirplus},
      {rpc::STAT_STATFS, fsstat},     {rpc::STAT_STATFS, fsinfo},    {NO_STAT, pathconf},
      {NO_STAT, commit},
  };
  static_assert(sizeof table / sizeof table[0] == COMMIT + 1);
  nfs_dispatch_table(table, COMMIT + 1, h, machine_name, aux_gids, client, req);
}
