// The caller of a call as its credential names it: decoded once, where the
// call arrives, into a value that the layers above read and derive their
// own from (the access policy's squashed or mapped caller is a new value,
// the one sent stays as it was).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/system/ip_address.h"

namespace rpc {

struct CallHeader;
struct RpcRequest;

constexpr uint32_t NOBODY_ID = 65534;
// AUTH_UNIX carries at most 16 auxiliary gids; a credential with more is
// no AUTH_UNIX credential (the caller is nobody).
constexpr size_t MAX_AUX_GIDS = 16;

struct Credential {
  uint32_t uid = NOBODY_ID;
  uint32_t gid = NOBODY_ID;
  // The auxiliary gids, host order.
  uint32_t gid_count = 0;
  uint32_t gids[MAX_AUX_GIDS] = {};
  // The AUTH_UNIX machine name, when the credential carries one that is
  // text (no NUL inside it).
  bool has_machine_name = false;
  char machine_name[256] = {};
  // The caller's address (empty: not known).
  platform::IpAddress address;

  const char* machine() const { return has_machine_name ? machine_name : nullptr; }
  // g is the primary gid or one of the auxiliary gids.
  bool in_group(uint32_t g) const {
    if (g == gid) return true;
    for (uint32_t i = 0; i < gid_count; ++i)
      if (gids[i] == g) return true;
    return false;
  }
};

// The credential of the call `req` holds, from `client`. AUTH_UNIX: uid,
// gid, auxiliary gids and machine name from the credential's own body. Any
// other flavour, or an AUTH_UNIX body too short for its fields or with more
// than MAX_AUX_GIDS gids: nobody (65534/65534), no gids, no machine name.
Credential decode_credential(const CallHeader& h, const RpcRequest* req, const platform::IpAddress* client);

}  // namespace rpc
