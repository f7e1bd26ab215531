/*
 * Checks the Sid value type through its binary form, its text form, its comparisons and its
 * mapping to Linux user and group ids. The tests share no state and need neither files nor root,
 * so they can run in any order. Input that is refused, or a result that would not fit, shows up as
 * a Sid whose valid() is false.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/security/sid.h"

namespace platform {
namespace {

TEST(SecuritySid, BinaryLayoutOfAdministrators) {
  // revision 1, two sub-authorities, authority 5 big-endian, 32 and 544 little-endian.
  const std::vector<uint8_t> expected = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  Sid admins = administrators_sid();
  // The fixed part takes 8 bytes and each of the two sub-authorities 4, which makes 16. The bytes
  // 0x20 0x02 read as 0x0220, which is 544.
  ASSERT_EQ(admins.length(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(admins.data(), admins.data() + admins.length()), expected);
  EXPECT_EQ(admins.to_string(), "S-1-5-32-544");
  EXPECT_EQ(admins.rid(), 544u);
  EXPECT_EQ(admins.identifier_authority(), 5u);

  Sid parsed;
  ASSERT_TRUE(Sid::parse(expected.data(), expected.size(), &parsed));
  EXPECT_EQ(parsed, admins);
}

TEST(SecuritySid, StringRoundTrip) {
  // The canonical text is kept apart from the input because accepted spellings may print
  // differently, such as a lower-case s or a hexadecimal authority.
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a SID
  };
  // An authority that fits 32 bits prints in decimal, so 0x0000FFFFFFFF becomes 4294967295, and a
  // larger one stays hexadecimal. Sub-authorities stop at 4294967295, so 4294967296 is refused.
  // Signs are refused too, although the C number functions would take them. An authority with no
  // sub-authority is still a SID.
  const Case cases[] = {
      {"S-1-1-0", "S-1-1-0"},
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-22-1-4294967295", "S-1-22-1-4294967295"},
      {"S-1-5", "S-1-5"},
      {"S-1-0x0000FFFFFFFF-1", "S-1-4294967295-1"},
      {"S-1-0x123456789ABC-7", "S-1-0x123456789ABC-7"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},  // 16 sub-authorities
      {"S-2-5-32", nullptr},
      {"S-1-5-4294967296", nullptr},
      {"S-1-5--1", nullptr},
      {"S-1-5-", nullptr},
      {"S-1-", nullptr},
      {"S-1", nullptr},
      {"S-1-5-+3", nullptr},
      {"S-1-5-3x", nullptr},
      {"S-1-0x1000000000000-1", nullptr},  // authority beyond 48 bits
      {"X-1-5", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Sid sid;
    bool ok = Sid::from_string(c.text, &sid);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_FALSE(sid.valid()) << c.text;
    } else {
      ASSERT_TRUE(ok) << c.text;
      EXPECT_EQ(sid.to_string(), c.canonical);
    }
  }
}

TEST(SecuritySid, ParseRefusesDamagedBytes) {
  Sid admins = administrators_sid();
  std::vector<uint8_t> b(admins.data(), admins.data() + admins.length());
  Sid out;
  // The count byte promises two sub-authorities, so every length from 0 to 15 is too short.
  for (size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(Sid::parse(b.data(), n, &out)) << n;
  std::vector<uint8_t> bad_revision = b;
  bad_revision[0] = 2;
  EXPECT_FALSE(Sid::parse(bad_revision.data(), bad_revision.size(), &out));
  // The buffer really has room for 16 sub-authorities, so the refusal must come from the count and
  // not from a short length.
  std::vector<uint8_t> too_many(8 + 4 * 16, 0);
  too_many[0] = 1;
  too_many[1] = 16;
  EXPECT_FALSE(Sid::parse(too_many.data(), too_many.size(), &out));
  EXPECT_FALSE(out.valid());
  // Trailing bytes belong to whatever follows the SID.
  b.push_back(0xEE);
  ASSERT_TRUE(Sid::parse(b.data(), b.size(), &out));
  EXPECT_EQ(out.length(), 16u);
}

TEST(SecuritySid, CompareAndPrefix) {
  // a and b differ only in the last sub-authority, which equal_prefix ignores. c differs one place
  // earlier, which puts it outside the domain.
  Sid a = Sid::make(5, {21, 1, 2, 3, 1000});
  Sid b = Sid::make(5, {21, 1, 2, 3, 1001});
  Sid c = Sid::make(5, {21, 1, 2, 4, 1000});
  Sid domain = Sid::make(5, {21, 1, 2, 3});
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.equal_prefix(b));
  EXPECT_FALSE(a.equal_prefix(c));
  EXPECT_FALSE(a.equal_prefix(domain));  // different counts
  EXPECT_TRUE(a.is_in_domain(domain));
  EXPECT_FALSE(c.is_in_domain(domain));
  // A member has exactly one sub-authority more than its domain, so a domain is not in itself.
  EXPECT_FALSE(domain.is_in_domain(domain));
  EXPECT_EQ(domain.with_rid(1000), a);
  EXPECT_TRUE(Sid() == Sid());
  EXPECT_FALSE(Sid() == world_sid());
  // Fifteen sub-authorities is the limit, so adding one more must give an invalid Sid, not a
  // shortened one.
  Sid full = Sid::make(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  EXPECT_TRUE(full.valid());
  EXPECT_FALSE(full.with_rid(16).valid());
}

TEST(SecuritySid, LinuxAccounts) {
  uint32_t id = 0;
  EXPECT_EQ(linux_user_sid(1000).to_string(), "S-1-22-1-1000");
  EXPECT_EQ(linux_group_sid(4294967294u).to_string(), "S-1-22-2-4294967294");
  // An id above the signed 32-bit range must come back unchanged.
  ASSERT_TRUE(linux_uid_of(linux_user_sid(4294967294u), &id));
  EXPECT_EQ(id, 4294967294u);
  EXPECT_FALSE(linux_gid_of(linux_user_sid(1000), &id));  // a user is not a group
  EXPECT_FALSE(linux_uid_of(linux_group_sid(1000), &id));
  // The domain alone carries no id, and the next SID has one sub-authority too many.
  EXPECT_FALSE(linux_uid_of(linux_users_domain_sid(), &id));
  EXPECT_FALSE(linux_uid_of(Sid::make(22, {1, 5, 6}), &id));
  EXPECT_FALSE(linux_uid_of(Sid(), &id));
  EXPECT_EQ(world_sid().to_string(), "S-1-1-0");
}

}  // namespace
}  // namespace platform
