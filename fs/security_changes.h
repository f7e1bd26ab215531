// What the file system core asks of the security code when it changes the
// tree: the temporary Administrators grants around deletions, directory
// creation, renames and links (so that they succeed where the server's own
// access would be refused), the gate that keeps descriptors from being
// rewritten while such a grant is in place, and the owner, group and mode
// written by SETATTR. The identity subsystem implements it; start-up hands
// it to the core in its environment.
#pragma once
#include <cstdint>

#include "platform/system/sync.h"

namespace fs {

class SecurityChanges {
 public:
  virtual ~SecurityChanges() = default;
  // The security gate: grant, change and revoke run inside it as its
  // writer; write_security enters it as a reader.
  virtual platform::Gate& security_gate() = 0;
  // Appends (grant) or removes (revoke) an ACCESS_ALLOWED entry of the
  // Administrators group with exactly `mask` on the object at nt_path.
  virtual void grant_admin_access(const char* nt_path, uint32_t mask) = 0;
  virtual void revoke_admin_access(const char* nt_path, uint32_t mask) = 0;
  // Owner, group and mode bits into the object's descriptor; 0xFFFFFFFF
  // leaves an item as it is. caller_uid: the caller after admission.
  virtual void write_security(const char* nt_path, uint32_t uid, uint32_t gid, uint32_t mode,
                              uint32_t caller_uid) = 0;
};

}  // namespace fs
