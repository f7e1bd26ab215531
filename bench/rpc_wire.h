// ONC RPC and XDR on the client side, for the benchmark tools, on the
// server's own XDR codec (rpc/xdr.h).
//
// Calls are encoded into caller-owned buffers and replies are read in place;
// every read is bounds-checked against the bytes received, and a reader that
// runs past its end turns "not ok" and yields zeros from then on, so a short
// or hostile reply can never make a caller read outside its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/nfs3xdr.h"
#include "rpc/xdr.h"

namespace rpcwire {

constexpr uint32_t kMsgCall = 0;
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kAcceptSuccess = 0;
constexpr uint32_t kAcceptProgUnavail = 1;
constexpr uint32_t kAcceptProgMismatch = 2;
constexpr uint32_t kAcceptProcUnavail = 3;
constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kAuthUnix = 1;
constexpr uint32_t kLastFragment = 0x80000000u;

constexpr uint32_t kProgPortmap = 100000;
constexpr uint32_t kProgNfs = 100003;
constexpr uint32_t kProgMount = 100005;
constexpr uint32_t kIpprotoTcp = 6;
constexpr uint32_t kIpprotoUdp = 17;

inline void put_be32(uint8_t* p, uint32_t v) { rpc::xdr_put_long(p, v); }
inline uint32_t get_be32(const uint8_t* p) { return rpc::xdr_get_long(p); }
inline size_t xdr_pad(size_t n) { return (n + 3) & ~size_t(3); }

// The server's bounded XDR writer with the tools' item names. An item that
// does not fit is not written and marks the writer failed; check ok() once
// at the end.
class XdrWriter {
 public:
  XdrWriter(uint8_t* buf, size_t capacity) : w_(buf, capacity) {}

  void u32(uint32_t v) { w_.put(v); }
  void u64(uint64_t v) { w_.put_hyper(v); }
  void boolean(bool b) { w_.put(b ? 1 : 0); }
  // Fixed-length opaque: the bytes, zero-padded to a multiple of 4.
  void fixed(const void* p, size_t n) { w_.put_fixed(p, static_cast<uint32_t>(n)); }
  void opaque(const void* p, size_t n) { w_.put_opaque(p, static_cast<uint32_t>(n)); }
  void string(std::string_view s) { opaque(s.data(), s.size()); }

  size_t size() const { return w_.pos(); }
  bool ok() const { return w_.ok(); }

 private:
  rpc::XdrWriter w_;
};

// The server's bounded XDR reader with the tools' item names. Past the end
// every read yields 0 and ok() turns false.
class XdrReader {
 public:
  XdrReader(const uint8_t* p, size_t n) : r_(p, n) {}

  uint32_t u32() { return r_.get_or_zero(); }
  uint64_t u64() {
    uint64_t v = 0;
    return r_.get_hyper(&v) ? v : 0;
  }
  bool boolean() { return u32() != 0; }
  void skip(size_t n) { r_.skip(n); }
  // A variable-length opaque of at most max bytes: *data points into the
  // received bytes. False (and not ok) when longer than max or truncated.
  bool opaque(const uint8_t** data, uint32_t* len, uint32_t max) { return r_.get_opaque(data, len, max); }
  void skip_opaque(uint32_t max) { r_.skip_opaque(max); }

  bool ok() const { return r_.ok(); }
  size_t pos() const { return r_.pos(); }
  size_t remaining() const { return r_.remaining(); }
  const uint8_t* here() const { return r_.here(); }

