/*
 * Turns the export rules and an object's security into NFS statuses. check_handles judges the
 * handles alone, while effective lowers a root credential that the exports do not vouch for. The
 * two access checks then admit a credential, overwriting it in place, and weigh it against the
 * object. Since admit lets uid 0 through unexamined, a credential has to go through effective
 * before it gets there.
 */
#include "identity/access_policy.h"

#include "fs/handles.h"
#include "fs/open_file_cache.h"
#include "identity/security_mode.h"
#include "rpc/request.h"

namespace identity {

uint32_t AccessPolicy::check_handles(const Caller& who, const HandleCheck* checks, size_t count, rpc::RpcRequest* req) {
  for (size_t i = 0; i < count; ++i) {
    const HandleCheck& c = checks[i];
    ExportGrant g = rules_.grant(*c.handle, who, req);
    if (g == ExportGrant::denied) return POLICY_STALE;
    bool w = writes(c.use);
    // The handle's read-only byte is the client's to keep: it may narrow
    // what the export allows, never widen it.
    if (w && (g == ExportGrant::read_only || c.handle->read_only)) return POLICY_ROFS;
    // This test does not depend on w: the server's own files are closed to reads as well, whereas
    // the named entry below matters only for a change.
    if (rules_.server_owns(*c.handle, nullptr, req)) return POLICY_ACCES;
    // The entry a change names: no call renames, removes or replaces the
    // server's own files or its installation directory.
    if (c.name && w && rules_.server_owns(*c.handle, c.name, req)) return POLICY_ACCES;
  }
  return POLICY_OK;
}

rpc::Credential AccessPolicy::effective(const rpc::Credential& sent, const Caller& who, const HandleCheck* checks,
                                        size_t count, rpc::RpcRequest* req) {
  rpc::Credential out = sent;
  if (sent.uid != 0) return out;
  // A call without handles has no export to vouch for root, so uid 0 becomes 65534 there as well.
  bool kept = count > 0;
  for (size_t i = 0; i < count && kept; ++i) kept = rules_.keeps_root(*checks[i].handle, who, req);
  if (!kept) out.uid = rpc::NOBODY_ID;
  return out;
}

bool AccessPolicy::admit(const rpc::Credential& caller, rpc::Credential* admitted) {
  if (caller.uid == 0) {
    *admitted = caller;
    return true;
  }
  return admit_caller(security_, caller, admitted) != 0;
}

uint32_t AccessPolicy::access_status(rpc::Credential* cred, const fs::NfsFileHandle& h, uint32_t wanted,
                                     const fs::FsCall& call) {
  if (!admit(*cred, cred)) return POLICY_ACCES;
  switch (object_access(security_, h.drive, fs::handle_path(h, call), *cred, wanted)) {
    case AccessAnswer::allowed: return POLICY_OK;
    case AccessAnswer::refused: return POLICY_ACCES;
    case AccessAnswer::gone: break;
  }
  return POLICY_STALE;
}

uint32_t AccessPolicy::file_access_status(rpc::Credential* cred, const fs::NfsFileHandle& h, uint32_t wanted,
                                          const fs::FsCall& call) {
  if (!admit(*cred, cred)) return POLICY_ACCES;
  if (cred->uid == 0) return POLICY_OK;
  fs::SecurityMode known;
  if (!fs::open_file_security(h, call, &known)) return access_status(cred, h, wanted, call);
  // The owner passes before wanted is looked at: even with bits of 0, a file's owner gets
  // POLICY_OK here.
  if (known.uid == cred->uid) return POLICY_OK;
  return check_access_mode(known.bits, known.uid, known.gid, *cred, wanted) ? POLICY_OK : POLICY_ACCES;
}

}  // namespace identity
