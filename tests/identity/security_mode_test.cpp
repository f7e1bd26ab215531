// Descriptors to mode bits, owner and group, in both attribute styles, on
// real files of an NTFS drive.
#include "identity/security_mode.h"

#include <gtest/gtest.h>

#include "tests/identity/security_fixture.h"

namespace identity_test {
namespace {

using ReadSecurityMode = SecurityFixture;

// Unix style takes each class from the allowed ACE of its own. NT style adds the Everyone bits to
// owner and group: owner write and world read give 0204 in Unix style, but 2|4, 0|4 and 4, so
// 0644, in NT style. A denied owner or group reads as 0 there, and a denied Everyone clears all
// three classes.
TEST_F(ReadSecurityMode, ClassAcesGiveTheModeInBothStyles) {
  struct Case {
    const char* what;
    std::vector<platform::Ace> aces;
    bool group_defaulted;
    uint32_t unix_mode;
    uint32_t nt_mode;
  };
  const Case cases[] = {
      {"owner all, group read, world read and execute",
       {allow(O, FILE_ALL_ACCESS), allow(G, FILE_GENERIC_READ), allow(W, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)},
       false,
       0745,
       0755},
      {"the same with a denied world",
       {allow(O, FILE_ALL_ACCESS), allow(G, FILE_GENERIC_READ), allow(W, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE),
        deny(W, FILE_GENERIC_WRITE)},
       false,
       0745,
       0},
      {"owner write data only, world read data",
       {allow(O, FILE_WRITE_DATA), allow(W, FILE_READ_DATA)},
       false,
       0204,
       0644},
      {"an inherit-only owner ACE is no owner ACE",
       {allow(O, FILE_ALL_ACCESS, IO), allow(W, FILE_READ_DATA)},
       false,
       0004,
       0444},
      {"a DELETE-only owner ACE is no owner ACE", {allow(O, FILE_ALL_ACCESS), allow(O, DELETE)}, false, 0700, 0700},
      {"the last owner ACE counts", {allow(O, FILE_ALL_ACCESS), allow(O, FILE_READ_DATA)}, false, 0400, 0400},
      {"a defaulted group has no group ACE", {allow(G, FILE_ALL_ACCESS), allow(W, FILE_EXECUTE)}, true, 0001, 0111},
      {"a denied owner has no bits in NT style",
       {deny(O, FILE_WRITE_DATA), allow(O, FILE_ALL_ACCESS), allow(W, FILE_READ_DATA)},
       false,
       0704,
       0044},
      {"a DELETE-only deny and an inherit-only deny do not count",
       {deny(O, DELETE), deny(W, FILE_READ_DATA, IO | CI), allow(O, FILE_ALL_ACCESS), allow(G, FILE_READ_DATA)},
       false,
       0740,
       0740},
      {"a denied group has no bits in NT style",
       {deny(G, FILE_READ_DATA), allow(G, FILE_READ_DATA), allow(W, FILE_EXECUTE)},
       false,
       0041,
       0101},
      {"an empty DACL", {}, false, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = make_with("c:\\m" + std::to_string(n++), descriptor(O, G, c.aces, c.group_defaulted));
    EXPECT_EQ(mode_of(f, 0), c.unix_mode);
    EXPECT_EQ(mode_of(f, 1), c.nt_mode);
    EXPECT_EQ(mode_of(f, 2), c.unix_mode);  // only 1 selects NT style
    // The same answer as the platform's reading, which the file layer's
    // POSIX mode follows.
    EXPECT_EQ(platform::mode_bits_from_descriptor(current(f), false), c.unix_mode);
  }
}

TEST_F(ReadSecurityMode, OwnerAndGroupBecomeMappedAutomaticOrNobodyIds) {
  // Two ways of having no list: no_dacl clears the present bit, null_dacl keeps the bit but drops
  // the ACL. Both read as mode 0, although a NULL DACL grants everyone everything, and owner and
  // group are still reported.
  platform::SecurityDescriptor no_dacl = descriptor(O, G, {});
  no_dacl.control &= uint16_t(~platform::SE_DACL_PRESENT);
  platform::SecurityDescriptor null_dacl = descriptor(O, G, {});
  null_dacl.dacl.reset();
  struct Case {
    const char* what;
    platform::SecurityDescriptor sd;
    uint32_t mode, uid, gid;
  };
  // Row order matters: the unmapped SIDs of the second row are the first to get automatic ids,
  // 65533 on both sides because uids and gids are counted apart, and the third row must find them
  // again. 65534 stands for an absent owner or group.
  const Case cases[] = {
      {"mapped owner and group", descriptor(O, G, {allow(O, FILE_ALL_ACCESS)}), 0700, 1000, 50},
      {"unmapped owner and group get automatic ids",
       descriptor("S-1-5-21-9-9-9-1", "S-1-5-21-9-9-9-2", {allow(W, FILE_READ_DATA)}), 0004, 65533, 65533},
      {"the same SIDs keep their ids", descriptor("S-1-5-21-9-9-9-1", "S-1-5-21-9-9-9-2", {}), 0, 65533, 65533},
      {"no owner, no group", descriptor(nullptr, nullptr, {allow(W, FILE_READ_DATA)}), 0004, 65534, 65534},
      {"no DACL", no_dacl, 0, 1000, 50},
      {"a NULL DACL", null_dacl, 0, 1000, 50},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = make_with("c:\\o" + std::to_string(n++), c.sd);
    // No row expects 1, so an id that is left unwritten shows up.
    uint32_t uid = 1, gid = 1;
    EXPECT_EQ(read_security_mode(*env_, f, &uid, &gid), c.mode);
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(gid, c.gid);
  }
  // A file without a stored descriptor reads as its POSIX owner, group and
  // mode; a missing one gives 0 and leaves the ids as they were.
  std::string plain = make("c:\\plain", false, 3000, 60, 0640);
  uint32_t uid = 1, gid = 1;
  EXPECT_EQ(read_security_mode(*env_, plain, &uid, &gid), 0640u);
  EXPECT_EQ(uid, 3000u);
  EXPECT_EQ(gid, 60u);
  // The three paths fail at different points: the file, its parent directory, the drive. One pair
  // of start values serves them all, since none of the calls may write to it.
  uid = gid = 12345;
  EXPECT_EQ(read_security_mode(*env_, "c:\\missing", &uid, &gid), 0u);
  EXPECT_EQ(read_security_mode(*env_, "c:\\missing\\deeper", &uid, &gid), 0u);
  EXPECT_EQ(read_security_mode(*env_, "q:\\nodrive", &uid, &gid), 0u);
  EXPECT_EQ(uid, 12345u);
  EXPECT_EQ(gid, 12345u);
}

TEST_F(ReadSecurityMode, PathsResolveAsNtDoes) {
  // On a case-sensitive Linux directory, C:\MIXED is found only by a look-up that ignores case,
  // not by opening the path as given.
  make_with("c:\\Mixed", descriptor(O, G, {allow(O, FILE_ALL_ACCESS)}));
  uint32_t uid = 0, gid = 0;
  EXPECT_EQ(read_security_mode(*env_, "C:\\MIXED", &uid, &gid), 0700u);
  EXPECT_EQ(uid, 1000u);
  // A damaged stored descriptor cannot be read.
  make("c:\\damaged");
  // Two bytes are less than the 20-byte header of a self-relative descriptor. The POSIX mode 0644
  // from make() is no substitute: the result is 0 and the uid stays at 7, as for a missing file.
  ASSERT_EQ(lsetxattr(linux_path("c:\\damaged").c_str(), platform::kSecurityXattrName, "\x01\x00", 2, 0), 0);
  uid = gid = 7;
  EXPECT_EQ(read_security_mode(*env_, "c:\\damaged", &uid, &gid), 0u);
  EXPECT_EQ(uid, 7u);
}

}  // namespace
}  // namespace identity_test
