// Account look-ups and the MAPID list against test accounts (nss_wrapper,
// computer name FILESERV) and a real registry file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/identity_maps.h"
#include "tests/identity/identity_fixture.h"
#include "tests/support/nss_wrapper.h"

namespace identity_test {
namespace {

constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n"
    "guest:x:1500:100:Guest:/home/guest:/bin/sh\n";
constexpr char kGroup[] =
    "root:x:0:\n"
    "users:x:100:\n"
    "bob:x:1001:\n"
    "staff:x:50:alice,bob\n";

bool under_nss_wrapper() { return nss_test::under_nss_wrapper(kPasswd, kGroup); }

TEST(LookupAccount, AcceptsTheTypesOfItsKindOnTheDomainsController) {
  if (!under_nss_wrapper()) return;
  struct Case {
    const char* name;
    bool group;
    const char* sid;  // nullptr: not found
  };
  const Case cases[] = {
      {"alice", false, "S-1-22-1-1000"},
      {"FILESERV\\alice", false, "S-1-22-1-1000"},  // the domain's controller is this machine
      {"fileserv\\alice", false, "S-1-22-1-1000"},
      {"\\\\FILESERV\\alice", false, "S-1-22-1-1000"},  // a server name is the system
      {"\\alice", false, "S-1-22-1-1000"},              // an empty domain: this machine
      {"OTHER\\alice", false, nullptr},                 // no controller for that domain
      {"\\\\ELSEWHERE\\alice", false, nullptr},         // a system out of reach
      {"alice", true, nullptr},                         // a user is no group
      {"staff", false, nullptr},                        // a group is no user
      {"staff", true, "S-1-22-2-50"},
      {"bob", true, "S-1-22-2-1001"},  // user and group: the kind asked for
      {"bob", false, "S-1-22-1-1001"},
      {"Everyone", true, "S-1-1-0"},  // well-known group
      {"Everyone", false, nullptr},
      {"Administrators", false, "S-1-5-32-544"},  // aliases suit both
      {"Administrators", true, "S-1-5-32-544"},
      {"FILESERV", false, nullptr},  // a domain, and so is FILESERV\FILESERV
      {"BUILTIN", true, nullptr},
      {"nobody-here", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.group ? " (group)" : " (user)"));
    platform::AccountInfo info;
    bool found = lookup_account(c.name, c.group, &info);
    EXPECT_EQ(found, c.sid != nullptr);
    if (found && c.sid) {
      EXPECT_EQ(info.sid.to_string(), c.sid);
    }
  }
  std::string system = "unchanged";
  EXPECT_EQ(domain_controller_name("", &system), 1);
  EXPECT_EQ(system, "");
  EXPECT_EQ(domain_controller_name("\\\\SERVER", &system), 1);
  EXPECT_EQ(system, "\\\\SERVER");
  EXPECT_EQ(domain_controller_name("fileserv", &system), 1);
  EXPECT_EQ(system, "\\\\FILESERV");
  EXPECT_EQ(domain_controller_name("OTHER", &system), 0);
}

using ResolveMapRequests = MapsFixture;

TEST_F(ResolveMapRequests, AnswersEachItemInPlace) {
  if (!under_nss_wrapper()) return;
  load(key_line(UID_MAPPING_KEY) + mapping_line("Alice", 1000, "S-1-22-1-1000") +
       mapping_line("guest", NO_ID, "S-1-22-1-1500") + mapping_line("ghost", 4000, "S-1-5-21-1-2-3-4") +
       key_line(GID_MAPPING_KEY) + mapping_line("staff", 50, "S-1-22-2-50"));
  struct Item {
    uint32_t kind;
    uint32_t id;
    const char* name;  // nullptr: none
    uint32_t want_kind;
    uint32_t want_id;
    const char* want_name;
  };
  const uint32_t R = MAP_RESOLVED;
  const Item items[] = {
      {MAP_REQ_UID, 1000, nullptr, MAP_REQ_UID | R, 1000, "alice"},  // the account's own name
      {MAP_REQ_UID, 4242, nullptr, MAP_REQ_UID, 4242, nullptr},      // unmapped
      {MAP_REQ_UID, 4000, nullptr, MAP_REQ_UID, 4000, nullptr},      // mapped, but no such account
      {MAP_REQ_GID, 50, nullptr, MAP_REQ_GID | R, 50, "staff"},
      {MAP_REQ_UNAME, 7, "ALICE", MAP_REQ_UNAME | R, 1000, "ALICE"},                   // the value of that name
      {MAP_REQ_UNAME, 7, "FILESERV\\bob", MAP_REQ_UNAME | R, 65533, "FILESERV\\bob"},  // looked up
      {MAP_REQ_UNAME, 7, "\\\\FILESERV\\bob", MAP_REQ_UNAME | R, 65533, "\\\\FILESERV\\bob"},
      {MAP_REQ_UNAME, 7, "OTHER\\bob", MAP_REQ_UNAME, 7, "OTHER\\bob"},
      {MAP_REQ_UNAME, 7, "staff", MAP_REQ_UNAME, 7, "staff"},
      {MAP_REQ_UNAME, 7, "guest", MAP_REQ_UNAME | R, 65532, "guest"},  // the default-user marker is no uid
      {MAP_REQ_UNAME, 7, nullptr, MAP_REQ_UNAME, 7, nullptr},
      {MAP_REQ_GNAME, 7, "STAFF", MAP_REQ_GNAME | R, 50, "STAFF"},
      {MAP_REQ_GNAME, 7, "users", MAP_REQ_GNAME | R, 65533, "users"},
      {MAP_REQ_GNAME, 7, "Everyone", MAP_REQ_GNAME | R, 65532, "Everyone"},
      {MAP_REQ_GNAME, 7, "alice", MAP_REQ_GNAME, 7, "alice"},
      {7, 1000, nullptr, 7, 1000, nullptr},
      {MAP_REQ_UID | R, 1000, nullptr, MAP_REQ_UID | R, 1000, nullptr},  // an unknown kind
  };
  std::vector<MapRequest> list(std::size(items));
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].kind = items[i].kind;
    list[i].id = items[i].id;
    if (items[i].name) list[i].name = items[i].name;
    list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  }
  maps_->resolve_map_requests(&list[0]);
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_EQ(list[i].kind, items[i].want_kind);
    EXPECT_EQ(list[i].id, items[i].want_id);
    EXPECT_EQ(list[i].name.value_or("(none)"), items[i].want_name ? items[i].want_name : "(none)");
  }
  // The ids handed out are kept for the next sighting.
  platform::CriticalSectionLock g(maps_->lock());
  EXPECT_EQ(maps_->uid_for_sid(sid("S-1-22-1-1001")), 65533u);
  EXPECT_EQ(maps_->gid_for_sid(sid("S-1-1-0")), 65532u);
}

}  // namespace
}  // namespace identity_test
