// What the version 2 and version 3 procedures share: the call being
// served, the choice of its file handle, the root mapping and the per-call
// export check.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "export_lock/exports.h"
#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"
#include "fs/nfs_status.h"
#include "fs/request_work.h"
#include "identity/access_policy.h"
#include "identity/call_record.h"
#include "nfs/nfs_env.h"
#include "nfs/wire_handle.h"
#include "rpc/program.h"
#include "rpc/request.h"

namespace fs {
struct ObjectAttributes;
}

namespace nfs {

constexpr uint32_t NFS_MAXNAMLEN = 255;
// The longest path of version 2 (its link texts).
constexpr uint32_t NFS_MAXPATHLEN = 1024;

struct NfsHandleColumns;
using identity::HandleUse;
constexpr size_t MAX_CALL_HANDLES = 2;

// A call being served: what every procedure body is handed (the rpc part
// carries the record, the client and the call header).
struct NfsCall : rpc::ProcedureCall {
  NfsEnv& ctx;
  // The caller: the record's credential as sent, then as the access
  // policy made it (root squashed where an export does not keep it, an
  // unmapped uid admitted as the default user).
  rpc::Credential cred;
  // The call's handles after the public-handle rule, as the policy passed
  // them: the first, and RENAME's and LINK's target directory.
  fs::NfsFileHandle fh;
  fs::NfsFileHandle second;
  bool squashed_root = false;
  uint8_t* res;  // result word 0 (reply offset 24)

  NfsCall(NfsEnv& c, rpc::RpcRequest* r, const platform::IpAddress* cl, const rpc::CallHeader& hd);

  // Takes every handle the procedure's arguments name: applies the
  // public-handle rule, maps root (kept only where every handle's export
  // keeps it) and sets the squashed-root mark, and asks the access policy
  // about each for what the procedure does with it. NFS_OK, or the status
  // that refuses the call.
  uint32_t take_handles(const NfsHandleColumns& p, const void* args);
  // The core's work for this call: its caller as the policy made it so far.
  fs::FsCall core() { return fs::FsCall(ctx.fs, cred, identity::record_work(req), req->transfer_size); }
  // The caller as the policy sees it.
  identity::Caller caller() const { return identity::Caller{client, cred.machine()}; }

  // Room for results of `bytes` (a READ's data, a directory's entries with
  // the words around them): the reply area grows for a call whose transfer
  // size allows more than it holds; res follows it. What the results can
  // take, at least what the record's own area holds.
  size_t results_room(size_t bytes);

  void reply(size_t result_length);
  // The call goes unanswered: the client sends it again.
  void drop() { rpc::release_cache_slot(req); }
  void garbage() { rpc::send_garbage_args(client, req); }
};

// The NFS columns of a procedure: the handles its decoded arguments name,
// in order (how many), what the call does with each, and the results of a
// refused call (`status` alone). The dispatch asks the access policy about
// every handle before the body runs; a refused call is answered with its
// results holding the refusal's status alone.
struct NfsHandleColumns {
  size_t (*handles)(const void* args, HandleArg* out);
  HandleUse uses[MAX_CALL_HANDLES];
  void (*refuse)(void* res, uint32_t status);
};

template <class A, class R, HandleUse... Uses>
struct HandleColumnsOf {
  static_assert(sizeof...(Uses) == A::HANDLES, "every handle of the arguments needs its use");
  static_assert(A::HANDLES <= MAX_CALL_HANDLES);
  static constexpr NfsHandleColumns value{[](const void* a, HandleArg* out) {
                                            auto list = static_cast<const A*>(a)->handles();
                                            for (size_t i = 0; i < list.size(); ++i) out[i] = list[i];
                                            return list.size();
                                          },
                                          {Uses...},
                                          [](void* r, uint32_t status) { (new (r) R())->status = status; }};
};

template <class A, class R, bool (*Run)(NfsCall&, const A&, R&)>
bool run_nfs(rpc::ProcedureCall& c, const A& a, R& r) {
  return Run(static_cast<NfsCall&>(c), a, r);
}

// The table entry of a procedure (counter NO_STAT: not counted); `Uses`
// says, for each handle its arguments name (A::handles()), what the call
// does with it. The body fills the results and returns true for them to be
// sent, or false when it answered (or dropped) the call itself.
template <class A, class R, bool (*Decode)(rpc::XdrReader&, A*), bool (*Run)(NfsCall&, const A&, R&),
          void (*Encode)(rpc::XdrWriter&, const R&), HandleUse... Uses>
constexpr rpc::Procedure procedure(int stat, size_t max_result) {
  return rpc::procedure<A, R, Decode, run_nfs<A, R, Run>, Encode>(stat, max_result,
                                                                  &HandleColumnsOf<A, R, Uses...>::value);
}
constexpr int NO_STAT = rpc::NO_STAT;
constexpr HandleUse READS = HandleUse::read;
constexpr HandleUse WRITES_DIR = HandleUse::write_dir;
constexpr HandleUse WRITES_FILE = HandleUse::write_file;

// Serves a call of one version from its procedure table (the
// registration's; NULL is entry 0): counts the call, decodes it, asks the
// policy about its handles, runs it and sends its results.
void nfs_serve(const rpc::ProgramVersions& v, const rpc::CallHeader& h, const platform::IpAddress* client,
               rpc::RpcRequest* req);

// Whether h names nothing now (its file is gone and the alias ring did not
// know where): the call is answered STALE, so that the client looks the
// name up again, before any check that would refuse it otherwise.
bool names_nothing(NfsCall& c, const fs::NfsFileHandle& h);
// The attributes of the object `h` names, without touching `h`: false when
// it names nothing.
bool attributes_of(NfsCall& c, const fs::NfsFileHandle& h, fs::ObjectAttributes* out);

// The invalid handle the public-handle rule gives when no export is public.
fs::NfsFileHandle invalid_handle();
// The name LOOKUP hands nfs_lookup, in place in `name` (256 bytes): on the
// public root the WebNFS path as sent; elsewhere the NT name the name map
// gives for the client's name (a name with path syntax reaches the disk only
// as its generated name). False: NFSERR_NOENT (an empty name, or one the
// directory does not hold).
bool map_lookup_name(NfsCall& c, char* name);

}  // namespace nfs
