// The kind of a drive, decided once from its declaration, and the volume
// bits the exports load gives a drive of that kind.
#include <gtest/gtest.h>

#include "fs/nfs_file_handle.h"
#include "platform/files/volume_kind.h"

namespace {

TEST(VolumeKind, DecidedFromTheDeclarationAndReadAsBits) {
  struct Case {
    const char* file_system;
    uint32_t longest;
    bool descriptors, read_only, long_names, only_83;
    uint8_t bits;
  } cases[] = {
      {"NTFS", 255, true, false, true, false, fs::VOL_LONG_NAMES | fs::VOL_NTFS},
      {"ntfs", 12, true, false, true, true, fs::VOL_LONG_NAMES | fs::VOL_NTFS},
      {"CDFS", 255, false, true, true, false, fs::VOL_LONG_NAMES | fs::VOL_CDFS},
      {"FAT", 12, false, false, false, true, fs::VOL_OTHER_FS},
      {"NWFS", 15, false, false, false, false, fs::VOL_OTHER_FS},
      {"NWCompat", 16, false, false, true, false, fs::VOL_LONG_NAMES | fs::VOL_OTHER_FS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file_system) + " " + std::to_string(c.longest));
    platform::VolumeKind k = platform::VolumeKind::of(c.file_system, c.longest);
    EXPECT_EQ(k.security_descriptors(), c.descriptors);
    EXPECT_EQ(k.read_only(), c.read_only);
    EXPECT_EQ(k.persist_short_names(), !c.read_only);
    EXPECT_EQ(k.long_names(), c.long_names);
    EXPECT_EQ(k.only_83(), c.only_83);
    EXPECT_EQ(fs::volume_bits(k), c.bits);
  }
}

}  // namespace
