// The identity maps over real registry files: shadowing, the default user,
// value types and damaged values, automatic ids and large ids.
#include "identity/identity_maps.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/identity/identity_fixture.h"

namespace identity_test {
namespace {

// Each test writes mappings as registry text, has load() build fresh maps from it and then
// compares lookups in both directions, id to SID and SID to id. load() reads the default user
// first and the mappings second, and the tests that reload call the same two steps on their own to
// show what each one changes. Lookups run under the maps' lock, taken either by the test body or
// by the fixture's helpers. NO_ID has two roles: in a stored value it marks the default user, and
// as a result it means that no id was found.
constexpr char S1[] = "S-1-5-21-7-8-9-1001";
constexpr char S2[] = "S-1-5-21-7-8-9-1002";
constexpr char GUEST[] = "S-1-5-21-7-8-9-501";
constexpr char OTHER[] = "S-1-5-21-7-8-9-777";

using IdentityMapsTest = MapsFixture;

TEST_F(IdentityMapsTest, NewestMappingOfAnIdShadowsTheOlderOne) {
  load(key_line(UID_MAPPING_KEY) + mapping_line("first", 500, S1) + mapping_line("second", 500, S2));
  // sid_of_uid() takes this lock again while the test holds it, so the tests depend on a lock that
  // its owning thread can enter twice.
  platform::CriticalSectionLock g(maps_->lock());
  EXPECT_EQ(sid_of_uid(500), S2);
  // Only the lookup by id is shadowed. S1 still leads to 500 although 500 now leads to S2.
  EXPECT_EQ(maps_->uid_for_sid(sid(S1)), 500u);
  EXPECT_EQ(maps_->uid_for_sid(sid(S2)), 500u);
  EXPECT_EQ(maps_->uid_for_sid(sid(OTHER)), NO_ID);
  EXPECT_EQ(sid_of_uid(501), "none");
}

TEST_F(IdentityMapsTest, DefaultUserComesFromDefaultUserKeyOrElseUidMapping) {
  // A default_uid of NO_ID means that there is a default user whose SID has no mapping. Without a
  // default user the expected uid is 0.
  struct Case {
    const char* what;
    std::string registry;
    const char* default_sid;
    uint32_t default_uid;
  };
  const std::string uid_key = key_line(UID_MAPPING_KEY), du_key = key_line(DEFAULT_USER_KEY);
  // The order of marker and mapping within the key does not matter. In the third row S2 is marked
  // before its mapping to 42 is read, and the default uid is still 42.
  const Case cases[] = {
      {"UidMapping marker, no DefaultUser key: unmapped default",
       uid_key + mapping_line("guest", NO_ID, GUEST) + mapping_line("alice", 700, S1), GUEST, NO_ID},
      {"UidMapping marker, the SID also mapped",
       uid_key + mapping_line("guest", NO_ID, GUEST) + mapping_line("guest2", 800, GUEST), GUEST, 800},
      {"the last UidMapping marker wins",
       uid_key + mapping_line("g1", NO_ID, S1) + mapping_line("g2", NO_ID, S2) + mapping_line("s2", 42, S2), S2, 42},
      {"DefaultUser key wins; UidMapping markers ignored",
       uid_key + mapping_line("guest", NO_ID, GUEST) + mapping_line("alice", 900, S1) + du_key +
           mapping_line("whoever", NO_ID, S1),
       S1, 900},
      {"DefaultUser's first value without the marker: none, even if a later one has it",
       uid_key + mapping_line("guest", NO_ID, GUEST) + du_key + mapping_line("a", 0, S1) + mapping_line("b", NO_ID, S2),
       "none", 0},
      {"an empty DefaultUser key: none", uid_key + mapping_line("guest", NO_ID, GUEST) + du_key, "none", 0},
      {"a damaged DefaultUser SID: none", du_key + "\"x\"=hex:ff,ff,ff,ff,01,05\n", "none", 0},
      {"no keys at all", "", "none", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each load() truncates the registry file and builds new maps, so no row sees the one before
    // it.
    load(c.registry);
    platform::CriticalSectionLock g(maps_->lock());
    EXPECT_EQ(default_sid(), c.default_sid);
    EXPECT_EQ(default_uid(), c.default_uid);
    EXPECT_EQ(sid_of_uid(NO_ID), "none");  // the marker is never a mapping
  }
}

TEST_F(IdentityMapsTest, ReloadsFollowTheKeysInTheirOrder) {
  // The maps are still empty when load() reads the default user, so the uid 1000 can come only
  // from the mapping load that follows.
  load(key_line(UID_MAPPING_KEY) + mapping_line("guest", NO_ID, GUEST) + mapping_line("alice", 1000, S1) +
       key_line(DEFAULT_USER_KEY) + mapping_line("alice", NO_ID, S1));
  EXPECT_EQ(default_sid(), S1);
  EXPECT_EQ(default_uid(), 1000u);

  // Without the DefaultUser key, a default-user reload leaves none...
  ASSERT_TRUE(registry_->delete_key(DEFAULT_USER_KEY));
  maps_->load_default_user();
  EXPECT_EQ(default_sid(), "none");
  EXPECT_EQ(default_uid(), 0u);
  // ...until the maps are reloaded and UidMapping decides.
  maps_->load_identity_maps();
  // The marker in UidMapping names GUEST, which has no mapping of its own, hence NO_ID and not 0.
  EXPECT_EQ(default_sid(), GUEST);
  EXPECT_EQ(default_uid(), NO_ID);

  // A DefaultUser key that appears is read by the next default-user reload
  // (against the maps as they are), and a maps reload keeps it.
  ASSERT_TRUE(registry_->set_value(DEFAULT_USER_KEY, {"x", platform::REG_BINARY, mapping_bytes(NO_ID, sid(S1))}));
  maps_->load_default_user();
  EXPECT_EQ(default_sid(), S1);
  EXPECT_EQ(default_uid(), 1000u);
  maps_->load_identity_maps();
  EXPECT_EQ(default_sid(), S1);
  EXPECT_EQ(default_uid(), 1000u);
}

TEST_F(IdentityMapsTest, GidMappingReadsBinaryValuesOnlyUidMappingAnyType) {
  // The hex(n) prefixes store the same mapping bytes under another value type, so the type alone
  // decides whether a group value is read. "plain" is a true dword, 0x34 = 52, with no SID behind
  // the id.
  load(key_line(UID_MAPPING_KEY) + mapping_line("as-dword", 10, S1, "hex(4):") +
       mapping_line("as-sz", 11, S2, "hex(1):") + mapping_line("as-none", 12, GUEST, "hex(0):") +
       key_line(GID_MAPPING_KEY) + mapping_line("binary", 50, S1) + mapping_line("dword", 51, S2, "hex(4):") +
       "\"plain\"=dword:00000034\n" + mapping_line("expand", 53, GUEST, "hex(2):"));
  platform::CriticalSectionLock g(maps_->lock());
  EXPECT_EQ(sid_of_uid(10), S1);
  EXPECT_EQ(sid_of_uid(11), S2);
  EXPECT_EQ(sid_of_uid(12), GUEST);
  EXPECT_EQ(sid_of_gid(50), S1);
  EXPECT_EQ(sid_of_gid(51), "none");
  EXPECT_EQ(sid_of_gid(52), "none");
  EXPECT_EQ(sid_of_gid(53), "none");
  EXPECT_EQ(maps_->gid_for_sid(sid(S2)), NO_ID);
}

TEST_F(IdentityMapsTest, DamagedValuesAreSkippedAndAnOversizedOneEndsTheKey) {
  // An oversized value differs from a damaged one: reading stops there, so the sound mapping
  // "five" behind it is lost. "short" has too few bytes for an id, and "bad-sid" has the id 2 but
  // only three bytes of SID. Both are passed over and "three" is still read.
  const std::string big_data = hex_data(std::vector<uint8_t>(1025, 0));
  const std::string long_name(1024, 'n');
  load(key_line(UID_MAPPING_KEY) + mapping_line("one", 1, S1) + "\"short\"=hex:01,02\n" +
       "\"bad-sid\"=hex:02,00,00,00,07,01,00\n" + mapping_line("three", 3, S2) + "\"big\"=" + big_data + "\n" +
       mapping_line("five", 5, GUEST) + key_line(GID_MAPPING_KEY) + mapping_line("g1", 1, S1) +
       mapping_line(long_name, 2, S2) + mapping_line("g3", 3, GUEST));
  platform::CriticalSectionLock g(maps_->lock());
  EXPECT_EQ(sid_of_uid(1), S1);
  EXPECT_EQ(sid_of_uid(2), "none");
  EXPECT_EQ(sid_of_uid(3), S2);
  EXPECT_EQ(sid_of_uid(5), "none");  // after the oversized value
  EXPECT_EQ(sid_of_gid(1), S1);
  EXPECT_EQ(sid_of_gid(2), "none");  // a 1024-character name does not fit
  EXPECT_EQ(sid_of_gid(3), "none");
}

TEST_F(IdentityMapsTest, AutomaticIdsCountDownSkippingMappedIdsAndRestartAtReload) {
  const char* A = "S-1-5-21-1-1-1-1";
  const char* B = "S-1-5-21-1-1-1-2";
  const char* C = "S-1-5-21-1-1-1-3";
  // With 65533 and 65531 taken, the count from 65533 downwards gives 65532 first and 65530 next.
  load(key_line(UID_MAPPING_KEY) + mapping_line("x", 65533, S1) + mapping_line("y", 65531, S2));
  {
    platform::CriticalSectionLock g(maps_->lock());
    EXPECT_EQ(maps_->uid_for_sid_or_new(sid(A)), 65532u);
    EXPECT_EQ(maps_->uid_for_sid_or_new(sid(B)), 65530u);
    EXPECT_EQ(maps_->uid_for_sid_or_new(sid(A)), 65532u);   // recorded
    EXPECT_EQ(maps_->uid_for_sid_or_new(sid(S1)), 65533u);  // mapped
    EXPECT_EQ(sid_of_uid(65533), S1);                       // not shadowed
    EXPECT_EQ(maps_->gid_for_sid_or_new(sid(C)), 65533u);   // gids count on their own
    EXPECT_EQ(maps_->gid_for_sid_or_new(sid(A)), 65532u);
    EXPECT_EQ(maps_->uid_for_sid(sid(C)), NO_ID);
  }
  maps_->load_identity_maps();
  platform::CriticalSectionLock g(maps_->lock());
  EXPECT_EQ(maps_->uid_for_sid(sid(A)), NO_ID);  // a reload forgets them
  // B now gets the id that A had before the reload. Automatic ids follow the order of the
  // requests, so they are stable only until the maps are loaded again.
  EXPECT_EQ(maps_->uid_for_sid_or_new(sid(B)), 65532u);
  EXPECT_EQ(maps_->uid_for_sid_or_new(sid(A)), 65530u);
}

TEST_F(IdentityMapsTest, AutomaticIdsStopAtTheirBoundAndThenReportNobody) {
  load("");
  platform::CriticalSectionLock g(maps_->lock());
  // Without mappings every id in the range is free. Each SID ends in the id it should receive, so
  // a skipped or repeated id fails at once. The counter is unsigned, so the loop ends only if
  // LAST_AUTO_ID is above 0.
  for (uint32_t id = FIRST_AUTO_ID; id >= LAST_AUTO_ID; --id) {
    ASSERT_EQ(maps_->uid_for_sid_or_new(platform::Sid::make(5, {21, 4, 4, id})), id);
  }
  const platform::Sid late = platform::Sid::make(5, {21, 4, 4, 1});
  EXPECT_EQ(maps_->uid_for_sid_or_new(late), 65534u);
  EXPECT_EQ(maps_->uid_for_sid(late), NO_ID);  // nobody is never entered
  EXPECT_EQ(sid_of_uid(65534), "none");
  // Running out of ids leaves the earlier entries alone, and the last one handed out still
  // resolves.
  EXPECT_EQ(sid_of_uid(LAST_AUTO_ID), platform::Sid::make(5, {21, 4, 4, LAST_AUTO_ID}).to_string());
}

TEST_F(IdentityMapsTest, EveryEntryIsFoundByIdAndBySidWhateverItsBucket) {
  // 0, 255 and 510 share a bucket, as do 2^31 and 2^31 + 255; ids of 2^31
  // and more are plain unsigned numbers.
  std::string body = key_line(UID_MAPPING_KEY);
  // The shared buckets follow from the remainder by 255: 510 = 2 * 255 leaves 0, and 2147483648
  // leaves 128. Read as signed numbers, the ids from 2^31 up would be negative.
  const uint32_t big[] = {0, 255, 510, 2147483648u, 2147483648u + 255, 4294967294u};
  for (uint32_t id : big)
    body += mapping_line("big" + std::to_string(id), id, platform::Sid::make(5, {21, 9, 9, id}).to_string().c_str());
  // These 2000 ids put seven or eight entries on each remainder by 255, so lookups must get past
  // other entries. The id % 7 part varies the SID before its last number: 3000 gives
  // S-1-5-21-3-4-3000.
  for (uint32_t id = 3000; id < 5000; ++id)
    body += mapping_line("u" + std::to_string(id), id, platform::Sid::make(5, {21, 3, id % 7, id}).to_string().c_str());
  load(body);
  platform::CriticalSectionLock g(maps_->lock());
  for (uint32_t id : big) {
    platform::Sid s = platform::Sid::make(5, {21, 9, 9, id});
    EXPECT_EQ(sid_of_uid(id), s.to_string()) << id;
    EXPECT_EQ(maps_->uid_for_sid(s), id);
  }
  for (uint32_t id = 3000; id < 5000; ++id) {
    platform::Sid s = platform::Sid::make(5, {21, 3, id % 7, id});
    // ASSERT ends the test at the first mismatch, where EXPECT could report thousands.
    ASSERT_EQ(sid_of_uid(id), s.to_string()) << id;
    ASSERT_EQ(maps_->uid_for_sid(s), id) << id;
  }
}

}  // namespace
}  // namespace identity_test
