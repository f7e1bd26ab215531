// Account look-ups against test passwd and group files through nss_wrapper.
// nss_wrapper must be preloaded before the process starts, so each test
// runs itself again in a child process with LD_PRELOAD and the wrapper's
// variables set; the parent only checks that the child passed.
#include <gtest/gtest.h>

#include "platform/nt_errors.h"
#include "platform/security/accounts.h"
#include "tests/support/nss_wrapper.h"

namespace platform {
namespace {

// Checks the translation between account names and SIDs, the domain controller answer and the
// group list of a user against a small fixed set of accounts. Each test starts with
// under_nss_wrapper() and returns at once when that gives false, so its body runs only where the
// accounts and host name are in force. The expected values follow from the two tables here: a
// user's SID ends in the uid under S-1-22-1, a group's in the gid under S-1-22-2. Changing a line
// in either table changes what several tests expect.
constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n";
// The name bob is both a user and a group with the number 1001, which makes the caller's
// preference visible. Alice is not listed as a member of users, although 100 is her primary group.
constexpr char kGroup[] =
    "root:x:0:\n"
    "users:x:100:\n"
    "bob:x:1001:\n"
    "staff:x:50:alice,bob\n"
    "developers:x:60:alice\n";

// True in the child, where the test body runs under nss_wrapper with these
// accounts and the host name fileserv.example.org.
bool under_nss_wrapper() { return nss_test::under_nss_wrapper(kPasswd, kGroup); }

TEST(AccountsNss, ComputerNameIsTheShortHostNameInCapitals) {
  if (!under_nss_wrapper()) return;
  // The host name fileserv.example.org is cut at its first dot and put in capitals. The same
  // string is the domain of local accounts in the tests below.
  EXPECT_EQ(computer_name(), "FILESERV");
}

TEST(AccountsNss, LookupAccountName) {
  if (!under_nss_wrapper()) return;
  struct Case {
    // An empty string asks the computer itself. Its own name is accepted too, in either case and
    // with or without the leading backslashes.
    const char* system;
    const char* name;
    // The preference sets which kind wins and does not filter: "users" is found as a group under
    // kUser, while "bob" gives S-1-22-1-1001 under kUser and S-1-22-2-1001 under kGroup.
    AccountPreference prefer;
    const char* sid;  // nullptr: not found
    SidNameUse use;
    const char* domain;
    // Compared only in the cases that expect no account. A name that cannot be mapped and a system
    // that is not this computer have different errors.
    uint32_t error;
  };
  const auto U = AccountPreference::kUser, G = AccountPreference::kGroup;
  // A domain in front of the name restricts where it is looked for. "administrators" alone is
  // found in BUILTIN, but "FILESERV\Administrators" is not found, as the alias does not belong to
  // the computer's domain.
  const Case cases[] = {
      {"", "alice", U, "S-1-22-1-1000", SidTypeUser, "FILESERV", 0},
      {"", "ALICE", U, "S-1-22-1-1000", SidTypeUser, "FILESERV", 0},
      {"", "fileserv\\Alice", U, "S-1-22-1-1000", SidTypeUser, "FILESERV", 0},
      {"", "OTHER\\alice", U, nullptr, SidTypeUnknown, "", ERROR_NONE_MAPPED},
      {"", "users", U, "S-1-22-2-100", SidTypeGroup, "FILESERV", 0},
      {"", "bob", U, "S-1-22-1-1001", SidTypeUser, "FILESERV", 0},
      {"", "bob", G, "S-1-22-2-1001", SidTypeGroup, "FILESERV", 0},
      {"", "alice", G, "S-1-22-1-1000", SidTypeUser, "FILESERV", 0},  // no group alice: the user
      {"", "Everyone", U, "S-1-1-0", SidTypeWellKnownGroup, "", 0},
      {"", "\\everyone", G, "S-1-1-0", SidTypeWellKnownGroup, "", 0},
      {"", "BUILTIN\\Administrators", U, "S-1-5-32-544", SidTypeAlias, "BUILTIN", 0},
      {"", "administrators", G, "S-1-5-32-544", SidTypeAlias, "BUILTIN", 0},
      {"", "FILESERV\\Administrators", U, nullptr, SidTypeUnknown, "", ERROR_NONE_MAPPED},
      {"", "BUILTIN", U, "S-1-5-32", SidTypeDomain, "BUILTIN", 0},
      {"", "NT AUTHORITY\\SYSTEM", U, "S-1-5-18", SidTypeWellKnownGroup, "NT AUTHORITY", 0},
      {"", "fileserv", U, "S-1-22-1", SidTypeDomain, "FILESERV", 0},
      {"", "FILESERV\\FILESERV", U, "S-1-22-1", SidTypeDomain, "FILESERV", 0},
      {"", "nobody-here", U, nullptr, SidTypeUnknown, "", ERROR_NONE_MAPPED},
      {"", "", U, nullptr, SidTypeUnknown, "", ERROR_NONE_MAPPED},
      {"", "FILESERV\\", U, nullptr, SidTypeUnknown, "", ERROR_NONE_MAPPED},
      {"\\\\FILESERV", "alice", U, "S-1-22-1-1000", SidTypeUser, "FILESERV", 0},
      {"fileserv", "alice", U, "S-1-22-1-1000", SidTypeUser, "FILESERV", 0},
      {"\\\\OTHER", "alice", U, nullptr, SidTypeUnknown, "", RPC_S_SERVER_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    AccountInfo info;
    // Clears the error of an earlier case, which could otherwise satisfy the check below without
    // the call having set anything.
    set_last_error(0);
    bool found = lookup_account_name(c.system, c.name, &info, c.prefer);
    if (c.sid == nullptr) {
      EXPECT_FALSE(found) << c.name;
      EXPECT_EQ(get_last_error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.system << " " << c.name;
    EXPECT_EQ(info.sid.to_string(), c.sid) << c.name;
    EXPECT_EQ(info.use, c.use) << c.name;
    EXPECT_EQ(info.domain, c.domain) << c.name;
  }
  // A zero byte does not cut a name short.
  AccountInfo info;
  // The explicit length of 10 keeps the zero byte and "junk" in the string. Cut at the zero it
  // would read "alice" and be found.
  EXPECT_FALSE(lookup_account_name("", std::string("alice\0junk", 10), &info));
  EXPECT_EQ(get_last_error(), ERROR_NONE_MAPPED);
}

TEST(AccountsNss, LookupAccountSid) {
  if (!under_nss_wrapper()) return;
  struct Case {
    const char* sid;
    const char* name;  // nullptr: not found
    const char* domain;
    SidNameUse use;
  };
  // User and group numbers are kept apart: 1000 is a uid but not a gid, so S-1-22-2-1000 has no
  // name although S-1-22-1-1000 is alice. S-1-22-2 without a number stands for the computer's
  // domain.
  const Case cases[] = {
      {"S-1-22-1-1000", "alice", "FILESERV", SidTypeUser}, {"S-1-22-2-1001", "bob", "FILESERV", SidTypeGroup},
      {"S-1-22-2-50", "staff", "FILESERV", SidTypeGroup},  {"S-1-22-1-0", "root", "FILESERV", SidTypeUser},
      {"S-1-22-1-4242", nullptr, "", SidTypeUnknown},      {"S-1-22-2-1000", nullptr, "", SidTypeUnknown},
      {"S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},  {"S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
      {"S-1-5-32", "BUILTIN", "BUILTIN", SidTypeDomain},   {"S-1-22-2", "FILESERV", "FILESERV", SidTypeDomain},
      {"S-1-5-21-1-2-3-500", nullptr, "", SidTypeUnknown},
  };
  for (const Case& c : cases) {
    Sid sid;
    ASSERT_TRUE(Sid::from_string(c.sid, &sid));
    AccountInfo info;
    bool found = lookup_account_sid("", sid, &info);
    if (c.name == nullptr) {
      EXPECT_FALSE(found) << c.sid;
      EXPECT_EQ(get_last_error(), ERROR_NONE_MAPPED) << c.sid;
      continue;
    }
    ASSERT_TRUE(found) << c.sid;
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.domain, c.domain);
    EXPECT_EQ(info.use, c.use) << c.sid;
  }
  AccountInfo info;
  // A default-made Sid is reported as invalid, which is a different error from a well-formed one
  // that has no name.
  EXPECT_FALSE(lookup_account_sid("", Sid(), &info));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_SID);
  // world_sid() has a name on this computer, as the table shows, so the error here comes from the
  // system name alone.
  EXPECT_FALSE(lookup_account_sid("\\\\OTHER", world_sid(), &info));
  EXPECT_EQ(get_last_error(), RPC_S_SERVER_UNAVAILABLE);
}

TEST(AccountsNss, DomainControllerOfTheComputerItself) {
  if (!under_nss_wrapper()) return;
  // A marker value: the four failing calls must leave the caller's string as it was. This function
  // returns its status directly, so the last error is not consulted.
  std::string dc = "unchanged";
  EXPECT_EQ(net_get_dc_name("", "OTHERDOM", &dc), NERR_DCNotFound);
  EXPECT_EQ(net_get_dc_name("", "", &dc), NERR_DCNotFound);
  // BUILTIN is a domain to the name look-up but has no controller here.
  EXPECT_EQ(net_get_dc_name("", "BUILTIN", &dc), NERR_DCNotFound);
  EXPECT_EQ(net_get_dc_name("\\\\OTHER", "FILESERV", &dc), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(dc, "unchanged");
  ASSERT_EQ(net_get_dc_name("", "fileserv", &dc), NERR_Success);
  EXPECT_EQ(dc, "\\\\FILESERV");
  // The answer names a system that the look-ups accept.
  AccountInfo info;
  // The returned name goes back in with its backslashes. With kGroup preferred, bob must resolve
  // to the group 1001 and not to the user of the same number.
  ASSERT_TRUE(lookup_account_name(dc, "FILESERV\\bob", &info, AccountPreference::kGroup));
  EXPECT_EQ(info.sid, linux_group_sid(1001));
}

TEST(AccountsNss, GroupsOfAUser) {
  if (!under_nss_wrapper()) return;
  std::vector<uint32_t> gids;
  ASSERT_TRUE(user_group_ids("alice", 100, &gids));
  // The gid passed in comes first, followed by the groups that list the user as a member, staff
  // (50) and developers (60).
  EXPECT_EQ(gids, (std::vector<uint32_t>{100, 50, 60}));
  ASSERT_TRUE(user_group_ids("bob", 1001, &gids));
  // The same vector is used again and must hold just bob's two groups, so a call replaces the old
  // contents and does not append.
  EXPECT_EQ(gids, (std::vector<uint32_t>{1001, 50}));
  // An unknown user is not a failure; the result is the passed gid by itself.
  ASSERT_TRUE(user_group_ids("nobody-here", 7, &gids));
  EXPECT_EQ(gids, (std::vector<uint32_t>{7}));
}

}  // namespace
}  // namespace platform