 private:
  rpc::XdrReader r_;
};

// The credential sent with a call; the verifier is always AUTH_NULL.
struct Credential {
  uint32_t flavor = kAuthNone;
  std::string machine = "rpcload";
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Call header (RFC 5531): xid, CALL, rpcvers 2, program, version,
// procedure, credential, verifier. The arguments follow.
inline void encode_call_header(XdrWriter& w, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                               const Credential& cred) {
  w.u32(xid);
  w.u32(kMsgCall);
  w.u32(2);
  w.u32(prog);
  w.u32(vers);
  w.u32(proc);
  if (cred.flavor == kAuthUnix) {
    w.u32(kAuthUnix);
    w.u32(uint32_t(20 + xdr_pad(cred.machine.size())));
    w.u32(0);  // stamp
    w.string(cred.machine);
    w.u32(cred.uid);
    w.u32(cred.gid);
    w.u32(0);  // no auxiliary gids
  } else {
    w.u32(kAuthNone);
    w.u32(0);
  }
  w.u32(kAuthNone);
  w.u32(0);
}

// What a reply header says. results_offset is where the procedure's
// results begin when the call was accepted with SUCCESS.
struct ReplyHeader {
  uint32_t xid = 0;
  uint32_t reply_stat = 0;
  uint32_t accept_stat = 0;
  uint32_t mismatch_low = 0;
  uint32_t mismatch_high = 0;
  size_t results_offset = 0;

  bool success() const { return reply_stat == kMsgAccepted && accept_stat == kAcceptSuccess; }
};

// Parses a reply message. False when it is no well-formed reply.
inline bool parse_reply(const uint8_t* p, size_t n, ReplyHeader* h) {
  XdrReader r(p, n);
  h->xid = r.u32();
  if (r.u32() != kMsgReply) return false;
  h->reply_stat = r.u32();
  if (h->reply_stat == kMsgDenied) {
    h->accept_stat = r.u32();  // reject_stat
    return r.ok();
  }
  if (h->reply_stat != kMsgAccepted) return false;
  r.u32();             // verifier flavour
  r.skip_opaque(400);  // verifier body
  h->accept_stat = r.u32();
  if (h->accept_stat == kAcceptProgMismatch) {
    h->mismatch_low = r.u32();
    h->mismatch_high = r.u32();
  }
  h->results_offset = r.pos();
  return r.ok();
}

inline std::string describe_reply(const ReplyHeader& h) {
  if (h.reply_stat == kMsgDenied) return "call denied (reject_stat " + std::to_string(h.accept_stat) + ")";
  switch (h.accept_stat) {
    case kAcceptSuccess: return "success";
    case kAcceptProgUnavail: return "program unavailable";
    case kAcceptProgMismatch:
      return "program version mismatch (" + std::to_string(h.mismatch_low) + ".." + std::to_string(h.mismatch_high) +
             ")";
    case kAcceptProcUnavail: return "procedure unavailable";
    default: return "accept_stat " + std::to_string(h.accept_stat);
  }
}

// NFS version 3 file handle: at most 64 bytes.
struct FileHandle3 {
  uint32_t len = 0;
  uint8_t data[64] = {};
};

inline void encode_fh3(XdrWriter& w, const FileHandle3& fh) { w.opaque(fh.data, fh.len); }

inline bool decode_fh3(XdrReader& r, FileHandle3* fh) {
  const uint8_t* d;
  uint32_t n;
  if (!r.opaque(&d, &n, 64)) return false;
  fh->len = n;
  std::memcpy(fh->data, d, n);
  return true;
}

constexpr size_t kFattr3Size = nfs::v3::FATTR3_SIZE;  // the server's own fattr3 encoder

// The parts of fattr3 the tools look at.
struct Fattr3 {
  uint32_t type = 0;
  uint64_t size = 0;
  uint64_t fileid = 0;
};

inline Fattr3 decode_fattr3(XdrReader& r) {
  Fattr3 a;
  a.type = r.u32();
  r.skip(16);  // mode, nlink, uid, gid
  a.size = r.u64();
  r.skip(24);  // used, rdev, fsid
  a.fileid = r.u64();
  r.skip(24);  // atime, mtime, ctime
  return a;
}

inline void skip_post_op_attr(XdrReader& r) {
  if (r.boolean()) r.skip(kFattr3Size);
}

inline void skip_wcc_data(XdrReader& r) {
  if (r.boolean()) r.skip(24);  // pre_op_attr: size, mtime, ctime
  skip_post_op_attr(r);
}

}  // namespace rpcwire
