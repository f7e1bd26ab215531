// The per-directory name cache asked with a directory stat that is older
// than the names it holds: a change this process made since is found, and a
// change a local program made since is found too (never the old names).
// Changes made with the directory not held, from several threads while
// others force the names to be read again: every name keeps one short name.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/dir_cache.h"
#include "platform/files/short_names.h"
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

// No two entries share a short name, and none is another entry's long name.
void expect_distinct_short_names(const std::vector<DirEntry>& all) {
  std::set<std::string> longs, shorts;
  for (const DirEntry& e : all) longs.insert(fold_name(e.name));
  for (const DirEntry& e : all) {
    if (e.short_name.empty()) continue;
    EXPECT_TRUE(shorts.insert(e.short_name).second) << e.short_name << " given twice";
    EXPECT_EQ(longs.count(e.short_name), 0u) << e.short_name << " is a long name too";
  }
}

TEST_F(DirCacheTest, ChangesUnderWayAndRebuildsGiveEveryNameOneShortName) {
  DirCacheTable table;
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<bool> done{false};
  // Creates and removes as the file system makes them: the short name the
  // change was given goes with the new file.
  auto create = [&](const std::string& name) {
    DirCacheTable::NameChange c;
    c.adds = name;
    c.type = DT_REG;
    return table.change(root_ref(), c, [&](DirEntry& de, bool&) -> uint32_t {
      int fd = ::openat(vol_.root_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
      if (fd < 0) return ERROR_FILE_EXISTS;
      struct stat st {};
      ::fstat(fd, &st);
      de.ino = st.st_ino;
      // A rebuild may come between the file and its short name.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (!de.short_name.empty()) ::fsetxattr(fd, SHORT_NAME_XATTR, de.short_name.data(), de.short_name.size(), 0);
      ::close(fd);
      return ERROR_SUCCESS;
    });
  };
  auto remove = [&](const std::string& name) {
    DirCacheTable::NameChange c;
    c.removes.push_back(name);
    return table.change(root_ref(), c, [&](DirEntry&, bool&) -> uint32_t {
      return ::unlinkat(vol_.root_fd, name.c_str(), 0) == 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
  };
  // Each thread's files but its last go again: the few short names in use
  // are contended for. A file keeps the short name it was made with, on
  // disk and in the names, until it goes.
  auto stored_short_name = [&](const std::string& name) {
    char buf[16];
    ssize_t n = ::getxattr((base_ + "/" + name).c_str(), SHORT_NAME_XATTR, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  std::vector<std::map<std::string, std::string>> given(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "Long File Name " + std::to_string(t) + "-" + std::to_string(i) + ".txt";
        EXPECT_EQ(create(name), ERROR_SUCCESS) << name;
        DirEntry e;
        EXPECT_TRUE(table.lookup(root_ref(), name, &e)) << name;
        EXPECT_FALSE(e.short_name.empty()) << name;
        EXPECT_EQ(stored_short_name(name), e.short_name) << name;
        std::string made_with = e.short_name;
        if (i % 50 == 49) {
          given[size_t(t)][name] = made_with;
          continue;
        }
        EXPECT_TRUE(table.lookup(root_ref(), name, &e)) << name;
        EXPECT_EQ(e.short_name, made_with) << name;
        EXPECT_EQ(remove(name), ERROR_SUCCESS) << name;
      }
    });
  // A local program's changes and a changed stamp, so that the names are
  // read again whenever no change of ours is under way.
  std::thread rebuilder([&] {
    for (long n = 0; !done.load() && n < 100000; ++n) {
      if (n % 8 == 0 && n < 320) make_file("Local Long Name " + std::to_string(n) + ".txt");
      mark_changed(1000000000 + n);
      std::vector<DirEntry> all;
      EXPECT_TRUE(table.snapshot(root_ref(), &all));
      expect_distinct_short_names(all);
    }
  });
  for (std::thread& w : workers) w.join();
  done = true;
  rebuilder.join();

  // The names are the directory's, each with the short name kept on disk.
  std::vector<DirEntry> all;
  ASSERT_TRUE(table.snapshot(root_ref(), &all));
  expect_distinct_short_names(all);
  std::map<std::string, DirEntry> cached;
  for (const DirEntry& e : all) cached[e.name] = e;
  std::set<std::string> on_disk;
  for (const auto& de : std::filesystem::directory_iterator(base_)) on_disk.insert(de.path().filename().string());
  EXPECT_EQ(on_disk.size(), cached.size());
  int kept = 0;
  for (const std::string& name : on_disk) {
    auto it = cached.find(name);
    ASSERT_NE(it, cached.end()) << name << " is missing from the names";
    EXPECT_FALSE(it->second.short_name.empty()) << name;
    EXPECT_EQ(stored_short_name(name), it->second.short_name) << name;
    kept += name.rfind("Long File Name ", 0) == 0;
  }
  EXPECT_EQ(kept, kThreads * (kRounds / 50));
  for (const auto& g : given)
    for (const auto& [name, short_name] : g) EXPECT_EQ(cached[name].short_name, short_name) << name;
}

// Changes of ours that keep overlapping do not hide a local program's new
// file for as long as they go on: after a short while no more join them,
// and when they end the names are checked against the directory.
TEST_F(DirCacheTest, LocalFileIsSeenWhileChangesOfOursKeepOverlapping) {
  DirCacheTable table;
  std::vector<DirEntry> warm;
  ASSERT_TRUE(table.snapshot(root_ref(), &warm));
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      // Each change takes 5 ms on disk, so four of them are always under way.
      for (int i = 0; !done.load() && i < 400; ++i) {
        DirCacheTable::NameChange c;
        c.adds = "f" + std::to_string(t) + "_" + std::to_string(i);
        c.type = DT_REG;
        table.change(root_ref(), c, [&](DirEntry& de, bool&) -> uint32_t {
          int fd = ::openat(vol_.root_fd, c.adds.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
          if (fd < 0) return ERROR_FILE_EXISTS;
          struct stat st {};
          ::fstat(fd, &st);
          de.ino = st.st_ino;
          ::close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return ERROR_SUCCESS;
        });
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  make_file("local.txt");
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    DirEntry e;
    seen = table.lookup(root_ref(), "local.txt", &e);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bool still_changing = !done.exchange(true);
  for (std::thread& w : workers) w.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(still_changing);
}

}  // namespace
