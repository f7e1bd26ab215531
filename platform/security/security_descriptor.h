// Security descriptors, ACLs and ACEs: a working form that code can walk and
// change, and the NT self-relative binary form that is stored with files.
//
// Self-relative layout (all numbers little-endian):
//   descriptor: revision 1 (1 byte), resource manager control (1 byte),
//     control word (2), then the offsets (4 bytes each, from the start of
//     the descriptor, 0 for none) of owner SID, group SID, SACL, DACL;
//   ACL: revision (1), 0 (1), AclSize (2: the whole ACL with its ACEs and
//     any free room), AceCount (2), 0 (2), then the ACEs;
//   ACE: type (1), flags (1), AceSize (2), and for the allowed, denied,
//     audit and alarm types the access mask (4) and the trustee SID.
// ACE types with another body (object ACEs, callback ACEs, ...) are kept as
// opaque bytes so that rewriting a descriptor never loses them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/security/access_rights.h"
#include "platform/security/sid.h"

namespace platform {

// SECURITY_INFORMATION: which parts NtQuerySecurityObject and
// NtSetSecurityObject read or write.
constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
constexpr uint32_t SACL_SECURITY_INFORMATION = 0x8;
constexpr uint32_t ALL_SECURITY_INFORMATION = 0xF;

// Control word.
constexpr uint16_t SE_OWNER_DEFAULTED = 0x0001;
constexpr uint16_t SE_GROUP_DEFAULTED = 0x0002;
constexpr uint16_t SE_DACL_PRESENT = 0x0004;
constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
constexpr uint16_t SE_SACL_PRESENT = 0x0010;
constexpr uint16_t SE_SACL_DEFAULTED = 0x0020;
constexpr uint16_t SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr uint16_t SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
constexpr uint16_t SE_SACL_AUTO_INHERITED = 0x0800;
constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
constexpr uint16_t SE_SACL_PROTECTED = 0x2000;
constexpr uint16_t SE_RM_CONTROL_VALID = 0x4000;
constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

// The control bits that belong to the DACL and to the SACL.
constexpr uint16_t kDaclControlBits =
    SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;
constexpr uint16_t kSaclControlBits =
    SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERITED | SE_SACL_PROTECTED;

constexpr uint8_t SECURITY_DESCRIPTOR_REVISION = 1;
constexpr uint8_t ACL_REVISION = 2;
constexpr uint8_t ACL_REVISION_DS = 4;

// ACE types whose body is an access mask and a SID.
constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;
constexpr uint8_t SYSTEM_AUDIT_ACE_TYPE = 2;
constexpr uint8_t SYSTEM_ALARM_ACE_TYPE = 3;

// ACE flags.
constexpr uint8_t OBJECT_INHERIT_ACE = 0x01;
constexpr uint8_t CONTAINER_INHERIT_ACE = 0x02;
constexpr uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr uint8_t INHERIT_ONLY_ACE = 0x08;
constexpr uint8_t INHERITED_ACE = 0x10;
constexpr uint8_t SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
constexpr uint8_t FAILED_ACCESS_ACE_FLAG = 0x80;
constexpr uint8_t kInheritanceFlags =
    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE;

constexpr size_t kSecurityDescriptorHeaderLength = 20;
constexpr size_t kAclHeaderLength = 8;
constexpr size_t kAceHeaderLength = 4;
// AclSize is a 16-bit field and ACLs keep 4-byte alignment.
constexpr size_t kMaxAclSize = 0xFFFC;

struct Ace {
  uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;
  uint32_t mask = 0;  // types with a mask and SID only
  Sid sid;            // types with a mask and SID only
  // Other types: the bytes after the 4-byte header, verbatim.
  std::vector<uint8_t> opaque;

  // Whether `type` has the mask-and-SID body (allowed, denied, audit, alarm).
  static bool has_mask_and_sid(uint8_t type) { return type <= SYSTEM_ALARM_ACE_TYPE; }
  // AceSize: 4 + 4 + SID length, or 4 + opaque bytes.
  size_t size() const;
};

// InitializeAcl + AddAccessAllowedAceEx / AddAccessDeniedAceEx in one: an
// ACE of `type` for `sid`.
Ace make_ace(uint8_t type, uint8_t flags, uint32_t mask, const Sid& sid);

struct Acl {
  uint8_t revision = ACL_REVISION;
  // The AclSize field, that is the room the ACL may fill: ACEs can be added
  // while the bytes in use stay within it (AddAce fails beyond, as it does in
  // an ACL buffer of that size). 0 means no room beyond the format's limit
  // (64 KB), and encoding then writes exactly the bytes in use. Parsing keeps
  // a stored AclSize only when it is larger than the bytes in use.
  uint16_t size = 0;
  std::vector<Ace> aces;

