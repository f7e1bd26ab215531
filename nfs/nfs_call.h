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
#include "fs/nfs_file_handle.h"
#include "fs/nfs_status.h"
#include "identity/access_policy.h"
#include "nfs/nfs_env.h"
#include "nfs/wire_handle.h"
#include "rpc/request.h"

namespace fs {
struct ObjectAttributes;
}

namespace nfs {

constexpr uint32_t NFS_MAXNAMLEN = 255;
// The longest path of version 2 (its link texts).
constexpr uint32_t NFS_MAXPATHLEN = 1024;

struct NfsProcedure;
using identity::HandleUse;
constexpr size_t MAX_CALL_HANDLES = 2;

struct NfsCall {
  NfsEnv& ctx;
  rpc::RpcRequest* req;
  const sockaddr_in* client;
  const rpc::CallHeader& h;
  rpc::XdrReader args;
  const uint8_t* aux_gids;  // count word and gids, or null
  char machine_name[256];   // the AUTH_UNIX machine name, "" without one
  bool have_machine_name;
  // The call's handles after the public-handle rule, as the policy passed
  // them: the first, and RENAME's and LINK's target directory.
  fs::NfsFileHandle fh;
  fs::NfsFileHandle second;
  bool squashed_root = false;
  uint8_t* res;  // result word 0 (reply offset 24)

  NfsCall(NfsEnv& c, rpc::RpcRequest* r, const sockaddr_in* cl, const rpc::CallHeader& hd,
          const uint8_t* machine_name_ref, const uint8_t* aux);

  // Takes every handle the procedure's arguments name: applies the
  // public-handle rule, maps root (kept only where every handle's export
  // keeps it) and sets the squashed-root mark, and asks the access policy
  // about each for what the procedure does with it. NFS_OK, or the status
  // that refuses the call.
  uint32_t take_handles(const NfsProcedure& p, const void* args);
  // The caller as the policy sees it.
  identity::Caller caller() const { return identity::Caller{client, have_machine_name ? machine_name : nullptr}; }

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

// One procedure of a version's table: its counter (NO_STAT: not counted),
// the decoder of its arguments, the handles those name and what the call
// does with each, its body, the encoder of its results and the most bytes
// those results take. A procedure without a body answers PROC_UNAVAIL. The
// dispatch asks the access policy about every handle before the body runs;
// a refused call is answered with its results holding the refusal's status
// alone. The body fills the results and returns true for them to be sent,
// or false when it answered (or dropped) the call itself.
constexpr int NO_STAT = -1;
constexpr size_t NFS_ARGS_SPACE = 640;
constexpr size_t NFS_RES_SPACE = 320;
struct NfsProcedure {
  int stat;
  bool (*decode)(rpc::XdrReader& r, void* args);
  // The handles of the decoded arguments, in order; how many.
  size_t (*handles)(const void* args, HandleArg* out);
  HandleUse uses[MAX_CALL_HANDLES];
  bool (*run)(NfsCall& c, const void* args, void* res);
  // The results of a refused call: `status` alone.
  void (*refuse)(void* res, uint32_t status);
  void (*encode)(rpc::XdrWriter& w, const void* res);
  size_t max_result;
};

// The table entry of a procedure; `Uses` says, for each handle its
// arguments name (A::handles()), what the call does with it.
template <class A, class R, bool (*Decode)(rpc::XdrReader&, A*), bool (*Run)(NfsCall&, const A&, R&),
          void (*Encode)(rpc::XdrWriter&, const R&), HandleUse... Uses>
constexpr NfsProcedure procedure(int stat, size_t max_result) {
  static_assert(sizeof(A) <= NFS_ARGS_SPACE);
  static_assert(sizeof(R) <= NFS_RES_SPACE);
  static_assert(alignof(A) <= 8 && alignof(R) <= 8);
  static_assert(std::is_trivially_destructible_v<A> && std::is_trivially_destructible_v<R>);
  static_assert(sizeof...(Uses) == A::HANDLES, "every handle of the arguments needs its use");
  static_assert(A::HANDLES <= MAX_CALL_HANDLES);
  return NfsProcedure{
      stat,
      [](rpc::XdrReader& r, void* a) { return Decode(r, new (a) A()); },
      [](const void* a, HandleArg* out) {
        auto list = static_cast<const A*>(a)->handles();
        for (size_t i = 0; i < list.size(); ++i) out[i] = list[i];
        return list.size();
      },
      {Uses...},
      [](NfsCall& c, const void* a, void* r) { return Run(c, *static_cast<const A*>(a), *new (r) R()); },
      [](void* r, uint32_t status) { (new (r) R())->status = status; },
      [](rpc::XdrWriter& w, const void* r) { Encode(w, *static_cast<const R*>(r)); },
      max_result};
}
// A procedure not yet served: PROC_UNAVAIL, not counted.
constexpr NfsProcedure unavailable(int stat) {
  return NfsProcedure{stat, nullptr, nullptr, {}, nullptr, nullptr, nullptr, 0};
}
constexpr HandleUse READS = HandleUse::read;
constexpr HandleUse WRITES_DIR = HandleUse::write_dir;
constexpr HandleUse WRITES_FILE = HandleUse::write_file;

// Serves a call of one version from its procedure table (index =
// procedure number; NULL is entry 0): counts the call, then runs it.
void nfs_dispatch_table(NfsEnv& env, const NfsProcedure* table, uint32_t count, const rpc::CallHeader& h,
                        const uint8_t* machine_name, const uint8_t* aux_gids, const sockaddr_in* client,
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
