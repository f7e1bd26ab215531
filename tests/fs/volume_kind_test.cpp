// The kind of a drive, decided once from its declaration, the policies it
// answers, and what the core's per-drive table answers with it.
#include <gtest/gtest.h>

#include "fs/nfs_file_handle.h"
#include "platform/files/volume_kind.h"

namespace {

using platform::VolumeKind;

TEST(VolumeKind, DecidedFromTheDeclarationWithItsPolicies) {
  struct Case {
    const char* file_system;
    uint32_t longest;
    // The last five columns are expectations. Lower-case "ntfs" at 12 answers true to both
    // long_names and only_83, and NWFS at 15 false to both, so neither can be derived from the
    // other.
    bool descriptors, read_only, long_names, only_83, hard_links;
  } cases[] = {
      {"NTFS", 255, true, false, true, false, true},   {"ntfs", 12, true, false, true, true, true},
      {"CDFS", 255, false, true, true, false, false},  {"FAT", 12, false, false, false, true, false},
      {"NWFS", 15, false, false, false, false, false}, {"NWCompat", 16, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file_system) + " " + std::to_string(c.longest));
    VolumeKind k = VolumeKind::of(c.file_system, c.longest);
    EXPECT_EQ(k.security_descriptors(), c.descriptors);
    // Shares the descriptors column; a kind that has one policy without the other would need a
    // column of its own.
    EXPECT_EQ(k.keeps_directory_times(), c.descriptors);
    EXPECT_EQ(k.read_only(), c.read_only);
    EXPECT_EQ(k.persist_short_names(), !c.read_only);
    EXPECT_EQ(k.long_names(), c.long_names);
    EXPECT_EQ(k.keeps_case(), c.long_names);
    EXPECT_EQ(k.only_83(), c.only_83);
    EXPECT_EQ(k.hard_links(), c.hard_links);
  }
}

TEST(VolumeFlags, ADriveNoExportNamesHasNoKindAndCaseFollowsTheExports) {
  fs::VolumeFlags flags;
  // Drives count from 1 for A, so 3 and 26 are C and Z with no kind set yet, while 0, 27 and 255
  // lie outside the alphabet and must still yield a usable kind.
  for (uint8_t drive : {0, 3, 26, 27, 255}) {
    const VolumeKind& k = flags.kind(drive);
    EXPECT_EQ(k.system, VolumeKind::System::none);
    EXPECT_FALSE(k.security_descriptors() || k.read_only() || k.long_names() || k.keeps_directory_times());
    // The one policy here that holds without a kind.
    EXPECT_TRUE(k.hard_links());
    EXPECT_FALSE(flags.exact_case(drive));
  }
  flags.set_kind(3, VolumeKind::of("NTFS", 255));
  flags.set_kind(4, VolumeKind::of("FAT", 12));
  EXPECT_TRUE(flags.exact_case(3));
  EXPECT_FALSE(flags.exact_case(4));
  flags.set_lower_case(3);
  flags.set_lower_case(27);  // no drive: nothing changes
  // Lower case overrides the exact case NTFS gave drive 3, but its kind stays.
  EXPECT_FALSE(flags.exact_case(3));
  EXPECT_TRUE(flags.kind(3).security_descriptors());
  EXPECT_FALSE(flags.lower_case(27));
}

}  // namespace
