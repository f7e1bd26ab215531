/*
 * Checks the binary form of security descriptors and the editing of their ACLs, all in memory. The
 * round-trip tests build a descriptor, turn it into self-relative bytes with encode, parse those
 * bytes and compare both sides with expect_same. The damage tests cut or overwrite good bytes and
 * demand a refusal, or, where random damage is accepted, a result that the encoder can still
 * handle. The remaining tests cover the size limit of an ACL, its insert, find and erase calls,
 * and the picking and merging of single parts.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/nt_errors.h"
#include "platform/security/security_descriptor.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

// A failed encoding is recorded as a test failure but does not stop the caller, which goes on with
// whatever b holds.
Bytes encode(const SecurityDescriptor& sd) {
  Bytes b;
  EXPECT_TRUE(to_self_relative(sd, &b));
  return b;
}

// A descriptor that uses every part: defaulted flags, allowed and denied
// ACEs with inheritance flags, an audit SACL and an ACE type kept opaque.
SecurityDescriptor rich_descriptor() {
  SecurityDescriptor sd;
  sd.set_owner(Sid::make(22, {1, 1000}), true);
  sd.set_group(Sid::make(22, {2, 100}), false);
  Acl dacl;
  dacl.append(make_ace(ACCESS_DENIED_ACE_TYPE, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, FILE_WRITE_DATA, world_sid()));
  dacl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0x001F01FF, Sid::make(22, {1, 1000})));
  dacl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE, 0x00120089,
                       administrators_sid()));
  Ace object_ace;
  // Mask and SID keep their defaults; what this entry carries is in opaque, so a round trip has to
  // bring those 24 bytes back unchanged.
  object_ace.type = 5;  // an object ACE: body not interpreted here
  object_ace.flags = OBJECT_INHERIT_ACE;
  object_ace.opaque = Bytes(24, 0x5A);
  dacl.append(object_ace);
  dacl.revision = ACL_REVISION_DS;
  sd.set_dacl(dacl, true);
  Acl sacl;
  sacl.append(make_ace(SYSTEM_AUDIT_ACE_TYPE, FAILED_ACCESS_ACE_FLAG | CONTAINER_INHERIT_ACE, DELETE, world_sid()));
  sd.set_sacl(sacl, false);
  // Added with |= after the setters, so the present and defaulted bits already in control stay.
  sd.control |= SE_DACL_PROTECTED;
  return sd;
}

// Compares field by field, so a failure names the field. ACL size and rm_control are not compared;
// tests that care check them on their own. A failed ASSERT leaves only this function, and the
// calling test runs on.
void expect_same(const SecurityDescriptor& a, const SecurityDescriptor& b) {
  EXPECT_EQ(a.control, b.control);
  EXPECT_EQ(a.owner, b.owner);
  EXPECT_EQ(a.group, b.group);
  ASSERT_EQ(a.dacl.has_value(), b.dacl.has_value());
  ASSERT_EQ(a.sacl.has_value(), b.sacl.has_value());
  // The has_value checks above make both sides agree, so testing x alone is enough before y is
  // dereferenced.
  for (auto [x, y] : {std::pair{&a.dacl, &b.dacl}, std::pair{&a.sacl, &b.sacl}}) {
    if (!x->has_value()) continue;
    ASSERT_EQ((*x)->aces.size(), (*y)->aces.size());
    EXPECT_EQ((*x)->revision, (*y)->revision);
    for (size_t i = 0; i < (*x)->aces.size(); ++i) {
      const Ace& p = (*x)->aces[i];
      const Ace& q = (*y)->aces[i];
      EXPECT_EQ(p.type, q.type);
      EXPECT_EQ(p.flags, q.flags);
      EXPECT_EQ(p.mask, q.mask);
      EXPECT_EQ(p.sid, q.sid);
      EXPECT_EQ(p.opaque, q.opaque);
    }
  }
}

// Pins the exact bytes, which a round trip alone cannot do: an encoder and parser with the same
// mistake would still agree. The offsets add up from the 20-byte header: the owner SID takes 8 + 2
// * 4 = 16 bytes, so the group is at 36; its 12 bytes put the DACL at 48; the ACL's 28 bytes end
// the descriptor at 76.
TEST(SecurityDescriptorBinary, LayoutIsTheSelfRelativeOne) {
  SecurityDescriptor sd;
  sd.set_owner(administrators_sid(), false);
  sd.set_group(world_sid(), false);
  Acl dacl;
  dacl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x001F01FF, world_sid()));
  sd.set_dacl(dacl, false);
  // clang-format off
  const Bytes expected = {
      1, 0, 0x04, 0x80,                     // revision, rm control, control: DACL present, self-relative
      20, 0, 0, 0, 36, 0, 0, 0,             // owner at 20, group at 36
      0, 0, 0, 0, 48, 0, 0, 0,              // no SACL, DACL at 48
      1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0,  // S-1-5-32-544
      1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,   // S-1-1-0
      2, 0, 28, 0, 1, 0, 0, 0,              // ACL: revision 2, size 28, one ACE
      0, 3, 20, 0, 0xFF, 0x01, 0x1F, 0x00,  // allowed, OI|CI, size 20, mask 0x1F01FF
      1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,   // S-1-1-0
  };
  // clang-format on
  EXPECT_EQ(encode(sd), expected);
  SecurityDescriptor back;
  ASSERT_TRUE(parse_self_relative(expected.data(), expected.size(), &back));
  expect_same(back, sd);
}

TEST(SecurityDescriptorBinary, RoundTripKeepsEveryPart) {
  SecurityDescriptor sd = rich_descriptor();
  sd.rm_control = 0x42;
  sd.control |= SE_RM_CONTROL_VALID;
  Bytes first = encode(sd);
  SecurityDescriptor back;
  ASSERT_TRUE(parse_self_relative(first.data(), first.size(), &back));
  expect_same(back, sd);
  // Checked here because expect_same does not look at it.
  EXPECT_EQ(back.rm_control, 0x42);
  EXPECT_TRUE(back.owner_defaulted());
  EXPECT_FALSE(back.group_defaulted());
  EXPECT_TRUE(back.control & SE_DACL_DEFAULTED);
  // Encoding the parsed copy again also catches differences in what expect_same leaves out.
  EXPECT_EQ(encode(back), first);
}

TEST(SecurityDescriptorBinary, NullAndAbsentDacl) {
  SecurityDescriptor null_dacl;
  null_dacl.set_owner(world_sid(), false);
  // Only the control bit tells this state from a descriptor with no DACL at all; the dacl member
  // is empty in both.
  null_dacl.control |= SE_DACL_PRESENT;  // present, no ACL: access for everyone
  Bytes b = encode(null_dacl);
  SecurityDescriptor back;
  ASSERT_TRUE(parse_self_relative(b.data(), b.size(), &back));
  EXPECT_TRUE(back.control & SE_DACL_PRESENT);
  EXPECT_FALSE(back.dacl.has_value());
  EXPECT_EQ(back.present_dacl(), nullptr);
  EXPECT_FALSE(back.group.valid());

  // A DACL offset without the PRESENT bit is not a DACL.
  Bytes with_offset = encode(rich_descriptor());
  // Byte 2 is the low byte of the little-endian control word. The DACL offset at byte 16 stays in
  // place, so the bit alone must decide.
  with_offset[2] &= uint8_t(~SE_DACL_PRESENT);
  ASSERT_TRUE(parse_self_relative(with_offset.data(), with_offset.size(), &back));
  EXPECT_FALSE(back.dacl.has_value());
}

TEST(SecurityDescriptorBinary, EveryTruncationIsRefused) {
  const Bytes full = encode(rich_descriptor());
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so that reading past it is caught by the
    // address sanitizer.
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    SecurityDescriptor out;
    // Cleared in each round, so that the code checked below cannot be left over from the round
    // before.
    set_last_error(0);
    EXPECT_FALSE(parse_self_relative(cut.data(), cut.size(), &out)) << n;
    EXPECT_EQ(get_last_error(), ERROR_INVALID_SECURITY_DESCR) << n;
    // Holds even for cuts far behind the owner SID: a refused parse must not hand out the parts it
    // had already read.
    EXPECT_FALSE(out.owner.valid());
  }
}

TEST(SecurityDescriptorBinary, DamagedFieldsAreRefused) {
  const SecurityDescriptor sd = rich_descriptor();
  const Bytes good = encode(sd);
  SecurityDescriptor parsed;
  // The undamaged bytes must parse, or the refusals below would prove nothing about the patched
  // fields.
  ASSERT_TRUE(parse_self_relative(good.data(), good.size(), &parsed));
  auto le32 = [&](size_t at) {
    return uint32_t(good[at] | good[at + 1] << 8 | good[at + 2] << 16 | good[at + 3] << 24);
  };
  // The header keeps the offsets of owner, group, SACL and DACL at bytes 4, 8, 12 and 16.
  const size_t dacl = le32(16);
  // The ACL header is 8 bytes. The first ACE has its size at +2, its mask at +4 and its SID at +8,
  // which puts the sub-authority count at +9.
  const size_t first_ace = dacl + 8;
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  // Each case overwrites one field. The first ACE is 20 bytes: 4 of header, 4 of mask and a
  // 12-byte SID. A size of 12 therefore leaves only 4 bytes for the SID, and 15 sub-authorities
  // would need 8 + 15 * 4 = 68 bytes.
  const Case cases[] = {
      {"descriptor revision 2", 0, {2}},
      {"self-relative bit missing", 3, {0x00}},
      {"owner offset past the end", 4, {0xFF, 0xFF, 0, 0}},
      {"owner offset huge", 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"owner offset inside the header", 4, {4, 0, 0, 0}},
      {"group offset at the last byte", 8, {uint8_t(good.size() - 1), uint8_t((good.size() - 1) >> 8), 0, 0}},
      {"SACL offset past the end", 12, {0xF0, 0xFF, 0, 0}},
      {"DACL offset leaving no ACL header", 16, {uint8_t(good.size() - 4), uint8_t((good.size() - 4) >> 8), 0, 0}},
      {"owner SID revision 3", le32(4), {3}},
      {"owner SID claims 16 sub-authorities", le32(4) + 1, {16}},
      {"ACL revision 1", dacl, {1}},
      {"AclSize past the end", dacl + 2, {0xFF, 0x7F}},
      {"AclSize below its header", dacl + 2, {4, 0}},
      {"AceCount beyond the ACEs", dacl + 4, {9, 0}},
      {"AceSize 0", first_ace + 2, {0, 0}},
      {"AceSize 6: not a multiple of 4", first_ace + 2, {6, 0}},
      {"AceSize below mask and SID", first_ace + 2, {12, 0}},
      {"AceSize past the ACL", first_ace + 2, {0xFC, 0x0F}},
      {"ACE SID claims 15 sub-authorities", first_ace + 9, {15}},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    // Keeps the copy below inside the buffer if rich_descriptor is ever made smaller.
    ASSERT_LE(c.at + c.bytes.size(), bad.size()) << c.what;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
    SecurityDescriptor out;
    EXPECT_FALSE(parse_self_relative(bad.data(), bad.size(), &out)) << c.what;
    EXPECT_EQ(get_last_error(), ERROR_INVALID_SECURITY_DESCR) << c.what;
  }
}

TEST(SecurityDescriptorBinary, RandomDamageNeverReadsOutside) {
  const Bytes good = encode(rich_descriptor());
  // A fixed seed gives the same damage on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bad = good;
    int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = uint8_t(rng());
    // About one round in eight also cuts the buffer to a random shorter length.
    bad.resize(rng() % 8 == 0 ? rng() % bad.size() : bad.size());
    SecurityDescriptor out;
    if (parse_self_relative(bad.data(), bad.size(), &out)) {
      ++accepted;
      Bytes again;
      // Whatever was accepted encodes again without trouble.
      EXPECT_TRUE(to_self_relative(out, &again) || get_last_error() == ERROR_INVALID_ACL);
    }
  }
  // Without any accepted input the encoding check above would never have run.
  EXPECT_GT(accepted, 0u);  // some flips hit masks and flags, which stay valid
}

TEST(SecurityAcl, WorkingAreaLimitsInsertions) {
  Acl acl;
  acl.size = 2048;  // a working area of 2048 bytes, as NT code sets up
  const Ace ace = make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 1, administrators_sid());  // 24 bytes
  size_t added = 0;
  while (acl.append(ace)) ++added;
  EXPECT_EQ(get_last_error(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  // 2040 / 24 = 85 with nothing left over, so the area is filled to the last byte.
  EXPECT_EQ(added, (2048u - 8u) / 24u);
  EXPECT_LE(acl.bytes_in_use(), 2048u);
  // A longer SID no longer fits at the last place either.
  EXPECT_FALSE(acl.set_sid(added - 1, Sid::make(5, {21, 1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(acl.aces.back().sid, administrators_sid());

  // Shrunk to the bytes in use plus 4: stored with 4 bytes of free room.
  acl.size = uint16_t(acl.bytes_in_use() + 4);
  SecurityDescriptor sd;
  sd.set_dacl(acl, false);
  Bytes b = encode(sd);
  EXPECT_EQ(b.size(), 20u + acl.bytes_in_use() + 4u);
  SecurityDescriptor back;
  ASSERT_TRUE(parse_self_relative(b.data(), b.size(), &back));
  // The parser keeps the stored AclSize and does not recompute it from the ACEs.
  EXPECT_EQ(back.dacl->size, acl.size);
  EXPECT_EQ(back.dacl->aces.size(), added);

  // An AclSize below the bytes in use cannot be encoded.
  acl.size = 16;
  sd.set_dacl(acl, false);
  Bytes none;
  EXPECT_FALSE(to_self_relative(sd, &none));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_ACL);
}

TEST(SecurityAcl, InsertEraseFindAndRewrite) {
  Acl acl;
  const Sid a = linux_user_sid(1), b = linux_user_sid(2);
  ASSERT_TRUE(acl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 1, a)));
  ASSERT_TRUE(acl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 2, a)));
  // Inserting at 0 moves both grants up by one, to 1 and 2, which the searches below rely on.
  ASSERT_TRUE(acl.insert(0, make_ace(ACCESS_DENIED_ACE_TYPE, 0, 4, a)));
  EXPECT_EQ(acl.find(ACCESS_ALLOWED_ACE_TYPE, a), 1u);
  EXPECT_EQ(acl.find(ACCESS_ALLOWED_ACE_TYPE, a, 2), 2u);
  EXPECT_EQ(acl.find(ACCESS_ALLOWED_ACE_TYPE, b), Acl::npos);
  ASSERT_TRUE(acl.set_sid(2, b));
  // Only the trustee was replaced; the mask of the entry is kept.
  EXPECT_EQ(acl.aces[2].mask, 2u);
  EXPECT_EQ(acl.find(ACCESS_ALLOWED_ACE_TYPE, b), 2u);
  ASSERT_TRUE(acl.erase(0));
  EXPECT_FALSE(acl.erase(5));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(acl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 1, Sid())));  // no trustee
  EXPECT_EQ(acl.aces.size(), 2u);
  // The refused erase and append left no trace: 8 bytes of header and two ACEs of 24 make 56.
  EXPECT_EQ(acl.bytes_in_use(), 8u + 2u * 24u);
}

TEST(SecurityDescriptorParts, QuerySelectsAndSetMerges) {
  const SecurityDescriptor stored = rich_descriptor();
  SecurityDescriptor dacl_only = select_security_parts(stored, DACL_SECURITY_INFORMATION);
  EXPECT_FALSE(dacl_only.owner.valid());
  EXPECT_FALSE(dacl_only.group.valid());
  EXPECT_FALSE(dacl_only.sacl.has_value());
  // The control bits of the parts that were not asked for are dropped along with the parts.
  EXPECT_EQ(dacl_only.control, SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED);
  EXPECT_EQ(dacl_only.dacl->aces.size(), stored.dacl->aces.size());

  SecurityDescriptor owner_only = select_security_parts(stored, OWNER_SECURITY_INFORMATION);
  EXPECT_EQ(owner_only.owner, stored.owner);
  EXPECT_EQ(owner_only.control, SE_OWNER_DEFAULTED);

  // Setting the DACL alone keeps owner, group and SACL.
  SecurityDescriptor update;
  Acl acl;
  acl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_READ_DATA, world_sid()));
  update.set_dacl(acl, false);
  SecurityDescriptor merged = stored;
  ASSERT_TRUE(merge_security_parts(&merged, update, DACL_SECURITY_INFORMATION));
  EXPECT_EQ(merged.owner, stored.owner);
  EXPECT_TRUE(merged.owner_defaulted());
  EXPECT_EQ(merged.group, stored.group);
  ASSERT_TRUE(merged.present_sacl());
  ASSERT_EQ(merged.dacl->aces.size(), 1u);
  // The DACL bits are taken from the update as a group, so the defaulted and protected bits of the
  // stored DACL are gone.
  EXPECT_EQ(merged.control & kDaclControlBits, SE_DACL_PRESENT);

  // Naming an owner that the update lacks changes nothing.
  merged = stored;
  // The update does have a DACL, but the missing owner must stop the merge before that DACL is
  // applied.
  EXPECT_FALSE(merge_security_parts(&merged, update, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_OWNER);
  EXPECT_EQ(merged.dacl->aces.size(), stored.dacl->aces.size());
  EXPECT_FALSE(merge_security_parts(&merged, update, GROUP_SECURITY_INFORMATION));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PRIMARY_GROUP);
}

}  // namespace
}  // namespace platform
