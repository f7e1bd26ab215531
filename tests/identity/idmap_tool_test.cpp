// The mapping tool zrwinsvr-idmap, run on registry files of its own with
// test accounts (nss_wrapper); the files are read back as the server
// reads them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "identity/identity_maps.h"
#include "tests/identity/identity_fixture.h"
#include "tests/support/nss_wrapper.h"

namespace identity_test {
namespace {

// Drives the tool as a separate process and judges it by its exit status, its output and the
// registry file it leaves behind. The expected SIDs follow from the account texts here: a user's
// is S-1-22-1- and the Linux uid, a group's S-1-22-2- and the gid, so alice is S-1-22-1-1000 and
// staff S-1-22-2-50. The fixture writes a small registry file before each test, and its helpers
// load that file afresh on each call, so they see what the last run stored. Status 0 means done, 1
// a request that could not be carried out and 2 a malformed command line.
constexpr char kPasswd[] =
    "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n"
    "guest:x:1500:100:Guest:/home/guest:/bin/sh\n";
// No group is called alice and no user staff; the refusal cases below depend on that.
constexpr char kGroup[] =
    "users:x:100:\n"
    "staff:x:50:alice,bob\n";

class IdmapTool : public ::testing::Test {
 protected:
  // The Refresh value has nothing to do with mappings. It is there so that a test can show that
  // the tool keeps settings it does not handle.
  void SetUp() override {
    path_ = dir_.path() + "/registry.reg";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool opens it.
    std::ofstream(path_)
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]\n"
           "\"Refresh\"=dword:00000002\n";
  }
  // Runs the tool on the registry file; its exit status.
  int run(std::vector<std::string> args, std::string* out = nullptr) {
    // The registry option stands before the test's arguments, so an empty list still runs the
    // tool, with no command.
    std::vector<std::string> argv = {ZR_IDMAP_TOOL, "--registry", path_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    return nss_test::run_program(argv, accounts_.environment(), out ? out : &ignored);
  }
  std::string file_text() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Loads a new Registry each time, since the tool changes the file from another process and an
  // object loaded earlier would hold the old values.
  std::unique_ptr<platform::Registry> read_back() {
    auto reg = std::make_unique<platform::Registry>(path_);
    std::string err;
    EXPECT_TRUE(reg->load(&err)) << err;
    return reg;
  }
  // The values of a key as "name type hex-data" lines.
  std::string values_of(const char* key) {
    std::string out;
    for (const platform::RegValue& v : read_back()->enum_values(key))
      out += v.name + " " + std::to_string(v.type) + " " + hex_data(v.data, "") + "\n";
    return out;
  }
  // Builds the line that values_of gives for a mapping, where 3 is REG_BINARY. For staff with id
  // 50 it starts "staff 3 32,00,00,00," and goes on with the SID bytes.
  static std::string value(const std::string& name, uint32_t id, const char* sid_text) {
    return name + " 3 " + hex_data(encode_mapping_value(id, sid(sid_text)), "") + "\n";
  }

  TempDir dir_;
  nss_test::AccountFiles accounts_{kPasswd, kGroup};
  std::string path_;
};

TEST_F(IdmapTool, AddsAndRemovesMappingsInTheServersLayout) {
  EXPECT_EQ(run({"add-user", "alice", "1000"}), 0);
  // 4000000000 is above 2147483647, the signed 32-bit limit, so ids have to be handled as unsigned
  // from the command line to the file.
  EXPECT_EQ(run({"add-user", "FILESERV\\bob", "4000000000"}), 0);
  EXPECT_EQ(run({"add-group", "staff", "50"}), 0);
  EXPECT_EQ(run({"add-user", "alice", "1002"}), 0);  // replaces, in place
  // Two numbers meet in one value: alice's SID keeps her Linux uid 1000, while the stored id is
  // the 1002 given last. She stays ahead of bob because the value was replaced and not added anew.
  EXPECT_EQ(values_of(UID_MAPPING_KEY),
            value("alice", 1002, "S-1-22-1-1000") + value("FILESERV\\bob", 4000000000u, "S-1-22-1-1001"));
  EXPECT_EQ(values_of(GID_MAPPING_KEY), value("staff", 50, "S-1-22-2-50"));

  // The server's maps over the file.
  identity::IdentityLocks lock;
  auto reg = read_back();
  IdentityMaps maps(*reg, lock);
  maps.load_default_user();
  maps.load_identity_maps();
  // Held to the end of the test, because sid_for_gid returns a pointer that is read after the
  // call.
  platform::CriticalSectionLock g(maps.lock());
  EXPECT_EQ(maps.uid_for_sid(sid("S-1-22-1-1001")), 4000000000u);
  ASSERT_NE(maps.sid_for_gid(50), nullptr);
  EXPECT_EQ(maps.sid_for_gid(50)->to_string(), "S-1-22-2-50");

  std::string listing;
  EXPECT_EQ(run({"list"}, &listing), 0);
  EXPECT_NE(listing.find("FILESERV\\bob"), std::string::npos) << listing;
  EXPECT_NE(listing.find("4000000000  S-1-22-1-1001 (FILESERV\\bob)"), std::string::npos) << listing;
  // The group was added as plain staff, yet the listing shows it with the computer name in front.
  EXPECT_NE(listing.find("50  S-1-22-2-50 (FILESERV\\staff)"), std::string::npos) << listing;

  EXPECT_EQ(run({"remove-user", "ALICE"}), 0);  // names compare as the registry does
  // The mapping went with the line before, and removing what is not there counts as a failure.
  EXPECT_EQ(run({"remove-user", "alice"}), 1);
  EXPECT_EQ(run({"remove-group", "staff"}), 0);
  EXPECT_EQ(values_of(UID_MAPPING_KEY), value("FILESERV\\bob", 4000000000u, "S-1-22-1-1001"));
  EXPECT_EQ(values_of(GID_MAPPING_KEY), "");
  // Other settings stay.
  uint32_t refresh = 0;
  EXPECT_TRUE(
      read_back()->query_dword("HKLM\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion", "Refresh", &refresh));
  EXPECT_EQ(refresh, 2u);
}

// There is one default user at a time, so alice takes the place of guest. Clearing removes the
// whole key and also an entry in UidMapping that carries NO_ID, while alice's real mapping to 1000
// remains.
TEST_F(IdmapTool, SetsAndClearsTheDefaultUser) {
  EXPECT_EQ(run({"add-user", "alice", "1000"}), 0);
  EXPECT_EQ(run({"set-default-user", "guest"}), 0);
  EXPECT_EQ(run({"set-default-user", "alice"}), 0);
  EXPECT_EQ(values_of(DEFAULT_USER_KEY), value("alice", NO_ID, "S-1-22-1-1000"));
  {
    identity::IdentityLocks lock;
    auto reg = read_back();
    IdentityMaps maps(*reg, lock);
    maps.load_default_user();
    maps.load_identity_maps();
    platform::CriticalSectionLock g(maps.lock());
    ASSERT_NE(maps.default_sid(), nullptr);
    EXPECT_EQ(maps.default_sid()->to_string(), "S-1-22-1-1000");
    // The default user's value holds NO_ID, so this 1000 comes from the mapping added for alice at
    // the start.
    EXPECT_EQ(maps.default_uid(), 1000u);
  }
  // A default user written into UidMapping by hand goes as well.
  {
    auto reg = read_back();
    ASSERT_TRUE(reg->set_value(UID_MAPPING_KEY,
                               {"guest", platform::REG_BINARY, encode_mapping_value(NO_ID, sid("S-1-22-1-1500"))}));
  }
  std::string out;
  EXPECT_EQ(run({"clear-default-user"}, &out), 0);
  EXPECT_EQ(out, "default user cleared\n");
  EXPECT_FALSE(read_back()->key_exists(DEFAULT_USER_KEY));
  EXPECT_EQ(values_of(UID_MAPPING_KEY), value("alice", 1000, "S-1-22-1-1000"));
  // Clearing twice is no error: the status stays 0 and only the message differs.
  EXPECT_EQ(run({"clear-default-user"}, &out), 0);
  EXPECT_EQ(out, "there was no default user\n");
}

// Unknown accounts, the wrong kind of account, a foreign domain and a missing mapping give 1. Bad
// numbers, missing arguments and unknown commands or options give 2. 4294967295 would fit in 32
// bits but is still refused as an id.
TEST_F(IdmapTool, RefusesBadRequestsWithoutTouchingTheFile) {
  const std::string before = file_text();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"add-user", "nobody-here", "5"}, 1},
      {{"add-group", "alice", "5"}, 1},  // alice is no group
      {{"add-user", "staff", "5"}, 1},
      {{"add-user", "OTHER\\alice", "5"}, 1},
      {{"add-user", "alice", "4294967295"}, 2},
      {{"add-user", "alice", "-1"}, 2},
      {{"add-user", "alice", "12x"}, 2},
      {{"add-user", "alice"}, 2},
      {{"remove-group", "staff"}, 1},
      {{"set-default-user", "staff"}, 1},
      {{"frobnicate"}, 2},
      {{"--bogus", "list"}, 2},
      {{}, 2},
  };
  for (const Case& c : cases) {
    // The last case has no arguments, and indexing an empty vector would be undefined.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    EXPECT_EQ(run(c.args), c.status);
  }
  EXPECT_EQ(file_text(), before);

  // A file the registry cannot read is never written over.
  std::ofstream(path_, std::ios::trunc) << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\nthis is no value\n";
  const std::string damaged = file_text();
  // The same request succeeds on a readable file in the tests above, so the status 1 is due to the
  // damaged line.
  EXPECT_EQ(run({"add-user", "alice", "1000"}), 1);
  EXPECT_EQ(file_text(), damaged);

  std::string help;
  // Run without the registry option, as help has to work without being told of a registry file.
  EXPECT_EQ(nss_test::run_program({ZR_IDMAP_TOOL, "--help"}, accounts_.environment(), &help), 0);
  EXPECT_NE(help.find("add-user NAME UID"), std::string::npos);
}

// The option is left out here and the variable names the file instead. The account settings stay
// in the environment, since the tool still has to find the group users.
TEST_F(IdmapTool, FindsTheRegistryThroughTheEnvironment) {
  std::vector<std::string> env = accounts_.environment();
  env.push_back("ZRWINSVR_REGISTRY=" + path_);
  EXPECT_EQ(nss_test::run_program({ZR_IDMAP_TOOL, "add-group", "users", "100"}, env, nullptr), 0);
  EXPECT_EQ(values_of(GID_MAPPING_KEY), value("users", 100, "S-1-22-2-100"));
}

}  // namespace
}  // namespace identity_test
