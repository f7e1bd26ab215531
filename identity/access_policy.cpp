#include "identity/access_policy.h"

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
    if (rules_.server_owns(*c.handle, nullptr, req)) return POLICY_ACCES;
    // The entry a change names: no call renames, removes or replaces the
    // server's own files or its installation directory.
    if (c.name && w && rules_.server_owns(*c.handle, c.name, req)) return POLICY_ACCES;
  }
  return POLICY_OK;
}

uint32_t AccessPolicy::effective_uid(uint32_t uid, const Caller& who, const HandleCheck* checks, size_t count,
                                     rpc::RpcRequest* req) {
  if (uid != 0) return uid;
  if (count == 0) return rpc::NOBODY_ID;
  for (size_t i = 0; i < count; ++i)
    if (!rules_.keeps_root(*checks[i].handle, who, req)) return rpc::NOBODY_ID;
  return 0;
}

bool AccessPolicy::admit(rpc::RpcRequest* req) { return req->uid == 0 || admit_caller(security_, req); }

}  // namespace identity
