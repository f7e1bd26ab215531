/*
 * Translates version 3 calls and replies between XDR bytes and the structs the procedures work on.
 * The larger forms are built from shared pieces: handles, names, optional attributes and the
 * before-and-after data of a changed object. Unlike version 2, many failed replies go on after the
 * status, with attributes or with flags saying that there are none. READ and READLINK data, and
 * directory entries, are placed in the reply before the encoder runs, so the words an encoder
 * writes in front of them must add up to exactly the offset used then.
 */
#include "nfs/nfs3xdr.h"

#include <cstring>

#include "fs/create_remove.h"
#include "fs/nfs_status.h"
#include "rpc/request.h"

namespace nfs::v3 {

using rpc::XdrReader;
using rpc::XdrWriter;

// Writes 21 words, 84 bytes, for every kind of object; the places of READ data and directory
// entries rely on that. The mode holds no file type bits, since the type has its own word.
void encode_fattr3(XdrWriter& w, const fs::ObjectAttributes& a) {
  uint32_t mode = a.perm_bits;
  if (a.mode & fs::MODE_SYMLINK) mode |= 0777;
  bool dir = a.type == fs::NFDIR;
  w.put(a.type);
  w.put(mode);
  w.put(a.nlink);
  w.put(a.uid);
  w.put(a.gid);
  // size: a directory reports 512 in the low word; used: the true size.
  w.put(static_cast<uint32_t>(a.size >> 32));
  w.put(dir ? 512u : static_cast<uint32_t>(a.size));
  w.put_hyper(a.size);
  w.put(0);  // rdev
  w.put(0);
  w.put(0);  // fsid: the drive in the top byte
  w.put(uint32_t{a.drive} << 24);
  w.put(0);
  w.put(a.fileid);
  w.put(a.atime.seconds);
  // Microseconds become nanoseconds; the largest proper value, 999999, gives 999999000 and fits
  // the word.
  w.put(a.atime.useconds * 1000);
  w.put(a.mtime.seconds);
  w.put(a.mtime.useconds * 1000);
  w.put(a.ctime.seconds);
  w.put(a.ctime.useconds * 1000);
}

// A null pointer gives the single word 0; otherwise the flag and the attributes take 4 + 84 = 88
// bytes.
void encode_post_op_attr(XdrWriter& w, const fs::ObjectAttributes* a) {
  w.put(a ? 1 : 0);
  if (a) encode_fattr3(w, *a);
}

// Clients compare these values with the attributes they hold to tell whether someone else changed
// the object, so the size must follow the same rule as in encode_fattr3. A directory of 4096 bytes
// gives 512 in both.
WccBefore wcc_before_of(const fs::FileAttributes& a) {
  WccBefore b;
  // As encode_fattr3 reports the size: a directory's low word is 512.
  b.size = (a.mode & fs::MODE_DIR) ? (a.size & ~uint64_t{0xFFFFFFFF}) | 512 : a.size;
  b.mtime = a.mtime;
  b.ctime = a.ctime;
  return b;
}

// The two halves are independent, each with its own flag. With both present this takes 28 + 88 =
// 116 bytes, with neither 8.
void encode_wcc_data(XdrWriter& w, const Wcc& wcc) {
  w.put(wcc.has_before ? 1 : 0);
  if (wcc.has_before) {
    w.put_hyper(wcc.before.size);
    w.put(wcc.before.mtime.seconds);
    w.put(wcc.before.mtime.useconds * 1000);
    w.put(wcc.before.ctime.seconds);
    w.put(wcc.before.ctime.useconds * 1000);
  }
  encode_post_op_attr(w, wcc.has_after ? &wcc.after : nullptr);
}

// The object's data follow whatever the status is, so a failed call must still leave r.object with
// correct flags.
void encode_wcc_res(XdrWriter& w, const WccRes& r) {
  w.put(r.status);
  encode_wcc_data(w, r.object);
}

// The length word goes first, so a handle takes 4 + 32 = 36 bytes.
void encode_fh3(XdrWriter& w, const fs::NfsFileHandle& h) { w.put_opaque(&h, sizeof h); }

bool decode_fh3(XdrReader& r, WireHandle* out) {
  uint32_t len;
  if (!r.get(&len)) return false;
  // An empty handle is the public handle. out->fh is not touched, so public_form has to be checked
  // before it is used.
  if (len == 0) {
    out->public_form = true;
    return true;
  }
  // Our handles are always 32 bytes: any other length is no handle of ours.
  const uint8_t* p;
  // 64 bytes is the protocol's limit for a handle; a longer one makes the whole call undecodable.
  if (len > 64 || !r.get_fixed(&p, len)) return false;
  // A foreign handle still decodes, so the arguments after it are read too; out->fh is left as it
  // was.
  if (len != 32)
    out->foreign = true;
  else
    memcpy(&out->fh, p, 32);
  return true;
}

// buf must hold 256 bytes: up to 255 of the name and the terminating zero.
bool decode_name(XdrReader& r, char* buf) {
  const uint8_t* p;
  uint32_t n;
  if (!r.get_opaque(&p, &n, 255)) return false;
  memcpy(buf, p, n);
  buf[n] = 0;
  // A name with a zero byte inside names nothing NT could hold: it is
  // taken as the empty name, which every procedure refuses.
  if (strlen(buf) != n) buf[0] = 0;
  return true;
}

// Each zero word stands for one absent optional part. A failed READDIR passes falses = 1 for the
// directory's attributes and so takes 8 bytes.
void encode_status(XdrWriter& w, const StatusRes& r) {
  w.put(r.status);
  for (int i = 0; i < r.falses; ++i) w.put(0);
}

bool decode_handle_only(XdrReader& r, HandleArgs* a) { return decode_fh3(r, &a->object); }

bool decode_getattr(XdrReader& r, GetattrArgs* a) { return decode_fh3(r, &a->object); }
void encode_getattr(XdrWriter& w, const GetattrRes& r) {
  w.put(r.status);
  if (r.status == NFS_OK) encode_fattr3(w, r.attributes);
}

bool decode_lookup(XdrReader& r, LookupArgs* a) { return decode_fh3(r, &a->dir) && decode_name(r, a->name); }
void encode_lookup(XdrWriter& w, const LookupRes& r) {
  w.put(r.status);
  if (r.status == NFS_OK) {
    encode_fh3(w, r.object);
    encode_post_op_attr(w, &r.attributes);
  }
  // The directory's attributes are sent on failure too, so a client can refresh them even when the
  // name was not found.
  encode_post_op_attr(w, r.has_dir_attributes ? &r.dir_attributes : nullptr);
}

bool decode_access(XdrReader& r, AccessArgs* a) { return decode_fh3(r, &a->object) && r.get(&a->access); }
void encode_access(XdrWriter& w, const AccessRes& r) {
  w.put(r.status);
  encode_post_op_attr(w, r.has_attributes ? &r.attributes : nullptr);
  if (r.status == NFS_OK) w.put(r.access);
}

bool decode_read(XdrReader& r, ReadArgs* a) {
  return decode_fh3(r, &a->file) && r.get_hyper(&a->offset) && r.get(&a->count);
}

namespace {

// A capacity that ends at or before the data gives a room of 0 instead of wrapping round; the
// pointer must then not be written through.
uint8_t* data_area(uint8_t* res, size_t capacity, size_t at, size_t* room) {
  *room = capacity > at ? capacity - at : 0;
  return res + at;
}
}  // namespace

uint8_t* read_data_area(uint8_t* res, size_t capacity, size_t* room) {
  return data_area(res, capacity, READ_DATA_AT, room);
}
uint8_t* readlink_data_area(uint8_t* res, size_t capacity, size_t* room) {
  return data_area(res, capacity, READLINK_DATA_AT, room);
}

void encode_read(XdrWriter& w, const ReadRes& r) {
  w.put(r.status);
  if (r.status != NFS_OK) return encode_post_op_attr(w, nullptr);
  // The attributes can't be left out on success: the data were placed behind 4 + 88 + 4 + 4 + 4 =
  // 104 bytes, and without them the words would end 84 bytes too early.
  encode_post_op_attr(w, &r.attributes);
  w.put(r.count);
  w.put(r.eof ? 1 : 0);
  // The count goes out twice: first as the result, then as the length word of the data.
  w.put(r.count);
  w.put_written(r.count);  // the data are already in place
}

void encode_readlink(XdrWriter& w, const ReadRes& r) {
  w.put(r.status);
  // Success puts 4 + 88 + 4 = 96 bytes before the text; a failure sends only the status and a zero
  // flag.
  if (r.status != NFS_OK) return encode_post_op_attr(w, nullptr);
  encode_post_op_attr(w, &r.attributes);
  w.put(r.count);
  w.put_written(r.count);
}

// count and the length of the data are separate on the wire and may differ; the write procedure
// refuses a count above the length. The data stay in the call and are only pointed to.
bool decode_write(XdrReader& r, WriteArgs* a) {
  return decode_fh3(r, &a->file) && r.get_hyper(&a->offset) && r.get(&a->count) && r.get(&a->stable) &&
         r.get_opaque(&a->data, &a->length, rpc::MAX_TCP_RECORD) && a->stable <= FILE_SYNC;
}
void encode_write(XdrWriter& w, const WriteRes& r) {
  w.put(r.status);
  encode_wcc_data(w, r.file);
  // The verifier goes out on success only, but the file's before and after data have been sent
  // either way.
  if (r.status != NFS_OK) return;
  w.put(r.count);
  w.put(r.committed);
  w.put_fixed(r.verifier, 8);
}

bool decode_commit(XdrReader& r, CommitArgs* a) {
  return decode_fh3(r, &a->file) && r.get_hyper(&a->offset) && r.get(&a->count);
}
void encode_commit(XdrWriter& w, const CommitRes& r) {
  w.put(r.status);
  encode_wcc_data(w, r.file);
  if (r.status == NFS_OK) w.put_fixed(r.verifier, 8);
}

// The cookie verifier is read only to get past it to the count; encode_readdir_head always sends a
// zero one.
bool decode_readdir(XdrReader& r, ReaddirArgs* a) {
  const uint8_t* verf;
  return decode_fh3(r, &a->dir) && r.get_hyper(&a->cookie) && r.get_fixed(&verf, 8) && r.get(&a->count);
}
// Both limits are decoded, but the readdir procedure bounds its reply by count alone.
bool decode_readdirplus(XdrReader& r, ReaddirArgs* a) {
  const uint8_t* verf;
  return decode_fh3(r, &a->dir) && r.get_hyper(&a->cookie) && r.get_fixed(&verf, 8) && r.get(&a->dircount) &&
         r.get(&a->count);
}
// For successful replies only. It takes 4 + 4 + 8 = 16 bytes, or 100 with attributes, and the
// readdir procedure has to leave just that much before the entries.
void encode_readdir_head(XdrWriter& w, const fs::ObjectAttributes* dir) {
  w.put(NFS_OK);
  encode_post_op_attr(w, dir);
  w.put(0);  // the cookie verifier is zero
  w.put(0);
}

void encode_fsstat(XdrWriter& w, const FsstatRes& r) {
  w.put(r.status);
  // This comes before the status check because a failed reply has the attributes' flag as well.
  encode_post_op_attr(w, r.has_attributes ? &r.attributes : nullptr);
  if (r.status != NFS_OK) return;
  w.put_hyper(r.tbytes);
  w.put_hyper(r.fbytes);
  w.put_hyper(r.abytes);
  w.put_hyper(r.tfiles);
  w.put_hyper(r.ffiles);
  w.put_hyper(r.afiles);
  w.put(r.invarsec);
}

void encode_fsinfo(XdrWriter& w, const FsinfoRes& r) {
  w.put(r.status);
  encode_post_op_attr(w, r.has_attributes ? &r.attributes : nullptr);
  if (r.status != NFS_OK) return;
  w.put(r.rtmax);
  w.put(r.rtpref);
  w.put(r.rtmult);
  w.put(r.wtmax);
  w.put(r.wtpref);
  w.put(r.wtmult);
  w.put(r.dtpref);
  w.put_hyper(r.maxfilesize);
  w.put(r.time_delta_seconds);
  w.put(r.time_delta_nseconds);
  w.put(r.properties);
}

void encode_pathconf(XdrWriter& w, const PathconfRes& r) {
  w.put(r.status);
  encode_post_op_attr(w, r.has_attributes ? &r.attributes : nullptr);
  if (r.status != NFS_OK) return;
  w.put(r.linkmax);
  w.put(r.name_max);
  w.put(r.no_trunc);
  w.put(r.chown_restricted);
  w.put(r.case_insensitive);
  w.put(r.case_preserving);
}

namespace {
// The time itself is on the wire only for kind 2; reading it for the others would swallow the next
// field. Nanoseconds are cut down to microseconds, 1500 giving 1, and a value of a second or more
// becomes 999999.
bool decode_set_time(XdrReader& r, fs::TimeChange* how, fs::NfsTime* t) {
  uint32_t kind;
  if (!r.get(&kind) || kind > 2) return false;
  *how = kind == 0 ? fs::TimeChange::keep : kind == 1 ? fs::TimeChange::server_time : fs::TimeChange::client_time;
  if (kind != 2) return true;
  uint32_t seconds, nseconds;
  if (!r.get(&seconds) || !r.get(&nseconds)) return false;
  t->seconds = seconds;
  t->useconds = nseconds < 1000000000 ? nseconds / 1000 : 999999;
  return true;
}

// Any nonzero flag means that a value follows. Without one, *out is NOT_SET, the same mark version
// 2 sends on the wire, so the procedures treat both versions alike.
bool decode_set_word(XdrReader& r, uint32_t* out) {
  uint32_t set;
  if (!r.get(&set)) return false;
  *out = fs::NOT_SET;
  return !set || r.get(out);
}

bool decode_diropargs(XdrReader& r, WireHandle* dir, char* name) { return decode_fh3(r, dir) && decode_name(r, name); }
}  // namespace

bool decode_sattr3(XdrReader& r, fs::NewAttributes* out) {
  *out = fs::NewAttributes{};
  uint32_t set_size;
  if (!decode_set_word(r, &out->mode) || !decode_set_word(r, &out->uid) || !decode_set_word(r, &out->gid) ||
      !r.get(&set_size))
    return false;
  // The size has a flag of its own, so unlike in version 2 no size value is reserved to mean "not
  // set".
  out->set_size = set_size != 0;
  if (out->set_size && !r.get_hyper(&out->size)) return false;
  return decode_set_time(r, &out->atime, &out->atime_value) && decode_set_time(r, &out->mtime, &out->mtime_value);
}

bool decode_setattr(XdrReader& r, SetattrArgs* a) {
  uint32_t check, seconds, nseconds;
  if (!decode_fh3(r, &a->object) || !decode_sattr3(r, &a->attributes) || !r.get(&check)) return false;
  // The guard is read but not examined.
  return !check || (r.get(&seconds) && r.get(&nseconds));
}

bool decode_create(XdrReader& r, CreateArgs* a) {
  if (!decode_diropargs(r, &a->dir, a->name) || !r.get(&a->mode) || a->mode > fs::CREATE_EXCLUSIVE) return false;
  // An exclusive create carries eight verifier bytes where the other modes carry attributes, so
  // a->attributes is not filled in for it.
  if (a->mode != fs::CREATE_EXCLUSIVE) return decode_sattr3(r, &a->attributes);
  const uint8_t* v;
  if (!r.get_fixed(&v, 8)) return false;
  memcpy(a->verifier, v, 8);
  return true;
}

bool decode_mkdir(XdrReader& r, CreateArgs* a) {
  return decode_diropargs(r, &a->dir, a->name) && decode_sattr3(r, &a->attributes);
}

// The attributes come before the link text, the reverse of version 2. The text is not
// zero-terminated: path_length is its only bound.
bool decode_symlink(XdrReader& r, CreateArgs* a) {
  return decode_diropargs(r, &a->dir, a->name) && decode_sattr3(r, &a->attributes) &&
         r.get_opaque(&a->path, &a->path_length, rpc::RECEIVE_AREA_SIZE);
}

void encode_create(XdrWriter& w, const CreateRes& r) {
  w.put(r.status);
  if (r.status == NFS_OK) {
    // The handle is optional in the protocol, but a successful create always sends it, so r.object
    // must be filled in whenever the status is NFS_OK.
    w.put(1);
    encode_fh3(w, r.object);
    encode_post_op_attr(w, r.has_attributes ? &r.attributes : nullptr);
  }
  encode_wcc_data(w, r.dir);
}

bool decode_rename(XdrReader& r, RenameArgs* a) {
  return decode_diropargs(r, &a->from_dir, a->from_name) && decode_diropargs(r, &a->to_dir, a->to_name);
}

// Both directories are reported whatever the status, in the order from, to.
void encode_rename(XdrWriter& w, const RenameRes& r) {
  w.put(r.status);
  encode_wcc_data(w, r.from_dir);
  encode_wcc_data(w, r.to_dir);
}

// The file's attributes precede the directory's data, and both parts are sent on failure too.
void encode_link(XdrWriter& w, const LinkRes& r) {
  w.put(r.status);
  encode_post_op_attr(w, r.has_attributes ? &r.attributes : nullptr);
  encode_wcc_data(w, r.dir);
}

bool decode_link(XdrReader& r, LinkArgs* a) { return decode_fh3(r, &a->file) && decode_diropargs(r, &a->dir, a->name); }

}  // namespace nfs::v3
