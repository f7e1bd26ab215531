// Setting owner, group and mode into descriptors, and the temporary
// access of BUILTIN\Administrators, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "identity/security_mode.h"
#include "tests/identity/security_fixture.h"

namespace identity_test {
namespace {

// Passed as uid, gid or mode, this leaves that part as it is.
constexpr uint32_t KEEP = 0xFFFFFFFF;

using WriteSecurity = SecurityFixture;

TEST_F(WriteSecurity, ModeRewritesTheClassAces) {
  struct Case {
    const char* what;
    const char* owner;
    const char* group;
    std::vector<platform::Ace> aces;
    bool directory;
    uint32_t mode;
    const char* dacl;
    uint32_t unix_mode;
  };
  // Rewritten ACEs keep their place and missing ones are appended. Owner digit 7 becomes
  // 0x001701bf: generic read, write and execute, 0x001201bf, plus DELETE 0x00010000 and WRITE_DAC
  // 0x00040000. Digit 5 is 0x001200a9. Where owner and group share a SID, both digits go to one
  // ACE: 0750 writes 7, then 5 over it, so the file reads 0550. In the merging row the G ACE gains
  // CI from its duplicate but not IO.
  const Case cases[] = {
      {"0750 without an Everyone ACE: appended, emptied and deleted again",
       O,
       G,
       {allow(O, FILE_ALL_ACCESS), allow(G, FILE_GENERIC_READ)},
       false,
       0750,
       "A O 0x001701bf, A G 0x001200a9",
       0750},
      {"0700 on a directory whose Everyone ACE is inheritable: every Everyone ACE goes",
       O,
       G,
       {allow(O, FILE_ALL_ACCESS), allow(G, FILE_GENERIC_READ), allow(W, FILE_GENERIC_READ, CI),
        deny(W, FILE_WRITE_DATA), allow(W, FILE_GENERIC_READ, CI | OI | IO)},
       true,
       0700,
       "A O 0x001701bf",
       0700},
      {"a world ACE without CONTAINER_INHERIT_ACE goes alone",
       O,
       G,
       {allow(O, FILE_ALL_ACCESS), deny(W, FILE_WRITE_DATA), allow(W, FILE_READ_DATA)},
       false,
       0700,
       "A O 0x001701bf, D W 0x00000002",
       0700},
      {"owner and group one SID: the group bits are written last",
       O,
       O,
       {allow(O, FILE_ALL_ACCESS)},
       false,
       0750,
       "A O 0x001200a9",
       0550},
      {"owner and group one SID: group bits 0 delete the ACE", O, O, {allow(O, FILE_ALL_ACCESS)}, false, 0700, "", 0},
      {"duplicates merge; the later mask is dropped",
       O,
       G,
       {allow(O, FILE_READ_DATA), allow(O, FILE_WRITE_DATA), allow(W, FILE_GENERIC_READ, CI), allow(W, FILE_READ_DATA),
        allow(G, FILE_READ_DATA), allow(G, FILE_READ_DATA, CI | IO)},
       true,
       0755,
       "A O 0x001701bf, A W/CI 0x001200a9, A G/CI 0x001200a9",
       0755},
      {"no owner: nothing to append for it",
       nullptr,
       G,
       {allow(W, FILE_ALL_ACCESS)},
       false,
       0755,
       "A W 0x001200a9, A G 0x001200a9",
       0055},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = make_with("c:\\w" + std::to_string(n++), descriptor(c.owner, c.group, c.aces), c.directory);
    // Caller uid 0 is root, which passes the owner check, so these rows test the rewriting alone.
    write_security(*env_, f, KEEP, KEEP, c.mode, 0);
    EXPECT_EQ(dacl_text(current(f)), c.dacl);
    EXPECT_EQ(mode_of(f, 0), c.unix_mode);
  }
}

TEST_F(WriteSecurity, OwnerAndGroupPassTheirAllowedAces) {
  std::string f = make_with("c:\\own", descriptor(O, G,
                                                  {allow(O, FILE_ALL_ACCESS), deny(O, FILE_WRITE_DATA),
                                                   allow(G, FILE_GENERIC_READ), allow(O, DELETE, CI)}));
  // uid 2000 and gid 70 map to O2 and G2. Allowed ACEs get the new SID and keep mask and flags,
  // the inheritable DELETE one included; the denied ACE stays with O.
  write_security(*env_, f, 2000, 70, KEEP, 0);
  platform::SecurityDescriptor sd = current(f);
  EXPECT_EQ(sd.owner.to_string(), O2);
  EXPECT_EQ(sd.group.to_string(), G2);
  EXPECT_EQ(dacl_text(sd), "A O2 0x001f01ff, D O 0x00000002, A G2 0x00120089, A O2/CI 0x00010000");
  uint32_t uid = 0, gid = 0;
  read_security_mode(*env_, f, &uid, &gid);
  EXPECT_EQ(uid, 2000u);
  EXPECT_EQ(gid, 70u);

  // A defaulted owner keeps its ACEs; an unmapped gid leaves the group.
  platform::SecurityDescriptor defaulted = descriptor(O, G, {allow(O, FILE_ALL_ACCESS)});
  defaulted.set_owner(sid(O), true);
  f = make_with("c:\\dflt", defaulted);
  write_security(*env_, f, 2000, 4242, KEEP, 0);
  sd = current(f);
  EXPECT_EQ(sd.owner.to_string(), O2);
  EXPECT_FALSE(sd.owner_defaulted());
  EXPECT_EQ(sd.group.to_string(), G);
  EXPECT_EQ(dacl_text(sd), "A O 0x001f01ff");
}

// The owner and group a file already has are no change: nothing is
// written (the change time stays); a mode with them still is.
TEST_F(WriteSecurity, TheOwnerAndGroupItHasChangeNothing) {
  std::string f = make_with("c:\\same", descriptor(O2, G2, {allow(O2, FILE_ALL_ACCESS), allow(G2, FILE_READ_DATA)}));
  const std::vector<uint8_t> before = stored_bytes(f);
  struct stat st0 {
  }, st1{};
  ASSERT_EQ(lstat(linux_path(f).c_str(), &st0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(write_security(*env_, f, 2000, 70, KEEP, 0));
  ASSERT_EQ(lstat(linux_path(f).c_str(), &st1), 0);
  EXPECT_EQ(stored_bytes(f), before);
  EXPECT_EQ(st1.st_ctim.tv_sec, st0.st_ctim.tv_sec);
  EXPECT_EQ(st1.st_ctim.tv_nsec, st0.st_ctim.tv_nsec);
  write_security(*env_, f, 2000, 70, 0700, 0);
  EXPECT_EQ(mode_of(f, 0), 0700u);
  EXPECT_EQ(current(f).owner.to_string(), O2);
  EXPECT_EQ(current(f).group.to_string(), G2);
}

TEST_F(WriteSecurity, OnlyRootOrTheOwnerChangesGroupAndMode) {
  const platform::SecurityDescriptor sd = descriptor(O2, G, {allow(O2, FILE_ALL_ACCESS), allow(G, FILE_READ_DATA)});
  // uid 1000 is not the owner (O2, uid 2000): neither group nor mode.
  std::string f = make_with("c:\\notmine", sd);
  const std::vector<uint8_t> before = stored_bytes(f);
  write_security(*env_, f, KEEP, 70, 0777, 1000);
  EXPECT_EQ(stored_bytes(f), before);
  // The owner may.
  write_security(*env_, f, KEEP, 70, 0777, 2000);
  EXPECT_EQ(current(f).group.to_string(), G2);
  EXPECT_EQ(mode_of(f, 0), 0777u);
  // An owner change comes first, and the new owner may then set the mode.
  f = make_with("c:\\taken", sd);
  // The caller, uid 1000, is not the old owner O2, yet the owner change goes through. The check
  // for the mode then runs against O, which is uid 1000; against the old owner it would fail and
  // the mode would stay 0740.
  write_security(*env_, f, 1000, KEEP, 0700, 1000);
  EXPECT_EQ(current(f).owner.to_string(), O);
  EXPECT_EQ(mode_of(f, 0), 0700u);
  // An unmapped caller other than root changes the owner only.
  f = make_with("c:\\stranger", sd);
  write_security(*env_, f, 1000, 70, 0700, 4242);
  EXPECT_EQ(current(f).owner.to_string(), O);
  EXPECT_EQ(current(f).group.to_string(), G);
  EXPECT_EQ(mode_of(f, 0), 0740u);
}

TEST_F(WriteSecurity, AnOwnerNoMapNamesChangesNothingUnlessThereIsADefaultUser) {
  const platform::SecurityDescriptor sd = descriptor(O, G, {allow(O, FILE_ALL_ACCESS)});
  std::string f = make_with("c:\\unmapped", sd);
  const std::vector<uint8_t> before = stored_bytes(f);
  // An unmapped uid stops the whole call, even the group and mode that could be set. An unmapped
  // gid, by contrast, leaves only the group unchanged.
  write_security(*env_, f, 4242, 70, 0777, 0);
  EXPECT_EQ(stored_bytes(f), before);

  // start() replaces env_ and the maps but keeps the directory. The entry with NO_ID has no uid of
  // its own; with it in place, 4242 becomes O2 and the call goes on to group and mode.
  start(identity_keys() + key_line(DEFAULT_USER_KEY) + mapping_line("dflt", NO_ID, O2));
  f = make_with("c:\\dflt", sd);
  write_security(*env_, f, 4242, 70, 0750, 0);
  EXPECT_EQ(current(f).owner.to_string(), O2);
  EXPECT_EQ(current(f).group.to_string(), G2);
  EXPECT_EQ(dacl_text(current(f)), "A O2 0x001701bf, A G2 0x001200a9");
}

TEST_F(WriteSecurity, ModeReplacesTheDeniedAcesOfOwnerAndGroupSoNtStyleReadsIt) {
  // A file without a stored descriptor: its made-up DACL denies the group
  // what the world may, so that NT style reads 0604.
  std::string f = make("c:\\posix", false, 3000, 60, 0604);
  ASSERT_EQ(mode_of(f, 1), 0604u);
  // Each write starts from the DACL the one before it left, so denials must come and go. 0604,
  // 0007 and 0705 need them, because the world has bits that the group, and for 0007 the owner
  // too, lacks. 0644, 0755 and 0060 need none. Ending with 0604 fixes the DACL compared below.
  for (uint32_t mode : {0644u, 0604u, 0060u, 0007u, 0705u, 0755u, 0604u}) {
    SCOPED_TRACE(mode);
    write_security(*env_, f, KEEP, KEEP, mode, 0);
    EXPECT_EQ(mode_of(f, 0), mode);
    EXPECT_EQ(mode_of(f, 1), mode);
    struct stat st;
    ASSERT_EQ(stat(linux_path(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);  // POSIX follows
  }
  // The denial stands before the allowed ACEs. Its mask 0x89 is generic read, 0x00120089, without
  // READ_CONTROL and SYNCHRONIZE. Group digit 0 gets no allowed ACE.
  EXPECT_EQ(dacl_text(current(f)), "D LG 0x00000089, A L 0x0017019f, A W 0x00120089");

  // Stale denials of owner and group go; other denials stay.
  f = make_with("c:\\stale", descriptor(O, G,
                                        {deny(O, FILE_WRITE_DATA), deny(O, DELETE), deny(O, FILE_READ_DATA, IO | OI),
                                         deny(O2, FILE_READ_DATA), deny(G, FILE_READ_DATA), allow(O, FILE_ALL_ACCESS),
                                         allow(W, FILE_READ_DATA)}));
  ASSERT_EQ(mode_of(f, 1), 0004u);
  write_security(*env_, f, KEEP, KEEP, 0744, 0);
  EXPECT_EQ(mode_of(f, 1), 0744u);
  // The denials for O of DELETE alone and of the inherit-only kind have no part in the mode, so
  // they are kept. No new denial is needed, as the digits 7 and 4 include the world's 4.
  EXPECT_EQ(dacl_text(current(f)),
            "D O 0x00010000, D O/IO 0x00000001, D O2 0x00000001, A O 0x001701bf, A W 0x00120089, A G 0x00120089");
}

TEST_F(WriteSecurity, AFullDaclTakesNoMoreAcesAndTheWriteStillEnds) {
  // 63 ACEs of 32 bytes and one Everyone ACE of 20: 2044 of the 2048 bytes.
  std::vector<platform::Ace> aces;
  for (uint32_t i = 0; i < 63; ++i)
    aces.push_back(platform::make_ace(platform::ACCESS_ALLOWED_ACE_TYPE, 0, FILE_READ_DATA,
                                      platform::Sid::make(5, {21, 1, 2, 100 + i})));
  aces.push_back(allow(W, FILE_ALL_ACCESS));
  std::string f = make_with("c:\\full", descriptor(O, G, aces));
  // Only 4 bytes are left, while an ACE for O or G needs 36. The Everyone ACE is already there and
  // can take its digit in place, so 0755 reads back as 0005.
  write_security(*env_, f, KEEP, KEEP, 0755, 0);
  platform::SecurityDescriptor sd = current(f);
  ASSERT_EQ(sd.present_dacl()->aces.size(), 64u);  // neither owner nor group ACE fitted
  EXPECT_EQ(sd.present_dacl()->aces.back().mask, 0x001200A9u);
  EXPECT_EQ(mode_of(f, 0), 0005u);

  // A DACL already larger than the room still has its ACEs rewritten.
  aces.resize(63);
  for (uint32_t i = 0; i < 40; ++i)
    aces.push_back(platform::make_ace(platform::ACCESS_ALLOWED_ACE_TYPE, 0, FILE_READ_DATA,
                                      platform::Sid::make(5, {21, 1, 3, 100 + i})));
  // This makes 63 + 40 + 1 = 104 ACEs, well past 2048 bytes. Mode 0700 only needs this last one
  // rewritten and adds none for group or world, so the count stays.
  aces.push_back(allow(O, FILE_READ_DATA));
  f = make_with("c:\\large", descriptor(O, G, aces));
  write_security(*env_, f, KEEP, KEEP, 0700, 0);
  EXPECT_EQ(mode_of(f, 0), 0700u);
  EXPECT_EQ(current(f).present_dacl()->aces.size(), 104u);
}

TEST_F(WriteSecurity, WithoutADaclOnlyAModeMakesOne) {
  platform::SecurityDescriptor sd = descriptor(O, G, {});
  sd.control &= uint16_t(~platform::SE_DACL_PRESENT);
  sd.dacl.reset();
  std::string f = make_with("c:\\nodacl", sd);
  // A missing DACL restricts nobody, while a new empty one would shut everyone out, so an owner
  // change alone must not create one.
  write_security(*env_, f, 2000, KEEP, KEEP, 0);
  EXPECT_EQ(current(f).owner.to_string(), O2);
  EXPECT_EQ(dacl_text(current(f)), "no DACL");
  write_security(*env_, f, KEEP, KEEP, 0640, 0);
  EXPECT_EQ(dacl_text(current(f)), "A O2 0x0017019f, A G 0x00120089");
}

TEST_F(WriteSecurity, ReadOnlyMediaAndMissingFilesAreLeftAlone) {
  make_with("e:\\cd", descriptor(O, G, {allow(O, FILE_ALL_ACCESS)}));
  const std::vector<uint8_t> before = stored_bytes("e:\\cd");
  write_security(*env_, "e:\\cd", 2000, 70, 0777, 0);
  EXPECT_EQ(stored_bytes("e:\\cd"), before);
  write_security(*env_, "c:\\missing", 2000, 70, 0777, 0);
  EXPECT_FALSE(std::filesystem::exists(linux_path("c:\\missing")));
}

TEST_F(WriteSecurity, WaitsWhileTheGateIsHeldByAWriter) {
  std::string f = make_with("c:\\gated", descriptor(O, G, {allow(O, FILE_ALL_ACCESS)}));
  gate_.enter_exclusive();
  std::atomic<bool> done{false};
  std::thread t([&] {
    write_security(*env_, f, KEEP, KEEP, 0700, 0);
    done = true;
  });
  // The pause gives the call time to reach the gate. A thread that starts late leaves done false
  // too, so a slow machine does not fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done);
  // current() reads past env_ and its gate, so it can look while the gate is held.
  EXPECT_EQ(dacl_text(current(f)), "A O 0x001f01ff");
  // This must come before join(), which would otherwise wait forever for a thread blocked at the
  // gate.
  gate_.leave_exclusive();
  t.join();
  EXPECT_EQ(dacl_text(current(f)), "A O 0x001701bf");
}

using AdminAccess = SecurityFixture;

TEST_F(AdminAccess, GrantAppendsAndRevokeRemovesEveryMatchingAce) {
  std::string f = make_with("c:\\victim", descriptor(O, G,
                                                     {allow(O, FILE_ALL_ACCESS), allow(ADM, DELETE),
                                                      allow(ADM, DELETE, CI), allow(ADM, FILE_ALL_ACCESS)}));
  grant_admin_access(*env_, f, 0x0012011E);
  EXPECT_EQ(dacl_text(current(f)),
            "A O 0x001f01ff, A ADM 0x00010000, A ADM/CI 0x00010000, A ADM 0x001f01ff, A ADM 0x0012011e");
  revoke_admin_access(*env_, f, 0x0012011E);
  EXPECT_EQ(dacl_text(current(f)), "A O 0x001f01ff, A ADM 0x00010000, A ADM/CI 0x00010000, A ADM 0x001f01ff");
  // Revoking DELETE also takes the look-alike someone else made.
  grant_admin_access(*env_, f, DELETE);
  // Trustee, mask and flags must all match: the plain DELETE ACE from the start goes with the
  // granted one, while the ACE with CI and the one with FILE_ALL_ACCESS stay, although both
  // include DELETE.
  revoke_admin_access(*env_, f, DELETE);
  EXPECT_EQ(dacl_text(current(f)), "A O 0x001f01ff, A ADM/CI 0x00010000, A ADM 0x001f01ff");
}

TEST_F(AdminAccess, DeleteForAnAdministratorsOwnerLeavesItsMode) {
  std::string f = make_with("c:\\admins", descriptor(ADM, G, {allow(ADM, FILE_ALL_ACCESS), allow(W, FILE_READ_DATA)}));
  grant_admin_access(*env_, f, DELETE);
  // The granted ACE is now the last one for the owner and would decide the owner digit if it
  // counted. A DELETE-only ACE does not count, so the 7 stays.
  EXPECT_EQ(mode_of(f, 0), 0704u);
  revoke_admin_access(*env_, f, DELETE);
  EXPECT_EQ(dacl_text(current(f)), "A ADM 0x001f01ff, A W 0x00000001");
}

TEST_F(AdminAccess, OnlyNtfsDrivesWithADaclAreChanged) {
  std::string fat = make_with("f:\\fat", descriptor(O, G, {allow(O, FILE_ALL_ACCESS)}));
  grant_admin_access(*env_, fat, DELETE);
  EXPECT_EQ(dacl_text(current(fat)), "A O 0x001f01ff");

  // Drive C is no NTFS drive in the export table's flags.
  std::string c = make_with("c:\\unmarked", descriptor(O, G, {allow(O, FILE_ALL_ACCESS)}));
  volume_flags_.set_kind(3, platform::VolumeKind::of("FAT", 255));
  grant_admin_access(*env_, c, DELETE);
  EXPECT_EQ(dacl_text(current(c)), "A O 0x001f01ff");
  volume_flags_.set_kind(3, platform::VolumeKind::of("NTFS", 255));

  platform::SecurityDescriptor open = descriptor(O, G, {});
  open.dacl.reset();  // a NULL DACL: everyone may already
  std::string null_dacl = make_with("c:\\null", open);
  const std::vector<uint8_t> before = stored_bytes(null_dacl);
  grant_admin_access(*env_, null_dacl, DELETE);
  revoke_admin_access(*env_, null_dacl, DELETE);
  EXPECT_EQ(stored_bytes(null_dacl), before);
  grant_admin_access(*env_, "c:\\missing", DELETE);
  grant_admin_access(*env_, "", DELETE);
  grant_admin_access(*env_, "9:\\x", DELETE);
}

}  // namespace
}  // namespace identity_test
