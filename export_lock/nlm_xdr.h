// The lock manager's wire forms (versions 1 and 3: 32-bit ranges; version
// 4: 64-bit): per procedure the arguments and the results, each with its
// decoder or encoder over the bounded XDR reader and writer, and the
// arguments of the GRANTED callback the server sends. The procedures
// (nlm.cpp) see only these structs; nothing here decides. Opaque items
// (cookies, owners) point into the call they were read from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "export_lock/lock_table.h"
#include "fs/nfs_file_handle.h"
#include "rpc/xdr.h"

namespace export_lock::nlm {

constexpr uint32_t NLM_GRANTED = 0;
constexpr uint32_t NLM_DENIED = 1;
constexpr uint32_t NLM_DENIED_NOLOCKS = 2;
constexpr uint32_t NLM_BLOCKED = 3;
constexpr uint32_t NLM_DENIED_GRACE_PERIOD = 4;

constexpr uint32_t MAX_NETOBJ = 1024;  // cookies, handles, owners, names
// Only the first 32 bytes of a handle are ours.
constexpr uint32_t FH_USED = sizeof(fs::NfsFileHandle);

// The pieces of the results, as their largest: a word, a netobj, a range.
constexpr size_t ST = 4;
constexpr size_t NETOBJ = 4 + MAX_NETOBJ;
constexpr size_t RANGE1 = 4 + 4;
constexpr size_t RANGE4 = 8 + 8;
// nlm_holder: exclusive, svid, owner, range.
constexpr size_t holder_size(bool v4) { return 4 + 4 + NETOBJ + (v4 ? RANGE4 : RANGE1); }
// nlm_res: cookie, status; nlm_testres: with the holder of a conflict;
// nlm_shareres: with the sequence.
constexpr size_t NLM_RES = NETOBJ + ST;
constexpr size_t test_res_size(bool v4) { return NLM_RES + holder_size(v4); }
constexpr size_t SHARE_RES = NLM_RES + 4;

struct Netobj {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// The nlm_lock (nlm4_lock) of a call: the caller name is skipped.
struct NlmLock {
  fs::NfsFileHandle fh{};
  OwnerRef owner;
  uint32_t svid = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// TEST, TEST_MSG (nlm_testargs).
struct TestArgs {
  Netobj cookie;
  bool exclusive = false;
  NlmLock lock;
};
// LOCK, LOCK_MSG, NM_LOCK (nlm_lockargs).
struct LockArgs {
  Netobj cookie;
  bool block = false, exclusive = false;
  NlmLock lock;
  bool reclaim = false;
  uint32_t state = 0;
};
// CANCEL, CANCEL_MSG (nlm_cancargs).
struct CancelArgs {
  Netobj cookie;
  bool block = false, exclusive = false;
  NlmLock lock;
};
// UNLOCK, UNLOCK_MSG (nlm_unlockargs).
struct UnlockArgs {
  Netobj cookie;
  NlmLock lock;
};
// GRANTED: only the cookie is read.
struct CookieArgs {
  Netobj cookie;
};
// GRANTED_RES: the cookie when it can be read (the call is never garbage:
// it gets no reply in any case).
struct MaybeCookieArgs {
  bool have = false;
  Netobj cookie;
};
// SHARE and UNSHARE (nlm_shareargs: the share, then reclaim for SHARE).
struct ShareArgs {
  Netobj cookie;
  fs::NfsFileHandle fh{};
  Netobj owner;
  uint32_t mode = 0, access = 0;
  bool reclaim = false;
};

template <bool V4>
bool decode_test(rpc::XdrReader& r, TestArgs* a);
template <bool V4>
bool decode_lock(rpc::XdrReader& r, LockArgs* a);
template <bool V4>
bool decode_cancel(rpc::XdrReader& r, CancelArgs* a);
template <bool V4>
bool decode_unlock(rpc::XdrReader& r, UnlockArgs* a);
bool decode_cookie(rpc::XdrReader& r, CookieArgs* a);
bool decode_maybe_cookie(rpc::XdrReader& r, MaybeCookieArgs* a);
bool decode_share(rpc::XdrReader& r, ShareArgs* a);
bool decode_unshare(rpc::XdrReader& r, ShareArgs* a);

// nlm_res: the cookie sent back and the status.
struct NlmRes {
  Netobj cookie;
  uint32_t status = NLM_GRANTED;
  static void largest(NlmRes& r);
};
void encode_res(rpc::XdrWriter& w, const NlmRes& r);

// nlm_testres: DENIED carries the holder of the conflict (an empty one
// when the file is refused to the caller).
struct TestRes {
  Netobj cookie;
  uint32_t status = NLM_GRANTED;
  uint32_t exclusive = 0, svid = 0;
  std::vector<uint8_t> owner;
  uint64_t offset = 0, length = 0;
  static void largest(TestRes& r);
};
template <bool V4>
void encode_test_res(rpc::XdrWriter& w, const TestRes& r);

// nlm_shareres.
struct ShareRes {
  Netobj cookie;
  uint32_t status = NLM_GRANTED;
  uint32_t sequence = 0;
  static void largest(ShareRes& r);
};
void encode_share_res(rpc::XdrWriter& w, const ShareRes& r);

// The arguments of the GRANTED_MSG callback of a blocked lock granted
// later (nlm_testargs, the caller name this server's).
struct GrantedCall {
  uint32_t cookie = 0;
  uint32_t exclusive = 0;
  const std::string* caller_name = nullptr;
  const fs::NfsFileHandle* fh = nullptr;
  const std::vector<uint8_t>* owner = nullptr;
  uint32_t svid = 0;
  uint64_t offset = 0, length = 0;
};
void encode_granted_call(rpc::XdrWriter& w, bool v4, const GrantedCall& g);

}  // namespace export_lock::nlm
