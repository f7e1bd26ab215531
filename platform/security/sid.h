// Security identifiers (SIDs) in their binary NT form, and the SIDs this
// server knows by heart.
//
// Binary form: revision (1 byte, always 1), sub-authority count (1 byte, at
// most 15), identifier authority (6 bytes, big-endian), then each
// sub-authority as 4 bytes little-endian. Sid keeps exactly those bytes in a
// fixed array, so copying and comparing never allocate.
//
// Linux accounts have SIDs of their own: user uid is S-1-22-1-uid, group
// gid is S-1-22-2-gid.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

class Sid {
 public:
  static constexpr uint8_t kRevision = 1;
  static constexpr size_t kMaxSubAuthorities = 15;
  static constexpr size_t kHeaderLength = 8;
  static constexpr size_t kMaxLength = kHeaderLength + 4 * kMaxSubAuthorities;

  // The empty SID (length 0, valid() false): stands for "no SID", as a null
  // PSID does on NT.
  Sid() = default;

  // InitializeSid and GetSidSubAuthority in one: the SID with identifier
  // authority `authority` (48 bits; higher bits are dropped) and the given
  // sub-authorities. More than 15 sub-authorities give the empty SID.
  static Sid make(uint64_t authority, std::initializer_list<uint32_t> subs);
  static Sid make(uint64_t authority, const uint32_t* subs, size_t count);

  // IsValidSid over untrusted bytes: reads the SID at the start of
  // data[0..size). True when the revision is 1, the count is at most 15 and
  // every byte of the SID lies inside `size`; bytes after the SID are not
  // looked at (out->length() says where it ends). False leaves *out empty.
  static bool parse(const uint8_t* data, size_t size, Sid* out);

  // ConvertStringSidToSid for the "S-1-<authority>-<sub>-..." form: the
  // authority in decimal or as 0x and 12 hex digits, each sub-authority a
  // decimal 32-bit number, at most 15 of them, "s" accepted for "S". False
  // (out empty) for anything else.
  static bool from_string(std::string_view text, Sid* out);

  // ConvertSidToStringSid: "S-1-5-32-544"; an authority of 2^32 or more is
  // written as 0x and 12 hex digits, as NT does. The empty SID gives "".
  std::string to_string() const;

  bool valid() const { return length_ != 0; }
  // GetLengthSid: 8 + 4 * count bytes; 0 for the empty SID.
  size_t length() const { return length_; }
  const uint8_t* data() const { return bytes_; }

  // GetSidSubAuthorityCount, GetSidIdentifierAuthority, GetSidSubAuthority.
  uint8_t sub_authority_count() const { return length_ ? bytes_[1] : 0; }
  uint64_t identifier_authority() const;
  // Sub-authority i; 0 when i is out of range.
  uint32_t sub_authority(size_t i) const;
  // The relative id: the last sub-authority (0 when there is none).
  uint32_t rid() const;

  // EqualSid: the same length and the same bytes.
  friend bool operator==(const Sid& a, const Sid& b);

  // EqualPrefixSid: both valid, with the same revision, authority and count,
  // and equal in every sub-authority but the last.
  bool equal_prefix(const Sid& other) const;

  // True when this SID is `domain` followed by exactly one more
  // sub-authority (the account's relative id).
  bool is_in_domain(const Sid& domain) const;

  // The SID `domain` followed by `rid`; the empty SID when `domain` is empty
  // or already has 15 sub-authorities.
  Sid with_rid(uint32_t rid) const;

 private:
  uint8_t bytes_[kMaxLength] = {};
  uint8_t length_ = 0;
};

// Well-known SIDs.
Sid world_sid();           // S-1-1-0, Everyone
Sid creator_owner_sid();   // S-1-3-0, CREATOR OWNER (stands for the owner in inheritable ACEs)
Sid creator_group_sid();   // S-1-3-1, CREATOR GROUP
Sid local_system_sid();    // S-1-5-18, NT AUTHORITY\SYSTEM
Sid builtin_domain_sid();  // S-1-5-32, the BUILTIN domain
Sid administrators_sid();  // S-1-5-32-544, BUILTIN\Administrators

// The two domains of Linux accounts and their members.
Sid linux_users_domain_sid();       // S-1-22-1
Sid linux_groups_domain_sid();      // S-1-22-2
Sid linux_user_sid(uint32_t uid);   // S-1-22-1-uid
Sid linux_group_sid(uint32_t gid);  // S-1-22-2-gid
// The uid of an S-1-22-1-uid SID (false for any other SID).
bool linux_uid_of(const Sid& sid, uint32_t* uid);
// The gid of an S-1-22-2-gid SID (false for any other SID).
bool linux_gid_of(const Sid& sid, uint32_t* gid);

}  // namespace platform
