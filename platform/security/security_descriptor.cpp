/*
 * Converts security descriptors between the self-relative byte form and a working form, and edits
 * ACLs and descriptors in the working form. Parsing goes from the header to the SIDs and ACLs at
 * its offsets, and encoding appends the same parts and fills in the offsets as it goes. Both build
 * their result in a local object and move it to the caller only once everything has succeeded. The
 * ACL edits check the room before they change anything, so a refused edit leaves the list as it
 * was; failures set the last error.
 */
#include "platform/security/security_descriptor.h"

#include "platform/nt_errors.h"

namespace platform {

namespace {

uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to uint32_t before the shift, because shifting a promoted int by 24 could
// reach its sign bit.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
void put_le32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}
// Overwrites four bytes already in the buffer, so at + 4 must not exceed its size.
void patch_le32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = uint8_t(v >> (8 * i));
}

// Reads the ACL at data[off..size). Every length is checked before use.
bool parse_acl(const uint8_t* data, size_t size, size_t off, Acl* out) {
  // off > size is tested before size - off is computed, since the unsigned subtraction would wrap
  // to a huge value.
  if (off < kSecurityDescriptorHeaderLength || off > size || size - off < kAclHeaderLength) return false;
  const uint8_t* a = data + off;
  if (a[0] < ACL_REVISION || a[0] > ACL_REVISION_DS) return false;
  size_t acl_size = get_le16(a + 2);
  size_t count = get_le16(a + 4);
  // AclSize counts from the ACL's own header, so it is compared with what is left after off, not
  // with the whole buffer.
  if (acl_size < kAclHeaderLength || acl_size > size - off) return false;
  Acl acl;
  acl.revision = a[0];
  // The count comes from the input and may be up to 65535, so the space reserved ahead is capped
  // at 64; the vector still grows when more ACEs really follow.
  acl.aces.reserve(count < 64 ? count : 64);
  size_t pos = kAclHeaderLength;
  for (size_t i = 0; i < count; ++i) {
    // pos never passes acl_size, because each ACE is checked against the remaining bytes before
    // pos advances, so this subtraction cannot wrap. With an AclSize of 28, one ACE of 20 bytes
    // (header 4, mask 4, SID 12) fits exactly after the 8-byte ACL header.
    if (acl_size - pos < kAceHeaderLength) return false;
    const uint8_t* e = a + pos;
    size_t ace_size = get_le16(e + 2);
    if (ace_size < kAceHeaderLength || ace_size % 4 != 0 || ace_size > acl_size - pos) return false;
    Ace ace;
    ace.type = e[0];
    ace.flags = e[1];
    if (Ace::has_mask_and_sid(ace.type)) {
      if (ace_size < kAceHeaderLength + 4) return false;
      ace.mask = get_le32(e + 4);
      if (!Sid::parse(e + 8, ace_size - 8, &ace.sid)) return false;
    } else {
      ace.opaque.assign(e + kAceHeaderLength, e + ace_size);
    }
    acl.aces.push_back(std::move(ace));
    pos += ace_size;
  }
  // An AclSize of 64 with 28 bytes in use is kept as 64, so the free room survives a rewrite. An
  // AclSize of 28 with 28 in use becomes 0, which lets the ACL grow up to the format's limit.
  acl.size = acl_size > pos ? uint16_t(acl_size) : 0;
  *out = std::move(acl);
  return true;
}

bool parse_sid_at(const uint8_t* data, size_t size, size_t off, Sid* out) {
  if (off < kSecurityDescriptorHeaderLength || off >= size) return false;
  return Sid::parse(data + off, size - off, out);
}

// Appends the ACL to *out. On failure part of it may already have been appended, so the caller has
// to discard the buffer.
bool encode_acl(const Acl& acl, std::vector<uint8_t>* out) {
  size_t used = acl.bytes_in_use();
  size_t total = acl.size ? acl.size : used;
  // With a size of 28 and 48 bytes in use the ACL is refused; with size 0 the total is the 48
  // bytes, and only the limits of the 16-bit fields apply.
  if (used > total || total > 0xFFFF || acl.aces.size() > 0xFFFF) return false;
  size_t start = out->size();
  out->push_back(acl.revision);
  out->push_back(0);
  put_le16(out, uint16_t(total));
  put_le16(out, uint16_t(acl.aces.size()));
  put_le16(out, 0);
  for (const Ace& ace : acl.aces) {
    size_t ace_size = ace.size();
    // Can only fail for opaque bodies of odd length; parse_acl would reject such an ACE when
    // reading it back.
    if (ace_size % 4 != 0) return false;
    bool simple = Ace::has_mask_and_sid(ace.type);
    if (simple && !ace.sid.valid()) return false;
    out->push_back(ace.type);
    out->push_back(ace.flags);
    put_le16(out, uint16_t(ace_size));
    if (simple) {
      put_le32(out, ace.mask);
      out->insert(out->end(), ace.sid.data(), ace.sid.data() + ace.sid.length());
    } else {
      out->insert(out->end(), ace.opaque.begin(), ace.opaque.end());
    }
  }
  // The buffer already holds the descriptor header and earlier parts, so the end is counted from
  // start.
  out->resize(start + total, 0);  // free room of the ACL, zeroed
  return true;
}

}  // namespace

