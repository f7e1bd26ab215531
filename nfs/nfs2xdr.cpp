/*
 * Translates version 2 calls and replies between XDR bytes and the structs the procedures work on.
 * Decoders read the fields in wire order and return false as soon as one can't be read, so a
 * struct behind a false result may be half filled. Result encoders put the status first and add
 * the rest only on NFS_OK. File data take another path: the caller gets a place inside the reply
 * from read_data_area or readlink_data_area and fills it, and the encoder later writes the words
 * in front of it.
 */
#include "nfs/nfs2xdr.h"

#include <cstring>

#include "fs/nfs_status.h"
#include "rpc/request.h"

namespace nfs::v2 {

using rpc::XdrReader;
using rpc::XdrWriter;

// Writes 17 words, 68 bytes, whatever the object is. FATTR2_SIZE, and with it the place of READ's
// data, depends on that count.
void encode_fattr2(XdrWriter& w, const fs::ObjectAttributes& a) {
  uint32_t mode = (a.mode & fs::MODE_DIR) ? 0240000 : 0100000;
  // The sum turns the regular file type into the link type with full permissions: 0100000 + 020777
  // = 0120777.
  if (a.mode & fs::MODE_SYMLINK) mode += 020777;
  if (a.mode & fs::MODE_HIDDEN) mode += 04000;
  mode |= a.perm_bits;
  bool dir = a.type == fs::NFDIR;
  w.put(a.type);
  w.put(mode);
  w.put(a.nlink);
  w.put(a.uid);
  w.put(a.gid);
  w.put(dir ? 512u : static_cast<uint32_t>(a.size));
  w.put(512);  // blocksize
  w.put(0);    // rdev
  // Blocks of 512 bytes, one more than the whole ones: 1000 bytes give 2, an empty file gives 1. A
  // directory is counted by its true size here, not by the 512 reported above.
  w.put(static_cast<uint32_t>((a.size >> 9) + 1));
  w.put(uint32_t{a.drive} << 24);  // fsid
  w.put(a.fileid);
  w.put(a.atime.seconds);
  w.put(a.atime.useconds);
  w.put(a.mtime.seconds);
  w.put(a.mtime.useconds);
  w.put(a.ctime.seconds);
  w.put(a.ctime.useconds);
}

bool decode_fhandle(XdrReader& r, WireHandle* out, bool public_rule) {
  const uint8_t* p;
  if (!r.get_fixed(&p, 32)) return false;
  memcpy(&out->fh, p, 32);
  // Assigned in both cases, so with public_rule off a handle of this shape stays an ordinary one.
  out->public_form = public_rule && out->fh.is_directory == 0 && out->fh.name[0] == 0;
  return true;
}

bool decode_handle_only(XdrReader& r, HandleArgs* a) { return decode_fhandle(r, &a->object, true); }
bool decode_nothing(XdrReader&, NoArgs*) { return true; }

void encode_status(XdrWriter& w, const StatusRes& r) { w.put(r.status); }

void encode_attrstat(XdrWriter& w, const AttrRes& r) {
  w.put(r.status);
  if (r.status == NFS_OK) encode_fattr2(w, r.attributes);
}

bool decode_lookup(XdrReader& r, LookupArgs* a) {
  if (!decode_fhandle(r, &a->dir, true)) return false;
  const uint8_t* p;
  uint32_t n;
  // The limit of 255 leaves room in name[256] for the terminating zero.
  if (!r.get_opaque(&p, &n, 255)) return false;
  memcpy(a->name, p, n);
  a->name[n] = 0;
  // A name with a zero byte inside names nothing NT could hold: it is
  // taken as the empty name, which every procedure refuses.
  if (strlen(a->name) != n) a->name[0] = 0;
  return true;
}

void encode_lookup(XdrWriter& w, const LookupRes& r) {
  w.put(r.status);
  if (r.status != NFS_OK) return;
  w.put_fixed(&r.object, sizeof r.object);
  encode_fattr2(w, r.attributes);
}

bool decode_read(XdrReader& r, ReadArgs* a) {
  return decode_fhandle(r, &a->file, true) && r.get(&a->offset) && r.get(&a->count) && r.get(&a->totalcount);
}

namespace {
// READ: status, fattr, count; READLINK: status, length.
constexpr size_t READ_DATA_AT = 4 + FATTR2_SIZE + 4;
constexpr size_t READLINK_DATA_AT = 8;

// READ's data start at 4 + 68 + 4 = 76, so a capacity of 8268 leaves room for 8192 bytes. A
// capacity of 76 or less gives a room of 0, and then nothing may be written at the returned
// pointer.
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
  if (r.status != NFS_OK) return;
  encode_fattr2(w, r.attributes);
  w.put(r.count);
  w.put_written(r.count);  // the data are already in place
}

void encode_readlink(XdrWriter& w, const ReadRes& r) {
  w.put(r.status);
  if (r.status != NFS_OK) return;
  w.put(r.count);
  w.put_written(r.count);
}

// The data are not copied: a->data points into the call, which must stay in place until the write
// is done.
bool decode_write(XdrReader& r, WriteArgs* a) {
  return decode_fhandle(r, &a->file, true) && r.get(&a->beginoffset) && r.get(&a->offset) && r.get(&a->totalcount) &&
         r.get_opaque(&a->data, &a->length, rpc::MAX_DATAGRAM_CALL);
}

bool decode_readdir(XdrReader& r, ReaddirArgs* a) {
  const uint8_t* cookie;
  if (!decode_fhandle(r, &a->dir, true) || !r.get_fixed(&cookie, 4) || !r.get(&a->count)) return false;
  a->cookie = rpc::xdr_get_long(cookie);
  return true;
}

void encode_statfs(XdrWriter& w, const StatfsRes& r) {
  w.put(r.status);
  if (r.status != NFS_OK) return;
  w.put(r.tsize);
  w.put(r.bsize);
  w.put(r.blocks);
  w.put(r.bfree);
  w.put(r.bavail);
}

namespace {
bool decode_name2(XdrReader& r, char* buf) {
  const uint8_t* p;
  uint32_t n;
  if (!r.get_opaque(&p, &n, 255)) return false;
  memcpy(buf, p, n);
  buf[n] = 0;
  if (strlen(buf) != n) buf[0] = 0;  // a zero inside: the empty name
  return true;
}

// The order of the tests matters: 1000000 microseconds win even when the seconds are NOT_SET.
// Other values above 999999 are cut to it, so 2000000 becomes 999999. *t is written for
// client_time only.
bool decode_time(XdrReader& r, fs::TimeChange* how, fs::NfsTime* t) {
  uint32_t seconds, useconds;
  if (!r.get(&seconds) || !r.get(&useconds)) return false;
  // Microseconds of a million ask for the server's time; else seconds of
  // NOT_SET (whatever the microseconds) keep the time.
  if (useconds == 1000000)
    *how = fs::TimeChange::server_time;
  else if (seconds == fs::NOT_SET)
    *how = fs::TimeChange::keep;
  else {
    *how = fs::TimeChange::client_time;
    *t = fs::NfsTime{seconds, useconds < 1000000 ? useconds : 999999};
  }
  return true;
}
}  // namespace

bool decode_sattr(XdrReader& r, fs::NewAttributes* out) {
  *out = fs::NewAttributes{};
  uint32_t size;
  if (!r.get(&out->mode) || !r.get(&out->uid) || !r.get(&out->gid) || !r.get(&size)) return false;
  // Size 0 is a real request, to empty the file. When the word is NOT_SET, out->size still
  // receives it, so set_size must be looked at first.
  out->set_size = size != fs::NOT_SET;
  out->size = size;
  return decode_time(r, &out->atime, &out->atime_value) && decode_time(r, &out->mtime, &out->mtime_value);
}

bool decode_setattr(XdrReader& r, SetattrArgs* a) {
  return decode_fhandle(r, &a->file, true) && decode_sattr(r, &a->attributes);
}

bool decode_create(XdrReader& r, CreateArgs* a) {
  return decode_fhandle(r, &a->dir, true) && decode_name2(r, a->name) && decode_sattr(r, &a->attributes);
}

// The link text comes before the attributes here; version 3 sends them the other way round.
bool decode_symlink(XdrReader& r, CreateArgs* a) {
  return decode_fhandle(r, &a->dir, true) && decode_name2(r, a->name) &&
         r.get_opaque(&a->path, &a->path_length, rpc::RECEIVE_AREA_SIZE) && decode_sattr(r, &a->attributes);
}

bool decode_rename(XdrReader& r, RenameArgs* a) {
  return decode_fhandle(r, &a->from_dir, true) && decode_name2(r, a->from_name) &&
         decode_fhandle(r, &a->to_dir, true) && decode_name2(r, a->to_name);
}

// The directory is decoded without the public rule, so an empty name in its handle does not make
// it the public handle.
bool decode_link(XdrReader& r, LinkArgs* a) {
  return decode_fhandle(r, &a->file, true) && decode_fhandle(r, &a->dir, false) && decode_name2(r, a->name);
}

}  // namespace nfs::v2
