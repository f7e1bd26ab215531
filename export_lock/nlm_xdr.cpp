/*
 * Translates lock-manager calls and results between their XDR wire form and the structs that the
 * procedures in nlm.cpp work on. The decoders chain their reads with && in wire order, so the
 * first failed read ends the decode with false, possibly after some fields were filled. The V4
 * parameter selects 64-bit ranges over the 32-bit ones of versions 1 and 3; in memory a range is
 * 64-bit either way. The encoders return nothing: nlm.cpp checks the writer's ok() before it
 * queues a message.
 */
#include "export_lock/nlm_xdr.h"

#include <cstring>

namespace export_lock::nlm {

using rpc::XdrReader;
using rpc::XdrWriter;

namespace {

bool read_netobj(XdrReader& r, Netobj* out) { return r.get_opaque(&out->data, &out->length, MAX_NETOBJ); }

// Any nonzero word counts as true, so 7 reads the same as 1; when the read fails, *out keeps its
// old value.
bool read_bool(XdrReader& r, bool* out) {
  uint32_t v;
  if (!r.get(&v)) return false;
  *out = v != 0;
  return true;
}

// A handle of at least our 32 bytes; a shorter one is no handle of this
// server.
bool read_handle(XdrReader& r, fs::NfsFileHandle* out) {
  Netobj fh;
  // Longer handles pass and their tail is ignored: of 40 bytes the first 32 are copied, while 31
  // bytes fail the decode.
  if (!read_netobj(r, &fh) || fh.length < FH_USED) return false;
  memcpy(out, fh.data, FH_USED);
  return true;
}

template <bool V4>
bool read_lock(XdrReader& r, NlmLock* out) {
  Netobj oh;
  // The caller's name is skipped, since the procedures identify a client by its address, but it
  // must still be consumed to reach the handle.
  if (!r.skip_opaque(MAX_NETOBJ) || !read_handle(r, &out->fh) || !read_netobj(r, &oh) || !r.get(&out->svid))
    return false;
  if (V4) {
    if (!r.get_hyper(&out->offset) || !r.get_hyper(&out->length)) return false;
  } else {
    uint32_t off, len;
    if (!r.get(&off) || !r.get(&len)) return false;
    out->offset = off;
    out->length = len;
  }
  out->owner = {oh.data, oh.length};
  return true;
}

// A 64-bit range as a version 1 or 3 holder shows it: a range reaching the
// last byte has length 0 (to the end), and what does not fit 32 bits is
// cut to its largest value.
void put_range(XdrWriter& w, bool v4, uint64_t offset, uint64_t length) {
  if (v4) {
    w.put_hyper(offset);
    w.put_hyper(length);
    return;
  }
  // The subtraction cannot wrap, as no offset exceeds the 64-bit maximum. With offset 100, a
  // length of 2^64-101 counts as to the end and is sent as 0; a length of 2^32 is sent as
  // 0xFFFFFFFF.
  bool to_end = length == ~uint64_t{0} - offset;
  w.put(offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(offset));
  w.put(to_end ? 0 : length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length));
}

// The longest netobj, for the results at their largest.
const uint8_t kLongest[MAX_NETOBJ] = {};

}  // namespace

template <bool V4>
bool decode_test(XdrReader& r, TestArgs* a) {
  return read_netobj(r, &a->cookie) && read_bool(r, &a->exclusive) && read_lock<V4>(r, &a->lock);
}
template <bool V4>
bool decode_lock(XdrReader& r, LockArgs* a) {
  return read_netobj(r, &a->cookie) && read_bool(r, &a->block) && read_bool(r, &a->exclusive) &&
         read_lock<V4>(r, &a->lock) && read_bool(r, &a->reclaim) && r.get(&a->state);
}
template <bool V4>
bool decode_cancel(XdrReader& r, CancelArgs* a) {
  return read_netobj(r, &a->cookie) && read_bool(r, &a->block) && read_bool(r, &a->exclusive) &&
         read_lock<V4>(r, &a->lock);
}
template <bool V4>
bool decode_unlock(XdrReader& r, UnlockArgs* a) {
  return read_netobj(r, &a->cookie) && read_lock<V4>(r, &a->lock);
}
// The template bodies are visible only in this source file, so both forms are instantiated here
// for the procedure tables in nlm.cpp to link against.
template bool decode_test<false>(XdrReader&, TestArgs*);
template bool decode_test<true>(XdrReader&, TestArgs*);
template bool decode_lock<false>(XdrReader&, LockArgs*);
template bool decode_lock<true>(XdrReader&, LockArgs*);
template bool decode_cancel<false>(XdrReader&, CancelArgs*);
template bool decode_cancel<true>(XdrReader&, CancelArgs*);
template bool decode_unlock<false>(XdrReader&, UnlockArgs*);
template bool decode_unlock<true>(XdrReader&, UnlockArgs*);

