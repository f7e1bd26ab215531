// The core's answers put on the wire by the NFS encoders, in the shapes
// the file-system tests read them: fattr and fattr3 words, a READ's count,
// eof flag and padded data, a LOOKUP's attributes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/attributes.h"
#include "fs/lookup.h"
#include "fs/read_write.h"
#include "identity/call_record.h"
#include "nfs/dir_entries.h"
#include "nfs/nfs2xdr.h"
#include "nfs/nfs3xdr.h"
#include "rpc/xdr.h"

using nfs::nfs_readdir;
using nfs::v2::FATTR2_SIZE;
using nfs::v3::FATTR3_SIZE;

// Result lengths of a READ besides the data: version 2 status, fattr and
// count; version 3 status, attributes flag, fattr3, count, eof and length.
constexpr size_t READ2_OVERHEAD = 4 + FATTR2_SIZE + 4;
constexpr size_t READ3_OVERHEAD = 8 + FATTR3_SIZE + 12;

inline void put_attributes(uint8_t* out, const fs::ObjectAttributes& a, int version) {
  rpc::XdrWriter w(out, version == 3 ? FATTR3_SIZE : FATTR2_SIZE);
  if (version == 3)
    nfs::v3::encode_fattr3(w, a);
  else
    nfs::v2::encode_fattr2(w, a);
}

inline size_t encode_fattr2(uint8_t* out, const fs::FileAttributes& a, fs::NfsFileHandle* h, const char* nt_path,
                            rpc::RpcRequest* req, const fs::SecurityMode* known = nullptr) {
  ::put_attributes(out, fs::describe_attributes(a, h, nt_path, identity::record_call(req), known), 2);
  return FATTR2_SIZE;
}
inline size_t encode_fattr3(uint8_t* out, const fs::FileAttributes& a, fs::NfsFileHandle* h, const char* nt_path,
                            rpc::RpcRequest* req, const fs::SecurityMode* known = nullptr) {
  ::put_attributes(out, fs::describe_attributes(a, h, nt_path, identity::record_call(req), known), 3);
  return FATTR3_SIZE;
}

inline uint32_t nfs_getattr_wire(fs::NfsFileHandle* h, uint8_t* out, rpc::RpcRequest* req, int version) {
  fs::ObjectAttributes a;
  uint32_t st = fs::nfs_getattr(h, &a, identity::record_call(req));
  if (st == 0) ::put_attributes(out, a, version);
  return st;
}
inline uint32_t nfs_getattr2(fs::NfsFileHandle* h, uint8_t* out, rpc::RpcRequest* req) {
  return nfs_getattr_wire(h, out, req, 2);
}
inline uint32_t nfs_getattr3(fs::NfsFileHandle* h, uint8_t* out, rpc::RpcRequest* req) {
  return nfs_getattr_wire(h, out, req, 3);
}

// Wire forms of the core's calls, as the tests use them.
namespace fs {

inline uint32_t nfs_lookup(const fs::NfsFileHandle& dir, char* name, fs::NfsFileHandle* out, uint8_t* attr_out,
                           int version, rpc::RpcRequest* req) {
  fs::ObjectAttributes a;
  uint32_t st = fs::nfs_lookup(dir, name, out, &a, identity::record_call(req));
  if (st == 0) ::put_attributes(attr_out, a, version);
  return st;
}

// A READ as its results carry it: the count at count_out, with version 3
// TRUE at eof_out at the end of the file (left alone otherwise), the data
// padded, the attributes at attr_out. Returns the result length or the
// negated status.
inline long nfs_read(const fs::NfsFileHandle& h, uint64_t offset, uint32_t count, uint8_t* attr_out, uint8_t* data_out,
                     size_t data_room, uint8_t* count_out, uint8_t* eof_out, int version, rpc::RpcRequest* req) {
  fs::ReadResult r;
  uint32_t st = fs::nfs_read(h, offset, count, data_out, data_room, &r, version, identity::record_call(req));
  if (st != 0) return -static_cast<long>(st);
  rpc::xdr_put_long(count_out, r.count);
  if (version == 3 && eof_out && r.eof) rpc::xdr_put_long(eof_out, 1);
  rpc::XdrWriter pad(data_out, data_room);
  pad.put_written(r.count);
  ::put_attributes(attr_out, r.attributes, version);
  return static_cast<long>(pad.pos() + (version == 3 ? READ3_OVERHEAD : READ2_OVERHEAD));
}

inline uint32_t nfs_write(const fs::NfsFileHandle& h, uint64_t offset, uint32_t count, const uint8_t* data,
                          uint8_t* attr_out, int version, bool stable, rpc::RpcRequest* req) {
  fs::ObjectAttributes a;
  uint32_t st = fs::nfs_write(h, offset, count, data, attr_out ? &a : nullptr, stable, identity::record_call(req));
  if (st == 0 && attr_out) ::put_attributes(attr_out, a, version);
  return st;
}

}  // namespace fs