size_t Ace::size() const {
  return has_mask_and_sid(type) ? kAceHeaderLength + 4 + sid.length() : kAceHeaderLength + opaque.size();
}

Ace make_ace(uint8_t type, uint8_t flags, uint32_t mask, const Sid& sid) {
  Ace a;
  a.type = type;
  a.flags = flags;
  a.mask = mask;
  a.sid = sid;
  return a;
}

size_t Acl::bytes_in_use() const {
  size_t n = kAclHeaderLength;
  for (const Ace& a : aces) n += a.size();
  return n;
}

bool Acl::insert(size_t index, const Ace& ace) {
  if (Ace::has_mask_and_sid(ace.type) && !ace.sid.valid()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The byte limit depends on the ACL's own room, while 0xFFFF is the most that the 16-bit
  // AceCount can hold.
  if (bytes_in_use() + ace.size() > capacity() || aces.size() >= 0xFFFF) {
    set_last_error(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return false;
  }
  if (index > aces.size()) index = aces.size();
  aces.insert(aces.begin() + static_cast<std::ptrdiff_t>(index), ace);
  return true;
}

bool Acl::erase(size_t index) {
  if (index >= aces.size()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  aces.erase(aces.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool Acl::set_sid(size_t index, const Sid& sid) {
  if (index >= aces.size() || !Ace::has_mask_and_sid(aces[index].type) || !sid.valid()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Only the SID's length changes. With 28 bytes in use, replacing a 12-byte SID by a 16-byte one
  // gives 28 - 12 + 16 = 32, which must fit the capacity.
  size_t grown = bytes_in_use() - aces[index].sid.length() + sid.length();
  if (grown > capacity()) {
    set_last_error(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return false;
  }
  aces[index].sid = sid;
  return true;
}

size_t Acl::find(uint8_t type, const Sid& sid, size_t from) const {
  for (size_t i = from; i < aces.size(); ++i) {
    // Opaque ACEs carry no parsed SID, so a search for one of their types finds nothing.
    if (aces[i].type == type && Ace::has_mask_and_sid(type) && aces[i].sid == sid) return i;
  }
  return npos;
}

void SecurityDescriptor::set_owner(const Sid& sid, bool defaulted) {
  owner = sid;
  // The flag is cleared as well as set, so that an earlier defaulted owner does not leave its mark
  // on the new one.
  control = uint16_t(defaulted ? control | SE_OWNER_DEFAULTED : control & ~SE_OWNER_DEFAULTED);
}

void SecurityDescriptor::set_group(const Sid& sid, bool defaulted) {
  group = sid;
  control = uint16_t(defaulted ? control | SE_GROUP_DEFAULTED : control & ~SE_GROUP_DEFAULTED);
}

void SecurityDescriptor::set_dacl(const Acl& acl, bool defaulted) {
  dacl = acl;
  // Without this bit present_dacl would ignore the ACL just stored, and encoding would leave it
  // out.
  control |= SE_DACL_PRESENT;
  control = uint16_t(defaulted ? control | SE_DACL_DEFAULTED : control & ~SE_DACL_DEFAULTED);
}

void SecurityDescriptor::set_sacl(const Acl& acl, bool defaulted) {
  sacl = acl;
  control |= SE_SACL_PRESENT;
  control = uint16_t(defaulted ? control | SE_SACL_DEFAULTED : control & ~SE_SACL_DEFAULTED);
}

bool parse_self_relative(const uint8_t* data, size_t size, SecurityDescriptor* out) {
  *out = SecurityDescriptor();
  SecurityDescriptor sd;
  // The order matters: data[0] is read only after the null and length tests have passed.
  bool ok = data != nullptr && size >= kSecurityDescriptorHeaderLength && data[0] == SECURITY_DESCRIPTOR_REVISION;
  uint16_t control = ok ? get_le16(data + 2) : 0;
  ok = ok && (control & SE_SELF_RELATIVE);
  if (ok) {
    sd.rm_control = data[1];
    sd.control = uint16_t(control & ~SE_SELF_RELATIVE);
    uint32_t off_owner = get_le32(data + 4), off_group = get_le32(data + 8);
    uint32_t off_sacl = get_le32(data + 12), off_dacl = get_le32(data + 16);
    if (off_owner) ok = ok && parse_sid_at(data, size, off_owner, &sd.owner);
    if (off_group) ok = ok && parse_sid_at(data, size, off_group, &sd.group);
    // With the bit set and an offset of 0, the optional stays empty while control keeps the bit;
    // that pair is how a NULL ACL is represented.
    if ((control & SE_SACL_PRESENT) && off_sacl) {
      sd.sacl.emplace();
      ok = ok && parse_acl(data, size, off_sacl, &*sd.sacl);
    }
    if ((control & SE_DACL_PRESENT) && off_dacl) {
      sd.dacl.emplace();
      ok = ok && parse_acl(data, size, off_dacl, &*sd.dacl);
    }
  }
  if (!ok) {
    set_last_error(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  *out = std::move(sd);
  return true;
}

bool to_self_relative(const SecurityDescriptor& sd, std::vector<uint8_t>* out) {
  std::vector<uint8_t> b;
  b.reserve(256);
  b.push_back(SECURITY_DESCRIPTOR_REVISION);
  b.push_back(sd.rm_control);
  put_le16(&b, uint16_t(sd.control | SE_SELF_RELATIVE));
  // Zeroes the four offset fields, so a part that is not written below keeps offset 0, meaning
  // none.
  b.resize(kSecurityDescriptorHeaderLength, 0);
  if (sd.owner.valid()) {
    // The current size is where the part will start. A 12-byte owner SID goes to offset 20, and
    // the group then starts at 32.
    patch_le32(&b, 4, uint32_t(b.size()));
    b.insert(b.end(), sd.owner.data(), sd.owner.data() + sd.owner.length());
  }
  if (sd.group.valid()) {
    patch_le32(&b, 8, uint32_t(b.size()));
    b.insert(b.end(), sd.group.data(), sd.group.data() + sd.group.length());
  }
  if (const Acl* sacl = sd.present_sacl()) {
    patch_le32(&b, 12, uint32_t(b.size()));
    if (!encode_acl(*sacl, &b)) {
      set_last_error(ERROR_INVALID_ACL);
      return false;
    }
  }
  // A present but NULL DACL is skipped here: its PRESENT bit was written with the control word and
  // its offset stays 0.
  if (const Acl* dacl = sd.present_dacl()) {
    patch_le32(&b, 16, uint32_t(b.size()));
    if (!encode_acl(*dacl, &b)) {
      set_last_error(ERROR_INVALID_ACL);
      return false;
    }
  }
  *out = std::move(b);
  return true;
}

SecurityDescriptor select_security_parts(const SecurityDescriptor& sd, uint32_t info) {
  SecurityDescriptor r;
  r.rm_control = sd.rm_control;
  // Collects the control bits that may pass. With control 0x1014 and only the DACL requested, the
  // result is 0x1004: the SACL's present bit is dropped, the DACL's present and protected bits
  // stay.
  uint16_t keep = SE_RM_CONTROL_VALID;
  if (info & OWNER_SECURITY_INFORMATION) {
    r.owner = sd.owner;
    keep |= SE_OWNER_DEFAULTED;
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    r.group = sd.group;
    keep |= SE_GROUP_DEFAULTED;
  }
  if (info & DACL_SECURITY_INFORMATION) {
    r.dacl = sd.dacl;
    keep |= kDaclControlBits;
  }
  if (info & SACL_SECURITY_INFORMATION) {
    r.sacl = sd.sacl;
    keep |= kSaclControlBits;
  }
  r.control = uint16_t(sd.control & keep);
  return r;
}

bool merge_security_parts(SecurityDescriptor* stored, const SecurityDescriptor& update, uint32_t info) {
  // Both the owner and the group are checked before the first change, so a missing group cannot
  // leave a new owner behind in *stored.
  if ((info & OWNER_SECURITY_INFORMATION) && !update.owner.valid()) {
    set_last_error(ERROR_INVALID_OWNER);
    return false;
  }
  if ((info & GROUP_SECURITY_INFORMATION) && !update.group.valid()) {
    set_last_error(ERROR_INVALID_PRIMARY_GROUP);
    return false;
  }
  if (info & OWNER_SECURITY_INFORMATION) stored->set_owner(update.owner, update.owner_defaulted());
  if (info & GROUP_SECURITY_INFORMATION) stored->set_group(update.group, update.group_defaulted());
  if (info & DACL_SECURITY_INFORMATION) {
    // The DACL's bits are replaced as a set, not added: stored 0x1004 with update 0x0404 gives
    // 0x0404, so the old protected bit goes. An update without a present DACL also removes the
    // stored one.
    stored->control = uint16_t((stored->control & ~kDaclControlBits) | (update.control & kDaclControlBits));
    stored->dacl = update.dacl;
  }
  if (info & SACL_SECURITY_INFORMATION) {
    stored->control = uint16_t((stored->control & ~kSaclControlBits) | (update.control & kSaclControlBits));
    stored->sacl = update.sacl;
  }
  return true;
}

}  // namespace platform
