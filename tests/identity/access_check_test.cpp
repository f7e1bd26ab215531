// Admitting callers and the read/write/execute/owner check, on NTFS by the
// descriptor's mode bits and elsewhere by the DOS attributes.
#include <gtest/gtest.h>

#include <vector>

#include "identity/security_mode.h"
#include "tests/identity/security_fixture.h"

namespace identity_test {
namespace {

using AdmitCaller = SecurityFixture;

// A mapped uid passes unchanged. An unmapped one, uid 0 included, is admitted as the default user
// where one is set and refused otherwise. The default user's own value holds NO_ID, so its uid has
// to come from the ordinary mapping of the same SID: O2 gives 2000. A default SID without a
// mapping still admits the caller, but with NO_ID as uid.
TEST_F(AdmitCaller, MappedCallersOrTheDefaultUser) {
  struct Case {
    const char* what;
    std::string default_user;  // registry text
    uint32_t uid;
    int admitted;
    // Compared on refusal too: caller 4242 is turned away with 0, and the credential handed back
    // still carries 4242.
    uint32_t uid_after;
  };
  const std::string du = key_line(DEFAULT_USER_KEY);
  const Case cases[] = {
      {"mapped", "", 1000, 1, 1000},
      {"unmapped", "", 4242, 0, 4242},
      {"uid 0 unmapped, no default user", "", 0, 0, 0},
      {"uid 0 becomes the mapped default user", du + mapping_line("d", NO_ID, O2), 0, 1, 2000},
      {"a mapped caller keeps its uid", du + mapping_line("d", NO_ID, O2), 1000, 1, 1000},
      {"an unmapped default user", du + mapping_line("d", NO_ID, "S-1-5-21-1-1-1-1"), 4242, 1, NO_ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In registry text a value line belongs to the key line before it, so the default user's key
    // and value are appended together as a section of their own.
    start(identity_keys() + c.default_user);
    rpc::Credential admitted;
    EXPECT_EQ(admit_caller(*env_, caller(c.uid, 50), &admitted), c.admitted);
    EXPECT_EQ(admitted.uid, c.uid_after);
  }
}

// The descriptor lets in O alone, uid 1000. Uid 0 passes the check regardless, but admission turns
// it into the default user with uid 2000, who is not the owner and is refused the same read.
// Checking access with the credential as sent, not the admitted one, would give root its full
// rights.
TEST_F(AdmitCaller, AnAdmittedRootLosesItsPrivileges) {
  start(identity_keys() + key_line(DEFAULT_USER_KEY) + mapping_line("d", NO_ID, O2));
  std::string f = make_with("c:\\private", descriptor(O, G, {allow(O, FILE_ALL_ACCESS)}));
  auto req = request();
  rpc::Credential root = caller(0, 0), admitted;
  EXPECT_EQ(check_access(*env_, handle(f), root, identity::WANT_READ, req.get()), 1);
  ASSERT_EQ(admit_caller(*env_, root, &admitted), 1);
  EXPECT_EQ(check_access(*env_, handle(f), admitted, identity::WANT_READ, req.get()), 0);
}

using CheckAccess = SecurityFixture;

// Owner is decided by uid, group by the gid or the auxiliary list. The wanted bits are
// alternatives, so one granted bit is enough. Owner cases carry gid 1, so that group rights cannot
// explain their result.
TEST_F(CheckAccess, NtfsGrantsTheCallersClassOfTheModeBits) {
  // Mode 0754: owner O (1000), group G (50).
  std::string f =
      make_with("c:\\file", descriptor(O, G,
                                       {allow(O, FILE_ALL_ACCESS), allow(G, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE),
                                        allow(W, FILE_GENERIC_READ)}));
  // Reads as mode 0420: the owner may only read and the group may only write. With WANT_OWNER |
  // WANT_WRITE the group member gets in by the write bit, and the owner by ownership although his
  // own class has no write bit.
  std::string rw =
      make_with("c:\\groupw", descriptor(O, G, {allow(O, FILE_GENERIC_READ), allow(G, FILE_GENERIC_WRITE)}));
  struct Case {
    const char* what;
    std::string path;
    uint32_t uid, gid;
    std::vector<uint32_t> aux;  // empty: no list
    uint32_t wanted;
    int allowed;
  };
  const Case cases[] = {
      {"owner acts as owner", f, 1000, 1, {}, identity::WANT_OWNER, 1},
      {"owner writes", f, 1000, 1, {}, identity::WANT_WRITE, 1},
      {"group member may not write", f, 2000, 50, {}, identity::WANT_WRITE, 0},
      {"group member may execute", f, 2000, 50, {}, identity::WANT_EXECUTE, 1},
      {"group member is no owner", f, 2000, 50, {}, identity::WANT_OWNER, 0},
      {"member through the auxiliary list", f, 2000, 7, {9, 50}, identity::WANT_EXECUTE, 1},
      {"other reads", f, 2000, 7, {9, 10}, identity::WANT_READ, 1},
      {"other may not execute", f, 2000, 7, {}, identity::WANT_EXECUTE, 0},
      {"any one wanted bit suffices", f, 2000, 7, {}, identity::WANT_EXECUTE | identity::WANT_READ, 1},
      {"uid 0 may everything", f, 0, 0, {}, identity::WANT_OWNER | identity::WANT_WRITE, 1},
      {"WRITE's owner-or-write lets a writing group member in",
       rw,
       2000,
       50,
       {},
       identity::WANT_OWNER | identity::WANT_WRITE,
       1},
      {"the owner of a read-only mode may still write as owner",
       rw,
       1000,
       1,
       {},
       identity::WANT_OWNER | identity::WANT_WRITE,
       1},
      {"a missing file grants nothing", "c:\\missing", 1000, 50, {}, identity::WANT_READ | identity::WANT_OWNER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = request();
    EXPECT_EQ(check_access(*env_, handle(c.path), caller(c.uid, c.gid, c.aux), c.wanted, req.get()), c.allowed);
  }
  // A handle that names nothing known grants nothing on NTFS.
  auto req = request();
  fs::NfsFileHandle unknown{};
  unknown.drive = 3;
  memset(unknown.name, 'x', sizeof unknown.name);  // not terminated: no handle of ours
  // Uid 1000 with gid 50 is the owner of c:\file above, so this refusal comes from the handle and
  // not from the caller's class.
  EXPECT_EQ(check_access(*env_, unknown, caller(1000, 50), identity::WANT_READ, req.get()), 0);
  // (An auxiliary count beyond the credential's 16 is refused where the
  // credential is decoded: tests/rpc/credential_test.cpp.)
}

// The caller is the unmapped 4242 throughout, as identity plays no part here. What is refused is
// writing a read-only file; its other rights remain. A missing file is allowed even for writing,
// the opposite of the NTFS result.
TEST_F(CheckAccess, OtherVolumesGoByTheDosAttributes) {
  make("f:\\ro.txt");
  ASSERT_TRUE(files_->set_file_attributes("f:\\ro.txt", platform::FILE_ATTRIBUTE_READONLY));
  make("f:\\rw.txt");
  make("f:\\dir", true);
  // Asserted because a directory without the attribute may be written as well: if setting it
  // failed, the case below would pass without testing anything.
  ASSERT_TRUE(files_->set_file_attributes("f:\\dir", platform::FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char* path;
    uint32_t wanted;
    int allowed;
  };
  const Case cases[] = {
      {"f:\\ro.txt", identity::WANT_WRITE, 0}, {"f:\\ro.txt", identity::WANT_OWNER, 1},
      {"f:\\ro.txt", identity::WANT_READ, 1},  {"f:\\ro.txt", identity::WANT_EXECUTE, 1},
      {"f:\\rw.txt", identity::WANT_WRITE, 1}, {"f:\\rw.txt", identity::WANT_READ, 1},
      {"f:\\dir", identity::WANT_WRITE, 1},    {"f:\\missing", identity::WANT_WRITE, 1},
  };
  for (const Case& c : cases) {
    // Several cases share a path, so the wanted mask is needed to tell them apart in a failure.
    SCOPED_TRACE(std::string(c.path) + " wanted " + std::to_string(c.wanted));
    EXPECT_EQ(check_access(*env_, handle(c.path), caller(4242, 4242), c.wanted, request().get()), c.allowed);
  }
}

}  // namespace
}  // namespace identity_test
