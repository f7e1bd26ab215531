/*
 * Checks what a new file or directory takes from the security descriptor of the directory above
 * it. The SecurityInherit tests stay in memory: parent_with builds the parent, inherited_security
 * derives a file child and a directory child from it, and expect_aces compares the entries in
 * order. The SecurityInheritFiles tests run the same rules on disk, where write_file_security
 * stores the parent's descriptor, inherit_security carries it to the child, and both the
 * descriptor read back and the POSIX mode are checked. Each level must inherit before the level
 * below it, because a child looks only at its direct parent.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/nt_errors.h"
#include "tests/platform/security_test_util.h"

namespace platform {
namespace {

using testing::has_stored;
using testing::SecurityTempDir;
using testing::stat_of;

constexpr uint8_t OI = OBJECT_INHERIT_ACE, CI = CONTAINER_INHERIT_ACE, NP = NO_PROPAGATE_INHERIT_ACE,
                  IO = INHERIT_ONLY_ACE;

// Holds no ACE type, so expect_aces cannot tell an allow entry from a deny entry. A test that
// cares has to check the type itself.
struct Expected {
  uint8_t flags;
  Sid sid;
  uint32_t mask;
};

// Owner 1000 and group 100 differ from the owner and group the tests expect on the children, so a
// child that copied them from the parent would fail. The entries keep the order of the list, which
// the expected lists rely on.
SecurityDescriptor parent_with(std::initializer_list<Ace> aces) {
  SecurityDescriptor sd;
  sd.set_owner(linux_user_sid(1000), false);
  sd.set_group(linux_group_sid(100), false);
  Acl acl;
  for (const Ace& a : aces) acl.append(a);
  sd.set_dacl(acl, false);
  return sd;
}

void expect_aces(const Acl& acl, const std::vector<Expected>& want, const char* what) {
  // The sizes must match before the loop indexes both lists. A mismatch leaves only this helper,
  // and the calling test goes on.
  ASSERT_EQ(acl.aces.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(acl.aces[i].flags, want[i].flags) << what << " #" << i;
    EXPECT_EQ(acl.aces[i].sid, want[i].sid) << what << " #" << i;
    EXPECT_EQ(acl.aces[i].mask, want[i].mask) << what << " #" << i;
  }
}

TEST(SecurityInherit, FlagsDecideWhatFilesAndDirectoriesTake) {
  // Three different SIDs, so an entry inherited for u cannot be mistaken for the default one,
  // which names the owner.
  const Sid u = linux_user_sid(7), owner = administrators_sid(), group = linux_group_sid(9);
  // What a child gets when no entry reaches it: one entry giving its owner full access, not an
  // empty DACL, which would deny everyone.
  const Expected default_dacl = {0, owner, FILE_ALL_ACCESS};
  struct Case {
    const char* what;
    uint8_t flags;
    std::vector<Expected> file, dir;
  };
  // A file has nothing below it, so its copy loses all inheritance bits. A directory keeps what it
  // must pass on: with OI alone it gets OI | IO, an entry that does not apply to the directory
  // itself but still reaches files in it. NP removes that second step, so OI | NP leaves a
  // directory nothing and the default applies, while CI | IO | NP gives it a plain effective entry
  // with flags 0. Audit flags are not inheritance bits and stay in both copies.
  const Case cases[] = {
      {"object inherit", OI, {{0, u, 5}}, {{OI | IO, u, 5}}},
      {"container inherit", CI, {default_dacl}, {{CI, u, 5}}},
      {"both", OI | CI, {{0, u, 5}}, {{OI | CI, u, 5}}},
      {"both, no propagation", OI | CI | NP, {{0, u, 5}}, {{0, u, 5}}},
      {"object inherit, no propagation", OI | NP, {{0, u, 5}}, {default_dacl}},
      {"inherit-only on the parent", OI | CI | IO, {{0, u, 5}}, {{OI | CI, u, 5}}},
      {"container inherit-only, no propagation", CI | IO | NP, {default_dacl}, {{0, u, 5}}},
      {"not inheritable", 0, {default_dacl}, {default_dacl}},
      {"audit flags travel",
       OI | CI | FAILED_ACCESS_ACE_FLAG,
       {{FAILED_ACCESS_ACE_FLAG, u, 5}},
       {{OI | CI | FAILED_ACCESS_ACE_FLAG, u, 5}}},
  };
  for (const Case& c : cases) {
    SecurityDescriptor parent = parent_with({make_ace(ACCESS_ALLOWED_ACE_TYPE, c.flags, 5, u)});
    SecurityDescriptor file, dir;
    ASSERT_TRUE(inherited_security(parent, false, owner, group, &file));
    ASSERT_TRUE(inherited_security(parent, true, owner, group, &dir));
    expect_aces(*file.present_dacl(), c.file, c.what);
    expect_aces(*dir.present_dacl(), c.dir, c.what);
    EXPECT_EQ(file.owner, owner);
    EXPECT_EQ(file.group, group);
    EXPECT_FALSE(file.owner_defaulted());
    // The parent has no SACL, so the child must have none at all, which is not the same as an
    // empty one.
    EXPECT_FALSE(file.sacl.has_value()) << c.what;
  }
}

TEST(SecurityInherit, CreatorSidsAndGenericRightsAreResolved) {
  const Sid owner = administrators_sid(), group = linux_group_sid(9);
  // The second entry lacks OI and so skips files, and its NP stops it after one directory. The
  // third mixes a generic right with DELETE, to show that mapping the one keeps the other.
  SecurityDescriptor parent = parent_with({
      make_ace(ACCESS_ALLOWED_ACE_TYPE, OI | CI, GENERIC_ALL, creator_owner_sid()),
      make_ace(ACCESS_ALLOWED_ACE_TYPE, CI | NP, GENERIC_READ, creator_group_sid()),
      make_ace(ACCESS_DENIED_ACE_TYPE, OI | CI, GENERIC_WRITE | DELETE, world_sid()),
  });
  SecurityDescriptor file, dir;
  ASSERT_TRUE(inherited_security(parent, false, owner, group, &file));
  // An entry whose SID or mask has to be resolved splits in two for a directory: an effective copy
  // with flags 0, then the unresolved original, so that later children resolve it against their
  // own owner. The three parent entries become 2 + 1 + 2 = 5, as the NP entry leaves no original
  // behind.
  ASSERT_TRUE(inherited_security(parent, true, owner, group, &dir));
  expect_aces(*file.dacl, {{0, owner, FILE_ALL_ACCESS}, {0, world_sid(), FILE_GENERIC_WRITE | DELETE}}, "file");
  // A directory passes the originals on as inherit-only copies.
  expect_aces(*dir.dacl,
              {{0, owner, FILE_ALL_ACCESS},
               {OI | CI | IO, creator_owner_sid(), GENERIC_ALL},
               {0, group, FILE_GENERIC_READ},
               {0, world_sid(), FILE_GENERIC_WRITE | DELETE},
               {OI | CI | IO, world_sid(), GENERIC_WRITE | DELETE}},
              "directory");
  // Index 3 is the effective world entry. It must still deny, which expect_aces does not compare.
  EXPECT_EQ(dir.dacl->aces[3].type, ACCESS_DENIED_ACE_TYPE);
}

TEST(SecurityInherit, SaclInheritsOnlyWhenSomethingPassesOn) {
  SecurityDescriptor parent = parent_with({make_ace(ACCESS_ALLOWED_ACE_TYPE, OI, 1, world_sid())});
  Acl sacl;
  // CI without OI reaches directories but not files, so the two children below must differ.
  sacl.append(make_ace(SYSTEM_AUDIT_ACE_TYPE, CI | SUCCESSFUL_ACCESS_ACE_FLAG, DELETE, world_sid()));
  parent.set_sacl(sacl, false);
  SecurityDescriptor file, dir;
  ASSERT_TRUE(inherited_security(parent, false, administrators_sid(), world_sid(), &file));
  ASSERT_TRUE(inherited_security(parent, true, administrators_sid(), world_sid(), &dir));
  // Unlike the DACL, a SACL has no default to fall back on.
  EXPECT_FALSE(file.present_sacl());
  ASSERT_TRUE(dir.present_sacl());
  expect_aces(*dir.sacl, {{CI | SUCCESSFUL_ACCESS_ACE_FLAG, world_sid(), DELETE}}, "sacl");
}

class SecurityInheritFiles : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests may rely on
  // root and on a usable tmp.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files get foreign owners";
    ASSERT_TRUE(tmp.ok()) << "no directory with user.* extended attributes";
  }
  // Uses EXPECT because ASSERT needs a function that returns void. After a failed read the test
  // goes on with whatever sd holds.
  SecurityDescriptor read(const std::string& p) {
    SecurityDescriptor sd;
    EXPECT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd)) << p;
    return sd;
  }
  SecurityTempDir tmp;
};

TEST_F(SecurityInheritFiles, NewObjectsTakeTheParentsInheritableAces) {
  const Sid alice = linux_user_sid(1000), staff = linux_group_sid(50);
  std::string top = tmp.dir("top", 0755, 1000, 50);
  // This descriptor names group 100, while sub is created with group 50. The group check on sub
  // therefore shows that a child's group comes from the child itself.
  SecurityDescriptor sd = parent_with({
      make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, alice),                  // top itself only
      make_ace(ACCESS_ALLOWED_ACE_TYPE, OI | CI, kModeReadMask, staff),              // everything below
      make_ace(ACCESS_ALLOWED_ACE_TYPE, OI | CI | NP, kModeWriteMask, world_sid()),  // one level down
      make_ace(ACCESS_ALLOWED_ACE_TYPE, OI | CI | IO, FILE_ALL_ACCESS, creator_owner_sid()),
  });
  ASSERT_TRUE(write_file_security(top, ALL_SECURITY_INFORMATION, sd));

  std::string sub = tmp.dir("top/sub", 0700, 0, 50);
  std::string file = tmp.file("top/sub/file", 0600, 0, 50);
  // The order matters: file inherits from what this call stores on sub, not from top.
  ASSERT_TRUE(inherit_security(top, sub, true));
  ASSERT_TRUE(inherit_security(sub, file, false));

  SecurityDescriptor s = read(sub);
  EXPECT_EQ(s.owner, administrators_sid());
  EXPECT_EQ(s.group, staff) << "the group Linux gave the new directory";
  // The entry for top alone is gone and the other three become four, since CREATOR OWNER splits
  // into an effective copy and its inherit-only original. The staff entry needs no split, as
  // neither its SID nor its mask changes.
  expect_aces(*s.dacl,
              {{OI | CI, staff, kModeReadMask},
               {0, world_sid(), kModeWriteMask},
               {0, administrators_sid(), FILE_ALL_ACCESS},
               {OI | CI | IO, creator_owner_sid(), FILE_ALL_ACCESS}},
              "sub");
  // Two levels down the no-propagate entry is gone and CREATOR OWNER is
  // the new owner again.
  SecurityDescriptor f = read(file);
  expect_aces(*f.dacl, {{0, staff, kModeReadMask}, {0, administrators_sid(), FILE_ALL_ACCESS}}, "file");

  // POSIX follows the stored descriptor: the group is a Linux group, so
  // the mode is what the DACL gives owner (Administrators), group and world.
  EXPECT_EQ(stat_of(sub).st_mode & 0777, 0742u);
  // The directory has 7 for Administrators, 4 from the staff read entry and 2 from the world write
  // entry. The world entry does not reach the file, so its last digit is 0.
  EXPECT_EQ(stat_of(file).st_mode & 0777, 0740u);
  EXPECT_EQ(stat_of(file).st_uid, 0u) << "Administrators is no Linux account: the POSIX owner stays";
}

TEST_F(SecurityInheritFiles, NothingInheritableGivesTheDefaultDacl) {
  // A directory without a stored descriptor passes nothing on.
  std::string dir = tmp.dir("plain", 0755, 1000, 100);
  std::string file = tmp.file("plain/new", 0644, 0, 0);
  ASSERT_TRUE(inherit_security(dir, file, false));
  SecurityDescriptor f = read(file);
  EXPECT_EQ(f.owner, administrators_sid());
  EXPECT_EQ(f.group, linux_group_sid(0));
  expect_aces(*f.dacl, {{0, administrators_sid(), FILE_ALL_ACCESS}}, "default");
  // Only the owner has an entry, so group and world get nothing. The mode on disk must follow and
  // replace the 0644 the file was created with.
  EXPECT_EQ(mode_bits_from_descriptor(f, false), 0700u);
  EXPECT_EQ(stat_of(file).st_mode & 0777, 0700u);
  EXPECT_FALSE(has_stored(dir)) << "the parent is only read";

  // A missing child and a missing parent fail with the same error. Each code is read before the
  // next call can replace it.
  EXPECT_FALSE(inherit_security(dir, tmp.path("plain/missing"), false));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(inherit_security(tmp.path("nodir"), file, false));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform
