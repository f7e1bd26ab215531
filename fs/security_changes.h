// What the file system core asks of the security code when SETATTR
// changes an object's owner, group or mode bits: the identity subsystem
// implements it (it holds the uid and gid maps); start-up hands it to the
// core in its environment.
//
// Removals, directory creation, renames and links need no temporary access
// for the server here: the platform never refuses the server's own changes
// by a security descriptor (as the server holds backup and restore rights
// on NT), so they run without a grant and without holding the security gate.
#pragma once
#include <cstdint>

#include "platform/files/file_types.h"

namespace fs {

struct SecurityMode;  // fs/attributes.h

// The rights of an open through which write_security may change an object's
// security: ACCESS_SYSTEM_SECURITY, WRITE_OWNER, WRITE_DAC and READ_CONTROL.
constexpr uint32_t SECURITY_CHANGE_ACCESS = 0x010E0000;

class SecurityChanges {
 public:
  virtual ~SecurityChanges() = default;
  // Owner, group and mode bits into the object's descriptor; 0xFFFFFFFF
  // leaves an item as it is. caller_uid: the caller after admission.
  // `opened`, when given, is the caller's open of that object with
  // SECURITY_CHANGE_ACCESS, used (and left open) instead of a new open.
  // True when the descriptor could be read and what changed stored; then
  // *written (when given) is what the descriptor says now, as
  // read_security_mode_of reports it.
  virtual bool write_security(const char* nt_path, uint32_t uid, uint32_t gid, uint32_t mode, uint32_t caller_uid,
                              platform::NtHandle opened = platform::INVALID_HANDLE_VALUE,
                              SecurityMode* written = nullptr) = 0;
};

}  // namespace fs
