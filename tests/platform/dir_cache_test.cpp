// The per-directory name cache asked with a directory stat that is older
// than the names it holds: a change this process made since is found, and a
// change a local program made since is found too (never the old names).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files/dir_cache.h"
#include "platform/files/volumes.h"
#include "platform/nt_errors.h"

using namespace platform;

namespace {

class DirCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr_dircache_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    vol_.letter = 'C';
    vol_.root = base_;
    vol_.root_fd = ::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(vol_.root_fd, 0);
  }
  void TearDown() override {
    if (vol_.root_fd >= 0) ::close(vol_.root_fd);
    std::filesystem::remove_all(base_);
  }
  DirRef root_ref() {
    DirRef r{&vol_, "", {}, true};
    EXPECT_EQ(::lstat(base_.c_str(), &r.st), 0);
    return r;
  }
  // Gives the directory a modification time of its own, so that its stamp
  // differs from any taken before whatever the clock's granularity.
  void mark_changed(long seconds) {
    timespec t[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, base_.c_str(), t, 0), 0);
  }
  void make_file(const std::string& name) {
    int fd = ::open((base_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  std::string base_;
  Volume vol_;
};

TEST_F(DirCacheTest, AnOlderStatStillSeesEveryChangeSince) {
  DirCacheTable table;
  make_file("First Long Name.txt");
  mark_changed(1000000000);
  const DirRef before = root_ref();
  DirEntry e;
  ASSERT_TRUE(table.lookup(before, "first long name.TXT", &e));
  EXPECT_EQ(e.name, "First Long Name.txt");

  // A change of this process, applied to the names in place.
  ASSERT_EQ(table.mutate(root_ref(),
                         [&](DirectoryNames& names) -> uint32_t {
                           make_file("Second Long Name.txt");
                           mark_changed(1000000100);
                           const DirEntry& de = names.add(DirEntry{"Second Long Name.txt", "", 0, DT_REG}, true);
                           ::setxattr((base_ + "/Second Long Name.txt").c_str(), SHORT_NAME_XATTR, de.short_name.data(),
                                      de.short_name.size(), 0);
                           return ERROR_SUCCESS;
                         }),
            ERROR_SUCCESS);
  ASSERT_TRUE(table.lookup(before, "SECOND LONG NAME.TXT", &e));
  EXPECT_EQ(e.name, "Second Long Name.txt");
  std::string short_second = e.short_name;
  EXPECT_FALSE(short_second.empty());

  // A local program's changes after that: a name gone, a name new.
  ASSERT_EQ(::unlink((base_ + "/First Long Name.txt").c_str()), 0);
  make_file("Third Long Name.txt");
  mark_changed(1000000200);
  EXPECT_FALSE(table.lookup(before, "first long name.txt", &e));
  ASSERT_TRUE(table.lookup(before, "third long name.txt", &e));
  EXPECT_EQ(e.name, "Third Long Name.txt");
  // The rebuilt names keep the short name this process gave.
  ASSERT_TRUE(table.lookup(before, short_second, &e));
  EXPECT_EQ(e.name, "Second Long Name.txt");
  std::vector<DirEntry> all;
  ASSERT_TRUE(table.snapshot(before, &all));
  ASSERT_EQ(all.size(), 2u);
}

}  // namespace