  // GetAclInformation's AclBytesInUse: the header and every ACE.
  size_t bytes_in_use() const;
  // The room: `size`, or the format's limit when it is 0.
  size_t capacity() const { return size ? size : kMaxAclSize; }

  // AddAce: inserts `ace` before position `index` (index at or past the end
  // appends). False with ERROR_ALLOTTED_SPACE_EXCEEDED when the ACL has no
  // room for it, ERROR_INVALID_PARAMETER for an ACE without a SID.
  bool insert(size_t index, const Ace& ace);
  bool append(const Ace& ace) { return insert(aces.size(), ace); }
  // DeleteAce: false with ERROR_INVALID_PARAMETER for a bad index.
  bool erase(size_t index);
  // Rewrites the trustee of ACE `index` in place, keeping its type, flags
  // and mask; false (nothing changed) when the new SID does not fit the room
  // or the index or ACE type is wrong.
  bool set_sid(size_t index, const Sid& sid);
  // The position of the first ACE at or after `from` with this type and
  // SID, or npos.
  size_t find(uint8_t type, const Sid& sid, size_t from = 0) const;
  static constexpr size_t npos = static_cast<size_t>(-1);
};

// The working ("absolute") form of a security descriptor.
struct SecurityDescriptor {
  // The control word without SE_SELF_RELATIVE (encoding adds it). The
  // SE_DACL_PRESENT and SE_SACL_PRESENT bits decide whether the ACLs exist.
  uint16_t control = 0;
  uint8_t rm_control = 0;  // the resource manager byte, kept as it is
  Sid owner;               // empty: no owner
  Sid group;               // empty: no group
  // Used when SE_DACL_PRESENT is set; present without a value is a NULL
  // DACL (offset 0), which NT reads as access for everyone.
  std::optional<Acl> dacl;
  std::optional<Acl> sacl;

  bool owner_defaulted() const { return control & SE_OWNER_DEFAULTED; }
  bool group_defaulted() const { return control & SE_GROUP_DEFAULTED; }
  // GetSecurityDescriptorDacl: the DACL when it is present and not NULL.
  const Acl* present_dacl() const { return (control & SE_DACL_PRESENT) && dacl ? &*dacl : nullptr; }
  Acl* present_dacl() { return (control & SE_DACL_PRESENT) && dacl ? &*dacl : nullptr; }
  const Acl* present_sacl() const { return (control & SE_SACL_PRESENT) && sacl ? &*sacl : nullptr; }

  // SetSecurityDescriptorOwner / Group / Dacl / Sacl.
  void set_owner(const Sid& sid, bool defaulted);
  void set_group(const Sid& sid, bool defaulted);
  void set_dacl(const Acl& acl, bool defaulted);
  void set_sacl(const Acl& acl, bool defaulted);
};

// RtlValidRelativeSecurityDescriptor and the conversion to working form
// (MakeAbsoluteSD) over untrusted bytes. Every offset, size and count is
// checked against `size` before it is used. False with
// ERROR_INVALID_SECURITY_DESCR, and *out empty, for a damaged or truncated
// descriptor: revision not 1, SE_SELF_RELATIVE missing, an offset into the
// header, an owner, group, ACL or ACE reaching past the buffer or its ACL, a
// SID of another revision or with more than 15 sub-authorities, an ACL
// revision other than 2 to 4, an AceSize below its body or not a multiple
// of 4. The offset of an ACL whose PRESENT bit is clear is not looked at.
bool parse_self_relative(const uint8_t* data, size_t size, SecurityDescriptor* out);

// MakeSelfRelativeSD: the descriptor in self-relative form (header, owner,
// group, SACL, DACL in that order). False with ERROR_INVALID_ACL when an ACL
// does not fit its AclSize or 64 KB or holds an ACE without a SID.
bool to_self_relative(const SecurityDescriptor& sd, std::vector<uint8_t>* out);

// What NtQuerySecurityObject returns for `info`: the requested parts with
// their control bits; the others absent.
SecurityDescriptor select_security_parts(const SecurityDescriptor& sd, uint32_t info);

// What NtSetSecurityObject makes of a stored descriptor: the parts named by
// `info` come from `update` (with their defaulted and DACL/SACL control
// bits), the others stay. False with ERROR_INVALID_OWNER or
// ERROR_INVALID_PRIMARY_GROUP (and *stored unchanged) when `info` names an
// owner or group that `update` does not have.
bool merge_security_parts(SecurityDescriptor* stored, const SecurityDescriptor& update, uint32_t info);

}  // namespace platform