bool decode_cookie(XdrReader& r, CookieArgs* a) { return read_netobj(r, &a->cookie); }
// Succeeds even without a readable cookie, so that granted_res still runs and releases the cache
// slot; `have` tells it whether there is a callback to drop.
bool decode_maybe_cookie(XdrReader& r, MaybeCookieArgs* a) {
  a->have = read_netobj(r, &a->cookie);
  return true;
}

bool decode_unshare(XdrReader& r, ShareArgs* a) {
  return read_netobj(r, &a->cookie) && r.skip_opaque(MAX_NETOBJ) && read_handle(r, &a->fh) &&
         read_netobj(r, &a->owner) && r.get(&a->mode) && r.get(&a->access);
}
// SHARE has the same leading fields as decode_unshare reads, followed by the reclaim flag.
bool decode_share(XdrReader& r, ShareArgs* a) { return decode_unshare(r, a) && read_bool(r, &a->reclaim); }

// The cookie points at static storage, so it stays valid after this returns.
void NlmRes::largest(NlmRes& r) { r.cookie = {kLongest, MAX_NETOBJ}; }
void encode_res(XdrWriter& w, const NlmRes& r) {
  w.put_opaque(r.cookie.data, r.cookie.length);
  w.put(r.status);
}

void TestRes::largest(TestRes& r) {
  r.cookie = {kLongest, MAX_NETOBJ};
  // Only a denied result carries the holder, so any other status would give a shorter encoding.
  r.status = NLM_DENIED;
  r.owner.assign(MAX_NETOBJ, 0);
}
template <bool V4>
void encode_test_res(XdrWriter& w, const TestRes& r) {
  w.put_opaque(r.cookie.data, r.cookie.length);
  w.put(r.status);
  if (r.status != NLM_DENIED) return;
  w.put(r.exclusive ? 1 : 0);
  w.put(r.svid);
  w.put_opaque(r.owner.data(), static_cast<uint32_t>(r.owner.size()));
  put_range(w, V4, r.offset, r.length);
}
template void encode_test_res<false>(XdrWriter&, const TestRes&);
template void encode_test_res<true>(XdrWriter&, const TestRes&);

void ShareRes::largest(ShareRes& r) { r.cookie = {kLongest, MAX_NETOBJ}; }
void encode_share_res(XdrWriter& w, const ShareRes& r) {
  w.put_opaque(r.cookie.data, r.cookie.length);
  w.put(r.status);
  w.put(r.sequence);
}

void encode_granted_call(XdrWriter& w, bool v4, const GrantedCall& g) {
  uint8_t cookie[4];
  rpc::xdr_put_long(cookie, g.cookie);
  // The counter value travels as a four-byte opaque; GRANTED_RES brings a cookie back, by which
  // the queued callback is dropped.
  w.put_opaque(cookie, 4);
  w.put(g.exclusive);
  w.put_opaque(g.caller_name->data(), static_cast<uint32_t>(g.caller_name->size()));
  w.put_opaque(g.fh, FH_USED);
  w.put_opaque(g.owner->data(), static_cast<uint32_t>(g.owner->size()));
  w.put(g.svid);
  if (v4) {
    w.put_hyper(g.offset);
    w.put_hyper(g.length);
  } else {
    // The casts lose nothing for a queued request of version 1 or 3, whose range was decoded from
    // 32-bit words.
    w.put(static_cast<uint32_t>(g.offset));
    w.put(static_cast<uint32_t>(g.length));
  }
}

}  // namespace export_lock::nlm
