/*
 * Takes one decoded call header through to its reply: find the procedure, decode its arguments,
 * resolve and check its handles, run it, send the results. NfsCall holds the state the steps
 * share, above all the handles and the credential, which take_handles must settle before a
 * procedure runs. The helpers for names and attributes work on that same state.
 */
#include "nfs/nfs_call.h"

#include <algorithm>
#include <cstring>

#include "fs/attributes.h"
#include "fs/name_map.h"
#include "fs/open_file_cache.h"
#include "fs/request_work.h"
#include "identity/call_record.h"
#include "rpc/rpc_server.h"

namespace nfs {

NfsCall::NfsCall(NfsEnv& c, rpc::RpcRequest* r, const platform::IpAddress* cl, const rpc::CallHeader& hd)
    : rpc::ProcedureCall{&c, hd, cl, r},
      ctx(c),
      cred(r->credential),
      fh{},
      second{},
      res(r->reply_area + rpc::REPLY_HEADER_SIZE) {}

namespace {

// The core works for the call's caller while the call is served.
class CallerOfTheCore {
 public:
  CallerOfTheCore(rpc::RpcRequest* req, const rpc::Credential* caller) : work_(identity::record_work(req)) {
    // Keeps a pointer, not a copy, so a credential that take_handles replaces later is what the
    // core sees.
    work_.caller = caller;
  }
  // The work record is reached through the request, while the credential belongs to a local of
  // nfs_serve; clearing the pointer keeps it from dangling.
  ~CallerOfTheCore() { work_.caller = nullptr; }
  CallerOfTheCore(const CallerOfTheCore&) = delete;
  CallerOfTheCore& operator=(const CallerOfTheCore&) = delete;

 private:
  fs::RequestWork& work_;
};

}  // namespace

fs::NfsFileHandle invalid_handle() {
  fs::NfsFileHandle h{};
  h.drive = 255;
  // Nine characters without a terminator; the zeroed handle supplies the bytes after them.
  memcpy(h.name, "$INVALID$", 9);
  return h;
}

bool map_lookup_name(NfsCall& c, char* name) {
  if (!name[0]) return false;
  if (c.fh.is_public) return true;
  const char* nt = fs::map_name(c.fh, name, false, c.core());
  if (!nt) return false;
  // The mapped name may overlap name, hence memmove; the extra byte carries the terminator. The
  // caller's buffer must have room for the mapped name.
  if (nt != name) memmove(name, nt, strlen(nt) + 1);
  return true;
}

namespace {

// The handle a call means by `w`: the public export's root for the public
// handle, the invalid handle for one that is no handle of ours.
fs::NfsFileHandle resolve_handle(NfsEnv& ctx, const WireHandle& w) {
  fs::NfsFileHandle out = w.fh;
  // A bad handle is not refused here but replaced, so it still passes through the policy check
  // like the others.
  if (w.foreign || (w.public_form && !export_lock::public_root_handle(ctx.exports, &out))) out = invalid_handle();
  return out;
}

}  // namespace

uint32_t NfsCall::take_handles(const NfsHandleColumns& p, const void* a) {
  HandleArg list[MAX_CALL_HANDLES];
  const size_t n = std::min(p.handles(a, list), MAX_CALL_HANDLES);  // no table lists more
  fs::NfsFileHandle* slots[MAX_CALL_HANDLES] = {&fh, &second};
  identity::HandleCheck checks[MAX_CALL_HANDLES];
  // Slots follow the order of the arguments' handles(): for LINK the file goes to fh and the
  // directory to second. Renames are followed before the check is built, so the policy judges the
  // current place.
  for (size_t i = 0; i < n; ++i) {
    *slots[i] = resolve_handle(ctx, *list[i].handle);
    // An old handle of a renamed file names it where it went.
    fs::follow_rename(slots[i], core());
    const char* name = list[i].name && list[i].name[0] ? list[i].name : nullptr;
    checks[i] = identity::HandleCheck{slots[i], p.uses[i], name};
  }
  identity::Caller who = caller();
  // Only a uid of 0 is put to the policy for replacement, and only once the checks are filled,
  // since the answer depends on them.
  if (cred.uid == 0) {
    cred = ctx.policy.effective(cred, who, checks, n, req);
    if (cred.uid == rpc::NOBODY_ID && ctx.volume_flags.kind(fh.drive).security_descriptors()) squashed_root = true;
  }
  return ctx.policy.check_handles(who, checks, n, req);
}

size_t NfsCall::results_room(size_t bytes) {
  if (bytes > rpc::result_room(req)) rpc::grow_reply_area(req, rpc::REPLY_HEADER_SIZE + bytes);
  // Growing can replace the reply area, so res is taken anew; pointers derived from the old res
  // must not be used afterwards.
  res = req->reply_area + rpc::REPLY_HEADER_SIZE;
  return rpc::result_room(req);
}

bool attributes_of(NfsCall& c, const fs::NfsFileHandle& h, fs::ObjectAttributes* out) {
  // nfs_getattr takes a handle it may write to; the copy keeps the caller's unchanged.
  fs::NfsFileHandle copy = h;
  return fs::nfs_getattr(&copy, out, c.core()) == NFS_OK;
}

bool names_nothing(NfsCall& c, const fs::NfsFileHandle& h) {
  fs::ObjectAttributes a;
  return !attributes_of(c, h, &a);
}

void NfsCall::reply(size_t result_length) { rpc::send_reply(req->socket, client, result_length, req); }

void nfs_serve(const rpc::ProgramVersions& v, const rpc::CallHeader& h, const platform::IpAddress* client,
               rpc::RpcRequest* req) {
  const rpc::Procedure* p = rpc::find_procedure(v, h.procedure);
  if (!p) return rpc::send_proc_unavail(client, req);
  if (p->stat != NO_STAT) req->rpc->stats.count(static_cast<rpc::StatIndex>(p->stat));
  if (!p->columns) return rpc::send_reply(req->socket, client, 0, req);  // NULL
  NfsCall c(*static_cast<NfsEnv*>(v.env), req, client, h);
  // Declared after c so that it is destroyed first, while the credential still exists.
  CallerOfTheCore caller(req, &c.cred);
  alignas(8) uint8_t args[rpc::PROCEDURE_ARGS_SPACE];
  alignas(8) uint8_t res[rpc::PROCEDURE_RES_SPACE];
  rpc::XdrReader r = rpc::args_reader(req, h);
  if (!p->decode(r, args)) return c.garbage();
  const auto& columns = *static_cast<const NfsHandleColumns*>(p->columns);
  // A refusal is encoded as this procedure's own results and sent below; a run that returns false
  // gets no reply from here.
  if (uint32_t refused = c.take_handles(columns, args))
    columns.refuse(res, refused);
  else if (!p->run(c, args, res))
    return;
  rpc::send_results(*p, res, client, req);
}

}  // namespace nfs
