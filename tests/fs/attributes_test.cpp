// The attribute record and its two encodings, over real files.
#include "fs/attributes.h"

#include <sys/stat.h>
#include <unistd.h>

#include "rpc/xdr.h"
#include "tests/support/nfs_wire.h"
#include "tests/support/server_fixture.h"

namespace {

// Checks how attributes of real files turn into NFS version 2 and version 3 records. The tests
// make files on the Linux side, ask for them by DOS path and encode the answer into a byte buffer,
// which is then compared word by word or byte by byte. The attribute record is a snapshot, so a
// test that changes the disk must ask again before it encodes. Drive c: shows NTFS behaviour and
// drive d: FAT behaviour.
class Attributes : public ServerFixture {
 protected:
  // Word i comes from byte offset 4 * i, so index 5 covers bytes 20 to 23. n must be a multiple of
  // four, or the last read would run past the buffer.
  std::vector<uint32_t> words(const uint8_t* p, size_t n) {
    std::vector<uint32_t> w;
    for (size_t i = 0; i < n; i += 4) w.push_back(rpc::xdr_get_long(p + i));
    return w;
  }
  // EXPECT is used because ASSERT needs a function that returns void; after a failure the test
  // goes on, with the path printed.
  fs::FileAttributes attrs(const char* path) {
    fs::FileAttributes a{};
    EXPECT_EQ(fs::get_attributes(*ctx_, path, &a), 0) << path;
    return a;
  }
};

TEST_F(Attributes, TypesFromDosAttributesInBothVersions) {
  struct Case {
    const char* path;
    uint32_t dos;
    uint32_t type2, mode2, type3, mode3;
  } cases[] = {
      // A writable SYSTEM file is a symbolic link.
      {"d:\\link", platform::FILE_ATTRIBUTE_SYSTEM, 5, 0120777, 5, 0777},
      // Hidden and read-only on FAT: a regular file with the set-uid mark.
      {"d:\\hidden", platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_READONLY, 1, 0104555, 1, 0555},
      {"d:\\plain", 0, 1, 0100777, 1, 0777},
      {"d:\\ro", platform::FILE_ATTRIBUTE_READONLY, 1, 0100555, 1, 0555},
  };
  for (const auto& c : cases) {
    std::string name = strrchr(c.path, '\\') + 1;
    write_file("d/" + name, "data");
    // In Windows terms NORMAL means that no other attribute is set, so a case with dos 0 is sent
    // as NORMAL.
    ASSERT_TRUE(ctx_->nt->set_file_attributes(c.path, c.dos ? c.dos : platform::FILE_ATTRIBUTE_NORMAL));
    fs::FileAttributes a = attrs(c.path);
    fs::NfsFileHandle h = root_handle(4);
    uint8_t out2[FATTR2_SIZE], out3[FATTR3_SIZE];
    encode_fattr2(out2, a, &h, c.path, req_);
    // The encoder gets the handle by pointer, and for a file its directory mark must be 0
    // afterwards; a drive root leaves 1.
    EXPECT_EQ(h.is_directory, 0);
    encode_fattr3(out3, a, &h, c.path, req_);
    auto w2 = words(out2, sizeof out2), w3 = words(out3, sizeof out3);
    EXPECT_EQ(w2[0], c.type2) << c.path;
    // Version 2 keeps the file type above the permission bits and version 3 does not. For
    // d:\hidden, 0104555 is 0100000 for a regular file, 04000 for set-uid and 0555, while version
    // 3 gives 0555 alone.
    EXPECT_EQ(w2[1], c.mode2) << c.path;
    EXPECT_EQ(w3[0], c.type3) << c.path;
    EXPECT_EQ(w3[1], c.mode3) << c.path;
  }
}

TEST_F(Attributes, SizesBlocksAndTheFourGigabyteFile) {
  // An exact multiple of 512 tells the rule apart from rounding up: 1024 / 512 is 2, plus one is
  // 3.
  write_file("d/k1", std::string(1024, 'x'));
  write_file("d/empty", "");
  write_file("d/big", "");
  // Sets the length without writing 4 GB of data. 2^32 is the smallest size whose low word is 0
  // and high word 1.
  ASSERT_EQ(truncate(linux_path("d/big").c_str(), 1LL << 32), 0);
  fs::NfsFileHandle h = root_handle(4);
  uint8_t out2[FATTR2_SIZE], out3[FATTR3_SIZE];
  encode_fattr2(out2, attrs("d:\\k1"), &h, "d:\\k1", req_);
  EXPECT_EQ(words(out2, FATTR2_SIZE)[8], 3u);  // blocks: whole 512-byte blocks plus one
  encode_fattr2(out2, attrs("d:\\empty"), &h, "d:\\empty", req_);
  EXPECT_EQ(words(out2, FATTR2_SIZE)[8], 1u);
  fs::FileAttributes big = attrs("d:\\big");
  encode_fattr2(out2, big, &h, "d:\\big", req_);
  EXPECT_EQ(words(out2, FATTR2_SIZE)[5], 0u);  // size: the low 32 bits
  encode_fattr3(out3, big, &h, "d:\\big", req_);
  auto w3 = words(out3, FATTR3_SIZE);
  EXPECT_EQ(w3[5], 1u);  // size high word
  EXPECT_EQ(w3[6], 0u);
  EXPECT_EQ(w3[7], 1u);  // used
}

TEST_F(Attributes, DriveRootAndDirectories) {
  fs::FileAttributes root = attrs("c:\\");
  EXPECT_EQ(root.atime.seconds, fs::DRIVE_ROOT_TIME);
  EXPECT_EQ(root.ctime.seconds, fs::DRIVE_ROOT_TIME);
  // 0x4180 is octal 040600: a directory that its owner may read and write.
  EXPECT_EQ(root.mode, 0x4180);
  EXPECT_NE(root.fileid, 0u);
  fs::NfsFileHandle h = root_handle(3);
  uint8_t out2[FATTR2_SIZE];
  encode_fattr2(out2, root, &h, "c:\\", req_);
  // Read as bytes because the value is not in XDR order; as a big-endian word it would be
  // 0x03000000.
  EXPECT_EQ(out2[36], 3);  // fsid: the drive number first on the wire
  EXPECT_EQ(out2[37], 0);
  EXPECT_EQ(out2[38], 0);
  EXPECT_EQ(out2[39], 0);
  auto w2 = words(out2, FATTR2_SIZE);
  EXPECT_EQ(w2[0], 2u);
  // Masking with ~0777 leaves the bits above the permissions. The wire value has 0200000 on top of
  // the 040000 found in the record.
  EXPECT_EQ(w2[1] & ~0777u, 0240000u);
  EXPECT_EQ(w2[5], 512u);
  EXPECT_EQ(h.is_directory, 1);

  mkdir_p("d/sub");
  mkdir_p("c/sub");
  // Both directories get the same old date, so a different answer can only come from the drive
  // they are on.
  ASSERT_EQ(system(("touch -d '2001-02-03 04:05:06 UTC' " + linux_path("d/sub") + " " + linux_path("c/sub")).c_str()),
            0);
  // On FAT a directory reports the current time; on NTFS its own.
  EXPECT_GT(attrs("d:\\sub").mtime.seconds, 1700000000u);
  // 981173106 is the touched date in Unix seconds, far below the bound that the FAT directory has
  // to exceed.
  EXPECT_EQ(attrs("c:\\sub").mtime.seconds, 981173106u);
  fs::FileAttributes missing;
  EXPECT_EQ(fs::get_attributes(*ctx_, "c:\\nothing", &missing), -1);
}

TEST_F(Attributes, FileIdsAndTimes) {
  write_file("c/f", "x");
  uint32_t id = fs::file_id(*ctx_, "c:\\f");
  EXPECT_NE(id, 0u);
  // A rename keeps the inode, so the id must follow the file to its new name while the old name
  // yields 0.
  ASSERT_EQ(rename(linux_path("c/f").c_str(), linux_path("c/g").c_str()), 0);
  EXPECT_EQ(fs::file_id(*ctx_, "c:\\g"), id);  // stable for the life of the file
  EXPECT_EQ(fs::file_id(*ctx_, "c:\\f"), 0u);
  // The high half is 1 and the low half 5, and the expected id is their sum; the low half alone
  // would give 5.
  EXPECT_EQ(fs::file_id_of_index(0x0000000100000005ULL), 6u);
  // A FILETIME counts units of 100 ns, so whole microseconds survive the round trip exactly.
  fs::NfsTime t = fs::filetime_to_unix(fs::unix_to_filetime(1234567890, 654321));
  EXPECT_EQ(t.seconds, 1234567890u);
  EXPECT_EQ(t.useconds, 654321u);
  fs::VolumeSize vs;
  ASSERT_TRUE(fs::query_volume_size(*ctx_, "c:\\", &vs));
  EXPECT_GT(vs.total_units, 0u);
  EXPECT_FALSE(fs::query_volume_size(*ctx_, "q:\\", &vs));
}

// Attributes are those of the object a path names at the time of the
// call, also when a local program replaced it since the last call; an
// object that does not open as a file has none.
TEST_F(Attributes, FollowTheDiskBetweenCalls) {
  mkdir_p("c/dir");
  write_file("c/dir/Long Name.txt", "one");
  // Size and mode both differ from the first file's (7 against 3 bytes, 0604 against 0640), so
  // each check shows which file was reported.
  write_file("c/dir/other", "two two");
  ASSERT_EQ(chmod(linux_path("c/dir/Long Name.txt").c_str(), 0640), 0);
  ASSERT_EQ(chmod(linux_path("c/dir/other").c_str(), 0604), 0);
  // Taken now, because the rename below removes this path.
  const uint32_t other_id = fs::file_id(*ctx_, "c:\\dir\\other");
  // The case differs from the names on disk, so the lookup has to ignore case.
  const char* p = "c:\\DIR\\long name.txt";
  fs::NfsFileHandle h = root_handle(3);
  uint8_t out[FATTR3_SIZE];
  // The second pass asks again with nothing changed, so a remembered answer must match a fresh
  // one.
  for (int pass = 0; pass < 2; ++pass) {
    fs::FileAttributes a = attrs(p);
    EXPECT_EQ(a.size, 3u);
    encode_fattr3(out, a, &h, p, req_);
    EXPECT_EQ(words(out, FATTR3_SIZE)[1], 0640u);
  }
  // The name stays and the file behind it changes, so attributes remembered by path would be stale
  // here.
  ASSERT_EQ(rename(linux_path("c/dir/other").c_str(), linux_path("c/dir/Long Name.txt").c_str()), 0);
  fs::FileAttributes a = attrs(p);
  EXPECT_EQ(a.size, 7u);
  EXPECT_EQ(a.fileid, other_id);
  encode_fattr3(out, a, &h, p, req_);
  EXPECT_EQ(words(out, FATTR3_SIZE)[1], 0604u);

  // The name must be free first, since mkfifo fails on an existing one. Afterwards the path exists
  // but is a FIFO.
  ASSERT_EQ(unlink(linux_path("c/dir/Long Name.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(linux_path("c/dir/Long Name.txt").c_str(), 0644), 0);
  EXPECT_EQ(fs::get_attributes(*ctx_, p, &a), -1);
  EXPECT_EQ(fs::file_id(*ctx_, p), 0u);
}

}  // namespace

namespace {

// An NTFS file's owner, group and bits come from its security descriptor.
class NtfsAttributes : public ServerFixture {
 protected:
  // The ids mapped here are the ones the test hands to chown, so the same numbers can be expected
  // on the wire.
  std::string extra_registry() override {
    // uid 1000 <-> S-1-22-1-1000, gid 50 <-> S-1-22-2-50
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\UidMapping]\n"
           "\"alice\"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,01,00,00,00,e8,03,00,00\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\GidMapping]\n"
           "\"staff\"=hex:32,00,00,00,01,02,00,00,00,00,00,16,02,00,00,00,32,00,00,00\n";
  }
};

TEST_F(NtfsAttributes, OwnerGroupAndModeFromTheDescriptor) {
  load_identity_maps();
  write_file("c/f.txt", "x");
  // Giving a file to another user needs root privileges on Linux; without them the test stops
  // here.
  ASSERT_EQ(chown(linux_path("c/f.txt").c_str(), 1000, 50), 0);
  ASSERT_EQ(chmod(linux_path("c/f.txt").c_str(), 0640), 0);
  fs::FileAttributes a{};
  ASSERT_EQ(fs::get_attributes(*ctx_, "c:\\f.txt", &a), 0);
  fs::NfsFileHandle h = root_handle(3);
  uint8_t out[FATTR3_SIZE];
  encode_fattr3(out, a, &h, "c:\\f.txt", req_);
  // Offsets 4, 12 and 16 are words 1, 3 and 4: mode, uid and gid.
  EXPECT_EQ(rpc::xdr_get_long(out + 4), 0640u);
  EXPECT_EQ(rpc::xdr_get_long(out + 12), 1000u);
  EXPECT_EQ(rpc::xdr_get_long(out + 16), 50u);
  // READONLY takes the write bits away.
  ASSERT_TRUE(ctx_->nt->set_file_attributes("c:\\f.txt", platform::FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(fs::get_attributes(*ctx_, "c:\\f.txt", &a), 0);
  encode_fattr3(out, a, &h, "c:\\f.txt", req_);
  // 0640 without the write bits 0222 is 0440.
  EXPECT_EQ(rpc::xdr_get_long(out + 4), 0440u);
}

}  // namespace
