// The file system core on its own: an FsEnv over a temporary drive, its
// operations called with a caller and work areas of the test's, without a
// server or an RPC record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fs/attribute_cache.h"
#include "fs/attributes.h"
#include "fs/fs_call.h"
#include "fs/fs_env.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "fs/lookup.h"
#include "fs/name_map.h"
#include "fs/nfs_status.h"
#include "fs/open_file_cache.h"
#include "fs/read_write.h"
#include "fs/request_work.h"
#include "fs/security_reader.h"
#include "platform/files/nt_file_system.h"
#include "platform/system/registry.h"

namespace {

// Every descriptor says: owner 1000, group 50, mode 0640.
class FixedModes : public fs::SecurityReader {
 public:
  // The path is ignored, which is why the POSIX variant below can pass a null one.
  uint32_t read_security_mode(const char*, uint32_t* uid, uint32_t* gid) override {
    *uid = 1000;
    *gid = 50;
    return 0640;
  }
  uint32_t read_security_mode_posix(uint32_t, uint32_t, uint32_t, uint32_t* uid, uint32_t* gid) override {
    return read_security_mode(nullptr, uid, gid);
  }
  // A constant, because the answers above never change.
  uint64_t generation() override { return 1; }
};

// Builds an FsEnv by hand from the members below. The environment is given raw pointers to several
// of them, so env_ is declared after those and destroyed before them.
class CoreWithoutServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/zrcoreXXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/c");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the registry loads it. The volume root in it points drive C at the c directory made
    // above.
    std::ofstream(dir_ + "/registry.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir_
                                          << "/c\"\n\"FileSystem\"=\"NTFS\"\n";
    registry_ = std::make_unique<platform::Registry>(dir_ + "/registry.reg");
    // Must succeed before the file system is built on the registry.
    ASSERT_TRUE(registry_->load());
    nt_ = std::make_unique<platform::NtFileSystem>(*registry_);
    table_ = std::make_unique<fs::HandleTable>(handle_gate_);
    // Drive 3 is c:, counting from a: as 1; the root handle in the test uses the same number.
    volume_flags_.set_kind(3, platform::VolumeKind::of("NTFS", 255));
    env_ = std::make_unique<fs::FsEnv>(fs::FsEnv{nt_.get(), *registry_, "SOFTWARE\\Test", volume_flags_, table_.get(),
                                                 open_files_, dir_scans_, name_map_, attribute_cache_, locks_,
                                                 fs::FsSettings{transfer_size_, update_access_time_, check_hard_links_},
                                                 &modes_, nullptr});
  }
  void TearDown() override {
    // Runs while env_ still exists and before the directory is removed, so cached open files don't
    // outlast the tree they belong to.
    fs::close_idle_open_files(*env_);
    std::filesystem::remove_all(dir_);
  }
  // The core's work for `who`, in the test's own work areas.
  fs::FsCall as(const rpc::Credential& who) { return fs::FsCall(*env_, who, work_); }
  static rpc::Credential caller(uint32_t uid, uint32_t gid) {
    rpc::Credential c;
    c.uid = uid;
    c.gid = gid;
    return c;
  }

  std::string dir_;
  std::unique_ptr<platform::Registry> registry_;
  std::unique_ptr<platform::NtFileSystem> nt_;
  // Declared before table_, which is constructed with it, so the gate is still there when the
  // table is destroyed.
  platform::Gate handle_gate_;
  std::unique_ptr<fs::HandleTable> table_;
  fs::VolumeFlags volume_flags_;
  fs::OpenFileCache open_files_;
  fs::DirScanTable dir_scans_;
  fs::NameMapTable name_map_;
  fs::AttributeCache attribute_cache_;
  fs::FsLocks locks_;
  // The default transfer size is far above the 64 bytes the test reads, so it doesn't limit the
  // first read.
  uint32_t transfer_size_ = 8192, update_access_time_ = 0, check_hard_links_ = 0;
  FixedModes modes_;
  std::unique_ptr<fs::FsEnv> env_;
  // One work area serves each call made through as(), so those calls are not independent of each
  // other.
  fs::RequestWork work_{};
};

TEST_F(CoreWithoutServer, WritesReadsAndAnswersForTheCallerItIsGiven) {
  std::ofstream(dir_ + "/c/data.txt") << "";
  // A root handle made by hand: only the drive and the directory mark are set, the rest stays
  // zero.
  fs::NfsFileHandle root{};
  root.drive = 3;
  root.is_directory = 1;
  // Against owner 1000 and group 50, the first matches by uid only, the second by gid only and the
  // third by neither. Each therefore falls into a different class of the mode.
  const rpc::Credential owner = caller(1000, 7), member = caller(2000, 50), other = caller(3000, 7);
  const fs::NfsFileHandle* found = fs::child_handle(root, "data.txt", as(owner));
  ASSERT_NE(found, nullptr);
  // A copy, so that the handle doesn't depend on the storage behind the pointer while later calls
  // reuse work_.
  fs::NfsFileHandle file = *found;
  EXPECT_STREQ(fs::handle_path(file, as(owner)), "c:\\data.txt");

  const std::string text = "written by the core alone";
  fs::ObjectAttributes after{};
  ASSERT_EQ(fs::nfs_write(file, 0, uint32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data()), &after, true,
                          as(owner)),
            NFS_OK);
  EXPECT_EQ(after.size, text.size());
  uint8_t data[64];
  fs::ReadResult got{};
  // The buffer holds 64 bytes and the file 25, so the read reaches the end: count is 25 and eof is
  // set.
  ASSERT_EQ(fs::nfs_read(file, 0, sizeof data, data, sizeof data, &got, 3, as(other)), NFS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), got.count), text);
  EXPECT_TRUE(got.eof);

  // The attributes come from the environment's descriptor reader, and the
  // caller given decides which class of its mode bits applies.
  fs::ObjectAttributes a{};
  ASSERT_EQ(fs::nfs_getattr(&file, &a, as(other)), NFS_OK);
  EXPECT_EQ(a.perm_bits, 0640u);
  EXPECT_EQ(a.uid, 1000u);
  EXPECT_EQ(a.gid, 50u);
  const uint32_t rw = fs::ACCESS3_READ | fs::ACCESS3_MODIFY;
  // Both rights are asked for each time, and 0640 decides: the owner's 6 grants both, the group's
  // 4 only reading, and the 0 for others nothing.
  EXPECT_EQ(fs::nfs_access3(file, rw, owner, as(owner)), rw);
  EXPECT_EQ(fs::nfs_access3(file, rw, member, as(member)), fs::ACCESS3_READ);
  EXPECT_EQ(fs::nfs_access3(file, rw, other, as(other)), 0u);
  // A read bounded by the work's own transfer size.
  fs::FsCall small(*env_, other, work_, 4);
  // The request is still for 64 bytes, but the limit of 4 given to this call wins over the 8192 in
  // the settings.
  ASSERT_EQ(fs::nfs_read(file, 0, sizeof data, data, sizeof data, &got, 3, small), NFS_OK);
  EXPECT_EQ(got.count, 4u);
}

}  // namespace
