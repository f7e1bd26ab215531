/*
 * Checks how NT security descriptors and the POSIX owner, group and mode of a file follow each
 * other. The first test works on descriptors in memory; the others use a fixture with a temporary
 * directory and mostly write through the security calls, then look at the result from the side,
 * through stat and the raw attribute bytes. A descriptor comes from the server's own attribute,
 * else from Samba's, else it is made up from the POSIX state. Later steps in a test often build on
 * the file state left by earlier ones, so their order matters. Failed calls leave their reason in
 * get_last_error, which is read right after the call.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/nt_errors.h"
#include "tests/platform/security_test_util.h"

namespace platform {
namespace {

using testing::has_stored;
using testing::SecurityTempDir;
using testing::stat_of;
using testing::store_bytes;
using testing::stored_bytes;
using Bytes = std::vector<uint8_t>;

// Gives each test its own temporary directory, where files can be created with a chosen mode, uid
// and gid. Tests on this fixture are skipped without root, even one that touches no file.
class SecurityFile : public ::testing::Test {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies may rely on
  // root rights and on working user.* attributes.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files get foreign owners";
    ASSERT_TRUE(tmp.ok()) << "no directory with user.* extended attributes";
  }
  SecurityTempDir tmp;
};

// Builds a descriptor with its ACEs in the order given, which matters because order decides the
// outcome of an access check. An invalid Sid() stands for a missing owner or group. An empty list
// still sets a DACL, one without entries; a case without any DACL has to clear SE_DACL_PRESENT
// afterwards.
SecurityDescriptor descriptor(const Sid& owner, const Sid& group, std::initializer_list<Ace> aces) {
  SecurityDescriptor sd;
  sd.set_owner(owner, false);
  sd.set_group(group, false);
  Acl acl;
  for (const Ace& a : aces) acl.append(a);
  sd.set_dacl(acl, false);
  return sd;
}

Ace allow(const Sid& sid, uint32_t mask, uint8_t flags = 0) {
  return make_ace(ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
Ace deny(const Sid& sid, uint32_t mask, uint8_t flags = 0) {
  return make_ace(ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// Needs neither files nor root, hence TEST and not TEST_F: mode_bits_from_descriptor works on the
// descriptor alone.
TEST(SecurityModeBits, TranslationOfDacls) {
  const Sid owner = linux_user_sid(500), group = linux_group_sid(600), world = world_sid();
  const uint32_t rx = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  struct Case {
    const char* what;
    SecurityDescriptor sd;
    // The expected results with the second argument false and true. Unix style takes each class
    // from its own ACEs, while NT style adds the world's bits to owner and group. In the first
    // case the group has 4 and the world 5, so Unix style gives 0745 and NT style 4|5 = 5, thus
    // 0755.
    uint32_t unix_mode, nt_mode;
  };
  SecurityDescriptor group_defaulted =
      descriptor(owner, group, {allow(owner, FILE_ALL_ACCESS), allow(group, FILE_GENERIC_READ)});
  // With the flag set the group's read ACE is passed over, so the result is 0700 where the same
  // ACEs would otherwise give 0740.
  group_defaulted.control |= SE_GROUP_DEFAULTED;
  SecurityDescriptor no_dacl = descriptor(owner, group, {});
  // The control bit alone says whether there is a DACL. NT access checks treat a missing DACL as
  // granting everything, but the translation to mode bits expects 0 for it. The cast brings the
  // int that ~ yields back to the width of the field.
  no_dacl.control &= uint16_t(~SE_DACL_PRESENT);
  SecurityDescriptor no_owner = descriptor(Sid(), group, {allow(group, FILE_GENERIC_READ)});
  const Case cases[] = {
      {"owner all, group read, world read+execute",
       descriptor(owner, group, {allow(owner, FILE_ALL_ACCESS), allow(group, FILE_GENERIC_READ), allow(world, rx)}),
       0745, 0755},
      {"the same with Everyone denied",
       descriptor(owner, group,
                  {allow(owner, FILE_ALL_ACCESS), allow(group, FILE_GENERIC_READ), allow(world, rx),
                   deny(world, FILE_WRITE_DATA)}),
       0745, 0},
      {"owner write only, Everyone read", descriptor(owner, group, {allow(owner, FILE_WRITE_DATA), allow(world, 1)}),
       0204, 0644},
      {"inherit-only and DELETE-only owner ACEs do not count",
       descriptor(owner, group,
                  {allow(owner, FILE_ALL_ACCESS, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE), allow(owner, DELETE)}),
       0, 0},
      {"the last owner ACE counts",
       descriptor(owner, group, {allow(owner, FILE_ALL_ACCESS), allow(owner, FILE_GENERIC_READ)}), 0400, 0400},
      {"a denied owner has no bits in NT style",
       descriptor(owner, group, {deny(owner, FILE_READ_DATA), allow(owner, FILE_ALL_ACCESS), allow(world, 1)}), 0704,
       0044},
      {"a defaulted group has no group ACE", group_defaulted, 0700, 0700},
      {"no DACL", no_dacl, 0, 0},
      {"no owner", no_owner, 0040, 0040},
  };
  // Both styles are read from the same descriptor, so a change to one that leaks into the other
  // shows up here.
  for (const Case& c : cases) {
    EXPECT_EQ(mode_bits_from_descriptor(c.sd, false), c.unix_mode) << c.what;
    EXPECT_EQ(mode_bits_from_descriptor(c.sd, true), c.nt_mode) << c.what;
  }
}

// What NT style reads from a made-up descriptor: each non-zero owner or
// group class also shows the world's bits.
uint32_t nt_style_of(uint32_t mode) {
  // For 0746 the classes are 7, 4 and 6: the owner stays 7|6 = 7, the group becomes 4|6 = 6, and
  // the result is 0766. A class of zero stays zero, because the made-up DACL denies it explicitly
  // when the world has bits: 0604 stays 0604.
  uint32_t o = (mode >> 6) & 7, g = (mode >> 3) & 7, w = mode & 7;
  // Shift binds tighter than |, so each parenthesised class is moved into place before the three
  // are joined.
  return (o ? o | w : 0) << 6 | (g ? g | w : 0) << 3 | w;
}

TEST_F(SecurityFile, MadeUpFromPosixReadsBackOwnerGroupAndMode) {
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // The rows with uid and gid both 1000 need the user and the group of the same number to have
  // different SIDs. In 0705 a deny meant for the group would otherwise hit the owner too.
  const Case cases[] = {
      {0750, 1000, 100},  {0700, 1000, 100},  {0644, 0, 0},      {0604, 1000, 100},
      {0000, 12, 34},     {0777, 1000, 100},  {0070, 1000, 100}, {0007, 1000, 100},
      {0705, 1000, 1000}, {0750, 1000, 1000}, {0746, 1000, 100},  // NT style adds the world's write to the group class
  };
  // Counts across both loops, so that no two objects share a name in the one temporary directory.
  int n = 0;
  for (const Case& c : cases) {
    for (bool is_dir : {false, true}) {
      std::string name = "obj" + std::to_string(n++);
      std::string p = is_dir ? tmp.dir(name, c.mode, c.uid, c.gid) : tmp.file(name, c.mode, c.uid, c.gid);
      SecurityDescriptor sd;
      ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd)) << p;
      EXPECT_EQ(sd.owner, linux_user_sid(c.uid));
      EXPECT_EQ(sd.group, linux_group_sid(c.gid));
      // Unix style must give back the very mode the object was created with, for files and
      // directories alike; NT style may widen it, as nt_style_of works out.
      EXPECT_EQ(mode_bits_from_descriptor(sd, false), uint32_t(c.mode)) << std::oct << c.mode;
      EXPECT_EQ(mode_bits_from_descriptor(sd, true), nt_style_of(c.mode)) << std::oct << c.mode;
      for (const Ace& a : sd.dacl->aces) EXPECT_EQ(a.flags, 0) << "made-up ACEs are not inheritable";
      EXPECT_FALSE(has_stored(p)) << "reading stores nothing";
    }
  }
  // Exactly as NT style reads it where the classes allow it.
  EXPECT_EQ(nt_style_of(0750), 0750u);
  EXPECT_EQ(nt_style_of(0604), 0604u);
  EXPECT_EQ(nt_style_of(0746), 0766u);
}

TEST_F(SecurityFile, MadeUpDaclHasTheMasksSetattrWrites) {
  // 0750: the owner ACE holds WRITE_DAC with read, write and execute, the
  // group ACE read and execute, and there is no Everyone ACE.
  SecurityDescriptor sd = synthesize_security(7, 8, 0750);
  // A fatal check, since the lines below index into the list and would read past its end if it
  // were shorter.
  ASSERT_EQ(sd.dacl->aces.size(), 2u);
  EXPECT_EQ(sd.dacl->aces[0].mask, WRITE_DAC | kModeReadMask | kModeWriteMask | kModeExecuteMask);
  EXPECT_EQ(sd.dacl->aces[1].mask, kModeReadMask | kModeExecuteMask);
  EXPECT_EQ(sd.dacl->aces[1].sid, linux_group_sid(8));
  // 0604: the group is denied what Everyone has, ahead of the grants.
  sd = synthesize_security(7, 8, 0604);
  ASSERT_EQ(sd.dacl->aces.size(), 3u);
  // The deny has to come first because NT goes through the ACEs in order. With 0604 a group member
  // has no access under POSIX, yet would be granted read as part of Everyone if that ACE were
  // reached before the deny.
  EXPECT_EQ(sd.dacl->aces[0].type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(sd.dacl->aces[0].sid, linux_group_sid(8));
  EXPECT_EQ(sd.dacl->aces[2].sid, world_sid());
}

TEST_F(SecurityFile, StoredDescriptorRoundTripsByPathAndFd) {
  std::string p = tmp.file("f", 0600, 1000, 100);
  // The owner is no Linux account and the deny stands between two allows. POSIX bits cannot
  // express this, so the descriptor must be stored, and the byte comparisons below also show that
  // the ACE order is left alone.
  SecurityDescriptor sd = descriptor(administrators_sid(), linux_group_sid(100),
                                     {allow(administrators_sid(), FILE_ALL_ACCESS, OBJECT_INHERIT_ACE),
                                      deny(world_sid(), FILE_WRITE_DATA), allow(world_sid(), FILE_GENERIC_READ)});
  // The protected flag and the defaulted SACL set below live in the control word, so they are lost
  // if storing rebuilds the descriptor from its parts without its flags.
  sd.control |= SE_DACL_PROTECTED;
  Acl sacl;
  sacl.append(make_ace(SYSTEM_AUDIT_ACE_TYPE, SUCCESSFUL_ACCESS_ACE_FLAG, DELETE, world_sid()));
  sd.set_sacl(sacl, true);
  ASSERT_TRUE(write_file_security(p, ALL_SECURITY_INFORMATION, sd));

  Bytes expected;
  ASSERT_TRUE(to_self_relative(sd, &expected));
  EXPECT_EQ(stored_bytes(p), expected) << "the attribute holds the self-relative descriptor";

  // Opened read-only: reading the descriptor through an fd needs no write access to the file.
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SecurityDescriptor back;
  ASSERT_TRUE(read_file_security(fd, ALL_SECURITY_INFORMATION, &back));
  Bytes again;
  ASSERT_TRUE(to_self_relative(back, &again));
  EXPECT_EQ(again, expected);

  // The caller's buffer: too small reports the size, then it fits.
  uint8_t small[16];
  uint32_t needed = 0;
  // The usual two-step query: the first call fails but still writes the full size to needed, which
  // then sizes the real buffer.
  EXPECT_EQ(nt_query_security_object(fd, ALL_SECURITY_INFORMATION, small, sizeof small, &needed),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, expected.size());
  Bytes buf(needed);
  EXPECT_EQ(nt_query_security_object(p, ALL_SECURITY_INFORMATION, buf.data(), needed, &needed), STATUS_SUCCESS);
  EXPECT_EQ(buf, expected);

  // DACL alone, as a DACL-only query answers it.
  EXPECT_EQ(nt_query_security_object(fd, DACL_SECURITY_INFORMATION, buf.data(), uint32_t(buf.size()), &needed),
            STATUS_SUCCESS);
  SecurityDescriptor dacl_only;
  // The buffer is still as long as the full descriptor, but the DACL-only answer is shorter. The
  // valid length is what the query left in needed, not buf.size().
  ASSERT_TRUE(parse_self_relative(buf.data(), needed, &dacl_only));
  EXPECT_FALSE(dacl_only.owner.valid());
  EXPECT_FALSE(dacl_only.sacl.has_value());
  EXPECT_EQ(dacl_only.dacl->aces.size(), 3u);
  close(fd);

  // A self-relative descriptor set through the NT call lands as it is.
  std::string q = tmp.file("g");
  EXPECT_EQ(nt_set_security_object(q, ALL_SECURITY_INFORMATION, expected.data(), uint32_t(expected.size())),
            STATUS_SUCCESS);
  // The bytes on disk equal the bytes handed in, with no reordering or repacking on the way.
  EXPECT_EQ(stored_bytes(q), expected);
}

// The steps run on one file and build on each other: DACL first, then owner, then group with SACL.
// After each one a full read shows that the parts not named in the information flags have
// survived.
TEST_F(SecurityFile, SettingSomePartsKeepsTheOthers) {
  std::string p = tmp.file("f", 0640, 1000, 100);
  const Sid user = linux_user_sid(1000), group = linux_group_sid(100);

  // The DACL alone on a file without a stored descriptor: the made-up owner
  // and group are kept.
  SecurityDescriptor update = descriptor(Sid(), Sid(), {allow(world_sid(), FILE_GENERIC_READ)});
  // The update has no owner or group, which is fine here because only the parts named in the flags
  // are taken from it.
  ASSERT_TRUE(write_file_security(p, DACL_SECURITY_INFORMATION, update));
  SecurityDescriptor sd;
  ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(sd.owner, user);
  EXPECT_EQ(sd.group, group);
  ASSERT_EQ(sd.dacl->aces.size(), 1u);
  EXPECT_EQ(sd.dacl->aces[0].sid, world_sid());

  // The owner alone keeps DACL and group.
  SecurityDescriptor owner_update;
  // Marked as defaulted, so that the check below can tell whether the flag travels along with the
  // owner.
  owner_update.set_owner(administrators_sid(), true);
  ASSERT_TRUE(write_file_security(p, OWNER_SECURITY_INFORMATION, owner_update));
  ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(sd.owner, administrators_sid());
  EXPECT_TRUE(sd.owner_defaulted());
  EXPECT_EQ(sd.group, group);
  EXPECT_EQ(sd.dacl->aces.size(), 1u);

  // Group and SACL together keep owner and DACL.
  SecurityDescriptor gs;
  gs.set_group(linux_group_sid(200), false);
  Acl sacl;
  sacl.append(make_ace(SYSTEM_AUDIT_ACE_TYPE, FAILED_ACCESS_ACE_FLAG, FILE_ALL_ACCESS, world_sid()));
  gs.set_sacl(sacl, false);
  ASSERT_TRUE(write_file_security(p, GROUP_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION, gs));
  ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(sd.owner, administrators_sid());
  EXPECT_EQ(sd.group, linux_group_sid(200));
  EXPECT_EQ(sd.dacl->aces.size(), 1u);
  ASSERT_TRUE(sd.present_sacl());
  EXPECT_EQ(sd.sacl->aces[0].type, SYSTEM_AUDIT_ACE_TYPE);

  // Naming the owner without giving one changes nothing.
  const Bytes before = stored_bytes(p);
  // The same update that was accepted for the DACL alone is refused once the flags also name the
  // owner. The valid DACL must not be applied either: a set takes effect as a whole or not at all.
  EXPECT_FALSE(write_file_security(p, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, update));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_OWNER);
  EXPECT_FALSE(write_file_security(p, 0, update));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(stored_bytes(p), before);
}

// One file goes through several sets, each starting from the POSIX state the last one left. The
// SID kinds decide what follows: a Linux user sets the uid, a Linux group sets the gid, and the
// mode moves as long as at least one of the two is a Linux account.
TEST_F(SecurityFile, PosixFollowsLinuxAccountOwnerAndGroup) {
  std::string p = tmp.file("f", 0600, 0, 0);
  const Sid user = linux_user_sid(1234), group = linux_group_sid(5678);
  // 0751 written the way SETATTR writes it.
  SecurityDescriptor sd =
      descriptor(user, group,
                 {allow(user, WRITE_DAC | kModeReadMask | kModeWriteMask | kModeExecuteMask),
                  allow(group, kModeReadMask | kModeExecuteMask), allow(world_sid(), kModeExecuteMask)});
  ASSERT_TRUE(write_file_security(p, ALL_SECURITY_INFORMATION, sd));
  struct stat st = stat_of(p);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // A new DACL alone moves the mode; owner and group stay.
  SecurityDescriptor dacl = descriptor(Sid(), Sid(), {allow(user, kModeReadMask), allow(world_sid(), kModeReadMask)});
  ASSERT_TRUE(write_file_security(p, DACL_SECURITY_INFORMATION, dacl));
  st = stat_of(p);
  // The group has no ACE, so its class is 0. The mode on disk is the Unix-style reading; NT style
  // would add the world's read to the group and give 0444.
  EXPECT_EQ(st.st_mode & 07777, 0404u);
  EXPECT_EQ(st.st_uid, 1234u);

  // An owner that is no Linux account leaves the POSIX owner alone; the
  // Linux group still decides the group and the mode follows the DACL as
  // read with the new owner (who has no ACE: no owner bits).
  SecurityDescriptor admin;
  admin.set_owner(administrators_sid(), false);
  ASSERT_TRUE(write_file_security(p, OWNER_SECURITY_INFORMATION, admin));
  st = stat_of(p);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // The DACL still grants read to user 1234, but that SID is no longer the owner, so its ACE
  // counts for no class. Everyone's read is all that is left: 0404 becomes 0004.
  EXPECT_EQ(st.st_mode & 0777, 0004u);

  // Neither owner nor group a Linux account: POSIX is left as it is.
  SecurityDescriptor foreign =
      descriptor(administrators_sid(), local_system_sid(), {allow(administrators_sid(), FILE_ALL_ACCESS)});
  ASSERT_TRUE(write_file_security(p, ALL_SECURITY_INFORMATION, foreign));
  st = stat_of(p);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 0777, 0004u);

  // Directories follow too, through an fd.
  std::string d = tmp.dir("d", 0700, 0, 0);
  int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_file_security(fd, ALL_SECURITY_INFORMATION, sd));
  close(fd);
  st = stat_of(d);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
}

// The stored attribute is kept only while it says more than owner, group and mode do. If it stayed
// behind after it became redundant, it would hide later local changes.
TEST_F(SecurityFile, DescriptorThatPosixSaysExactlyIsNotKept) {
  // A temporary extra entry, as a grant and revoke pair makes it.
  std::string p = tmp.file("f", 0640, 1000, 100);
  SecurityDescriptor dacl;
  ASSERT_TRUE(read_file_security(p, DACL_SECURITY_INFORMATION, &dacl));
  // A grant of DELETE to the administrators has no counterpart in the mode bits, so this set has
  // to store the descriptor.
  dacl.dacl->append(allow(administrators_sid(), DELETE));
  ASSERT_TRUE(write_file_security(p, DACL_SECURITY_INFORMATION, dacl));
  EXPECT_TRUE(has_stored(p));
  // Without the extra entry the DACL equals the made-up one for 0640 again, and the write must
  // remove the attribute, not just rewrite it.
  dacl.dacl->aces.pop_back();
  ASSERT_TRUE(write_file_security(p, DACL_SECURITY_INFORMATION, dacl));
  EXPECT_FALSE(has_stored(p));

  // So a local chmod shows through again.
  ASSERT_EQ(chmod(p.c_str(), 0604), 0);
  SecurityDescriptor sd;
  ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(mode_bits_from_descriptor(sd, false), 0604u);

  // A new mode that POSIX can carry, written with free room in the ACL:
  // set through the descriptor, kept by POSIX alone.
  SecurityDescriptor mode = synthesize_security(1000, 100, 0750);
  // The size claims four bytes more than the ACEs use. A plain byte comparison with the made-up
  // descriptor would differ here, so the unused room must not count as a difference.
  mode.dacl->size = uint16_t(mode.dacl->bytes_in_use() + 4);
  ASSERT_TRUE(write_file_security(p, ALL_SECURITY_INFORMATION, mode));
  EXPECT_FALSE(has_stored(p));
  EXPECT_EQ(stat_of(p).st_mode & 0777, 0750u);
}

// A damaged attribute is never replaced by a made-up descriptor on reading, since that would
// silently show other rights than the ones once set. Partial sets are refused too; a full set
// needs nothing from the old value and is the way out.
TEST_F(SecurityFile, DamagedAttributeIsAClearErrorAndIsKept) {
  const Bytes good = [] {
    Bytes b;
    to_self_relative(synthesize_security(1, 2, 0644), &b);
    return b;
  }();
  Bytes bad_offset = good;
  // Bytes 16 to 19 of the self-relative header hold the DACL offset, low byte first, so these two
  // bytes make it at least 0xFFF0, or 65520.
  bad_offset[16] = 0xF0;  // DACL offset far past the end
  bad_offset[17] = 0xFF;
  // The header is 20 bytes long, so the first value ends one byte inside it; the second loses only
  // its last byte. An attribute that exists with no bytes counts as damaged, not as missing.
  const Bytes damaged[] = {Bytes(good.begin(), good.begin() + 19), Bytes(good.begin(), good.end() - 1), bad_offset,
                           Bytes()};
  int n = 0;
  for (const Bytes& bytes : damaged) {
    std::string p = tmp.file("f" + std::to_string(n++), 0644, 1, 2);
    store_bytes(p, bytes);
    SecurityDescriptor sd;
    EXPECT_FALSE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_SECURITY_DESCR);
    uint8_t buf[512];
    uint32_t needed = 0;
    EXPECT_EQ(nt_query_security_object(p, DACL_SECURITY_INFORMATION, buf, sizeof buf, &needed),
              STATUS_INVALID_SECURITY_DESCR);

    // A partial set cannot keep what it cannot read: refused, bytes kept.
    SecurityDescriptor dacl = synthesize_security(1, 2, 0600);
    EXPECT_FALSE(write_file_security(p, DACL_SECURITY_INFORMATION, dacl));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_SECURITY_DESCR);
    EXPECT_EQ(stored_bytes(p), bytes);

    // A damaged parent gives its children nothing.
    std::string dir = tmp.dir("dir" + std::to_string(n));
    store_bytes(dir, bytes);
    std::string inner = tmp.file("dir" + std::to_string(n) + "/x");
    // Had the parent's damaged bytes been copied, the damage would spread to each new file; the
    // call fails and the child is left without an attribute.
    EXPECT_FALSE(inherit_security(dir, inner, false));
    EXPECT_FALSE(has_stored(inner));

    // A full set replaces it.
    ASSERT_TRUE(write_file_security(p, ALL_SECURITY_INFORMATION, dacl));
    ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
    EXPECT_EQ(mode_bits_from_descriptor(sd, false), 0600u);
  }
  // A damaged descriptor handed to the NT call is refused before the file is touched.
  std::string p = tmp.file("untouched");
  EXPECT_EQ(nt_set_security_object(p, ALL_SECURITY_INFORMATION, bad_offset.data(), uint32_t(bad_offset.size())),
            STATUS_INVALID_SECURITY_DESCR);
  EXPECT_FALSE(has_stored(p));
}

// Linux allows no user.* attributes on symbolic links, so a link can report an owner and group but
// has nowhere to keep a descriptor. A set must fail and must not reach through to the target.
TEST_F(SecurityFile, SymlinkReportsItsOwnAndRefusesToStore) {
  std::string target = tmp.file("target", 0600, 1000, 100);
  std::string link = tmp.path("link");
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  // lchown changes the link itself. Link and target now have different owners, so the reads below
  // show which of the two was looked at.
  ASSERT_EQ(lchown(link.c_str(), 2000, 200), 0);

  SecurityDescriptor sd;
  ASSERT_TRUE(read_file_security(link, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(sd.owner, linux_user_sid(2000));
  EXPECT_EQ(sd.group, linux_group_sid(200));
  // Linux reports 0777 for a link whatever its target's mode is, here 0600.
  EXPECT_EQ(mode_bits_from_descriptor(sd, false), 0777u);

  SecurityDescriptor update = synthesize_security(1, 1, 0700);
  EXPECT_FALSE(write_file_security(link, ALL_SECURITY_INFORMATION, update));
  EXPECT_EQ(get_last_error(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(has_stored(target)) << "the link's target is not changed through the link";
  // The refused update carried 0700, so a set that followed the link would show here.
  EXPECT_EQ(stat_of(target).st_mode & 0777, 0600u);

  // O_PATH with O_NOFOLLOW gives an fd of the link itself, where a plain open would end at the
  // target.
  int fd = open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(read_file_security(fd, OWNER_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(sd.owner, linux_user_sid(2000));
  Bytes bytes;
  ASSERT_TRUE(to_self_relative(update, &bytes));
  EXPECT_EQ(nt_set_security_object(fd, ALL_SECURITY_INFORMATION, bytes.data(), uint32_t(bytes.size())),
            STATUS_NOT_SUPPORTED);
  close(fd);
  EXPECT_FALSE(inherit_security(tmp.path(""), link, false));
  EXPECT_EQ(get_last_error(), ERROR_NOT_SUPPORTED);
}

TEST_F(SecurityFile, PathFdAndMissingObjects) {
  // An O_PATH fd of a regular file reads and writes like any fd.
  std::string p = tmp.file("f", 0640, 1000, 100);
  // Linux refuses fgetxattr, fsetxattr and fchmod on an O_PATH fd with EBADF, so the security
  // calls need another way to the file for such an fd.
  int fd = open(p.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SecurityDescriptor with_admins = synthesize_security(1000, 100, 0600);
  // The extra entry keeps the descriptor from being fully covered by mode 0600, so the attribute
  // must be written through the fd as well as the mode.
  with_admins.dacl->append(allow(administrators_sid(), DELETE));
  ASSERT_TRUE(write_file_security(fd, ALL_SECURITY_INFORMATION, with_admins));
  SecurityDescriptor sd;
  ASSERT_TRUE(read_file_security(fd, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(mode_bits_from_descriptor(sd, false), 0600u);
  EXPECT_TRUE(has_stored(p));
  EXPECT_EQ(stat_of(p).st_mode & 0777, 0600u);
  close(fd);

  EXPECT_FALSE(read_file_security(tmp.path("missing"), ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  // A regular file in the middle of the path gives ERROR_PATH_NOT_FOUND, as opposed to a missing
  // last name, which gives ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(read_file_security(tmp.path("f/below-a-file"), ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(read_file_security(-1, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  uint32_t needed = 0;
  // No buffer is given, yet the answer is about the missing object and not about the size: the
  // object is looked up first.
  EXPECT_EQ(nt_query_security_object(tmp.path("missing"), ALL_SECURITY_INFORMATION, nullptr, 0, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(nt_query_security_object(-1, ALL_SECURITY_INFORMATION, nullptr, 0, &needed), STATUS_INVALID_HANDLE);
}

namespace samba_acl {

// Reads two hex digits per byte, so "0100" gives the bytes 1 and 0. The test of h[i] before h[i +
// 1] keeps it from reading past the terminator, and an odd last digit is dropped.
Bytes hex(const char* h) {
  Bytes b;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) b.push_back(uint8_t(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return b;
}
// What smbd 4.17 with acl_xattr stored after `smbcacls -a ACL:S-1-22-1-1000:ALLOWED/0x0/RW`
// (version 4: hashes, the text "posix_acl", a time, then the descriptor).
const char* kVersion4 =
    "0400040000000200040002000100ba1d376b1e126f451380843ae255aa4d829222966a60925638e3a9c044f380880000000000000000000000"
    "00"
    "0000000000000000000000000000000000000000706f7369785f61636c005015e805e69bdd01ca98e000508890b2dc49b1e8ee66a189206df8"
    "af7fba7a298a0a3777e3dc27b1000000000000000000000000000000000000000000000000000000000000000001000480b4000000d0000000"
    "00000000e000000001050000000000051500000010011359d801191e44590a1cf5010000010200000000001602000000000000000200700004"
    "0"
    "000000000140089001200010100000000000100000000000018008900120001020000000000160200000000000000000018009f01120001020"
    "0000000001601000000e8030000000024009f011f0001050000000000051500000010011359d801191e44590a1cf5010000";

}  // namespace samba_acl

// Samba's attribute is a fallback. Damage in it is passed over in favour of the POSIX state,
// whereas damage in the server's own attribute is an error.
TEST_F(SecurityFile, SambasDescriptorIsReadWhereNoneOfOursIsStored) {
  const std::string p = tmp.file("smb.txt", 0644, 1000, 1000);
  const Bytes v4 = samba_acl::hex(samba_acl::kVersion4);
  // Writing security.* attributes takes more privilege than user.* ones and can fail even for
  // root, for example in a container, so the test is skipped and not failed.
  if (lsetxattr(p.c_str(), kSambaAclXattrName, v4.data(), v4.size(), 0) != 0)
    GTEST_SKIP() << "no security.* attributes here";
  SecurityDescriptor sd;
  ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(sd.owner.to_string(), "S-1-5-21-1494417680-504955352-470440260-501");
  ASSERT_TRUE(sd.present_dacl());
  ASSERT_EQ(sd.dacl->aces.size(), 4u);
  EXPECT_EQ(sd.dacl->aces[2].mask, 0x0012019fu);
  // Through a descriptor as well.
  int fd = open(p.c_str(), O_RDONLY);
  SecurityDescriptor by_fd;
  ASSERT_TRUE(read_file_security(fd, ALL_SECURITY_INFORMATION, &by_fd));
  close(fd);
  EXPECT_EQ(by_fd.owner, sd.owner);

  // Version 1 holds the descriptor alone; damaged values and unknown
  // versions are passed over (the POSIX owner shows).
  SecurityDescriptor mine = descriptor(linux_user_sid(1234), linux_group_sid(1000),
                                       {allow(linux_user_sid(1234), FILE_ALL_ACCESS), allow(world_sid(), 0x00120089)});
  Bytes body;
  ASSERT_TRUE(to_self_relative(mine, &body));
  Bytes v1 = samba_acl::hex("0100010000000200");
  v1.insert(v1.end(), body.begin(), body.end());
  // Owner, group, SACL and DACL offsets sit at 4, 8, 12 and 16 in the descriptor, thus at 12 to 24
  // behind the 8-byte header. Each grows by 8, so 20 becomes 28. Zero means the part is absent and
  // must stay zero. Raising only the low byte works as long as it does not overflow, which holds
  // for a descriptor this small.
  for (size_t field = 12; field < 28; field += 4)  // offsets from the start of the value
    if (v1[field]) v1[field] = uint8_t(v1[field] + 8);
  struct Case {
    const char* what;
    Bytes value;
    // 1234 is the owner inside the version 1 value and 1000 the uid of the file, so the number
    // tells whether the value was used or passed over.
    uint32_t owner_uid;
  } cases[] = {
      {"version 1", v1, 1234},
      {"version 1 cut short", Bytes(v1.begin(), v1.end() - 8), 1000},
      {"version 4 cut in its hash", Bytes(v4.begin(), v4.begin() + 40), 1000},
      {"version 9", samba_acl::hex("0900090000000200"), 1000},
      {"version 2 cut after its pointer", samba_acl::hex("020002000000020004"), 1000},
      {"levels differ", samba_acl::hex("0100040000000200"), 1000},
      {"empty", Bytes(), 1000},
  };
  for (size_t n = 0; n < v4.size(); ++n) {  // every cut: no read past its end
    std::vector<uint8_t> cut(v4.begin(), v4.begin() + long(n));
    size_t at = 0;
    // A cut value may still be accepted here, as this call only finds where the descriptor begins;
    // the offset must then leave at least one byte of it.
    if (samba_acl_descriptor_offset(cut.data(), cut.size(), &at)) {
      EXPECT_LT(at, n);
    }
  }
  for (const Case& c : cases) {
    ASSERT_EQ(lsetxattr(p.c_str(), kSambaAclXattrName, c.value.data(), c.value.size(), 0), 0) << c.what;
    ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd)) << c.what;
    EXPECT_EQ(sd.owner, linux_user_sid(c.owner_uid)) << c.what;
  }

  // Ours, once stored, comes first; a descriptor this server stores takes
  // the place of Samba's.
  ASSERT_EQ(lsetxattr(p.c_str(), kSambaAclXattrName, v4.data(), v4.size(), 0), 0);
  // Both attributes are now present with different owners, so the owner read back shows which one
  // wins.
  store_bytes(p, body);
  ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(sd.owner, linux_user_sid(1234));
  // With its own attribute gone, the server would read Samba's again; the next set therefore
  // starts with Samba's value in place.
  ASSERT_EQ(removexattr(p.c_str(), kSecurityXattrName), 0);
  SecurityDescriptor owner_only;
  owner_only.set_owner(linux_user_sid(1001), false);
  ASSERT_TRUE(write_file_security(p, OWNER_SECURITY_INFORMATION, owner_only));
  // With size 0 lgetxattr would return the length of an existing value, so -1 means it is gone. If
  // it were left, the old owner would come back whenever the server's own attribute is dropped.
  EXPECT_EQ(lgetxattr(p.c_str(), kSambaAclXattrName, nullptr, 0), -1);
  EXPECT_EQ(stat_of(p).st_uid, 1001u);
  ASSERT_TRUE(read_file_security(p, ALL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(sd.owner, linux_user_sid(1001));
}

}  // namespace
}  // namespace platform
