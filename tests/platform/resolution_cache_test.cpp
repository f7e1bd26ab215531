// The resolution cache: whatever a local program does to the disk between
// two calls, a call answered through the cache gives what a fresh walk of
// the disk gives; the cache itself under many threads and past its size.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "fs_fixture.h"
#include "platform/files/resolution_cache.h"
#include "platform/security/file_security.h"

using namespace platform;
using namespace fs_test;

namespace {

// What the calls that go through the cache report of one NT path.
struct Answer {
  uint32_t open_error = 0;
  std::string content;
  uint32_t info_status = 0;
  int64_t file_id = 0;
  uint32_t info_attributes = 0;
  uint32_t attributes = 0;
  bool security = false;
  uint32_t mode = 0;
  uint32_t linux_path_error = 0;
  std::string linux_path;

  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << "{open " << a.open_error << " '" << a.content << "', info " << std::hex << a.info_status << std::dec
           << " id " << a.file_id << " attr " << a.info_attributes << "/" << a.attributes << ", security " << a.security
           << " " << std::oct << a.mode << std::dec << ", linux " << a.linux_path_error << " " << a.linux_path << "}";
}

Answer observe(NtFileSystem& fs, const std::string& path) {
  Answer a;
  NtHandle h = fs.create_file(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) {
    a.open_error = get_last_error();
  } else {
    char buf[64];
    uint32_t n = 0;
    if (fs.read_file(h, buf, sizeof buf, &n, nullptr)) a.content.assign(buf, n);
    fs.close_handle(h);
  }
  FileStatInformation info;
  a.info_status = fs.query_information_by_name(path, &info);
  if (a.info_status == STATUS_SUCCESS) {
    a.file_id = info.file_id;
    a.info_attributes = info.file_attributes;
  }
  a.attributes = fs.get_file_attributes(path);
  SecurityDescriptor sd;
  a.security = fs.get_file_security(path, ALL_SECURITY_INFORMATION, &sd);
  if (a.security) a.mode = mode_bits_from_descriptor(sd, false);
  a.linux_path_error = fs.linux_path(path, &a.linux_path);
  return a;
}

}  // namespace

class ResolutionCacheTest : public FsFixture {
 protected:
  // t/dir/file.txt and t/dir/other.txt, told apart by content and mode;
  // a long-named file in a long-named directory; a link t/ln to t/dir and
  // a t/alt/file.txt it could lead to instead; a directory and a file
  // outside the drive.
  void lay_out() {
    std::filesystem::remove_all(lpath("t"));
    write_file(lpath("t/dir/file.txt"), "one");
    write_file(lpath("t/dir/other.txt"), "two");
    write_file(lpath("t/Long Directory Name/Long File Name.txt"), "three");
    ::chmod(lpath("t/dir/file.txt").c_str(), 0640);
    ::chmod(lpath("t/dir/other.txt").c_str(), 0604);
    write_file(lpath("t/alt/file.txt"), "alt");
    ASSERT_EQ(::symlink("dir", lpath("t/ln").c_str()), 0);
    write_file(base_ + "/outside/file.txt", "secret");
    ASSERT_EQ(short_name_of("c:\\t\\Long Directory Name"), "LONGDI~1");
    ASSERT_EQ(short_name_of("c:\\t\\longdi~1\\Long File Name.txt"), "LONGFI~1.TXT");
  }
  std::string t(const std::string& rel) { return lpath("t/" + rel); }
};

// Each change is made by a local program between a call that filled the
// cache and the next; the next call through the cache must report what an
// object that never saw the disk before reports.
TEST_F(ResolutionCacheTest, ChangesOnDiskBetweenTwoCalls) {
  const std::vector<std::string> paths = {"c:\\t\\dir\\file.txt", "c:\\T\\DIR\\FILE.TXT",
                                          "c:\\t\\longdi~1\\longfi~1.txt", "c:\\t\\dir", "c:\\t\\ln\\file.txt"};
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}},
      {"file renamed away", [&] { ASSERT_EQ(::rename(t("dir/file.txt").c_str(), t("dir/gone.txt").c_str()), 0); }},
      {"another file renamed onto it",
       [&] { ASSERT_EQ(::rename(t("dir/other.txt").c_str(), t("dir/file.txt").c_str()), 0); }},
      {"deleted and made again in another case",
       [&] {
         ASSERT_EQ(::unlink(t("dir/file.txt").c_str()), 0);
         write_file(t("dir/FILE.TXT"), "new");
       }},
      {"renamed in case only", [&] { ASSERT_EQ(::rename(t("dir/file.txt").c_str(), t("dir/File.Txt").c_str()), 0); }},
      {"renamed to the spelling asked, a new file in its old name",
       [&] {
         ASSERT_EQ(::rename(t("dir/file.txt").c_str(), t("dir/FILE.TXT").c_str()), 0);
         write_file(t("dir/file.txt"), "newcomer");
       }},
      {"directory replaced by a new one",
       [&] {
         ASSERT_EQ(::rename(t("dir").c_str(), t("old").c_str()), 0);
         write_file(t("dir/file.txt"), "fresh");
       }},
      {"directory swapped for a link inside",
       [&] {
         ASSERT_EQ(::rename(t("dir").c_str(), t("real").c_str()), 0);
         ASSERT_EQ(::symlink("real", t("dir").c_str()), 0);
       }},
      {"directory swapped for a link outside",
       [&] {
         ASSERT_EQ(::rename(t("dir").c_str(), t("real").c_str()), 0);
         ASSERT_EQ(::symlink((base_ + "/outside").c_str(), t("dir").c_str()), 0);
       }},
      {"link led elsewhere",
       [&] {
         ASSERT_EQ(::unlink(t("ln").c_str()), 0);
         ASSERT_EQ(::symlink("alt", t("ln").c_str()), 0);
       }},
      {"file swapped for a link outside",
       [&] {
         ASSERT_EQ(::rename(t("dir/file.txt").c_str(), t("dir/was.txt").c_str()), 0);
         ASSERT_EQ(::symlink((base_ + "/outside/file.txt").c_str(), t("dir/file.txt").c_str()), 0);
       }},
      {"file replaced by a pipe",
       [&] {
         ASSERT_EQ(::unlink(t("dir/file.txt").c_str()), 0);
         ASSERT_EQ(::mkfifo(t("dir/file.txt").c_str(), 0644), 0);
       }},
      {"directory replaced by a file",
       [&] {
         std::filesystem::remove_all(t("dir"));
         write_file(t("dir"), "flat");
       }},
      {"long name renamed, keeping its short name",
       [&] {
         ASSERT_EQ(::rename(t("Long Directory Name/Long File Name.txt").c_str(),
                            t("Long Directory Name/Long File Name 2.txt").c_str()),
                   0);
       }},
      {"short name kept by the renamed file, a new file in its old name",
       [&] {
         ASSERT_EQ(::rename(t("Long Directory Name/Long File Name.txt").c_str(),
                            t("Long Directory Name/Long File Name 2.txt").c_str()),
                   0);
         write_file(t("Long Directory Name/Long File Name.txt"), "newcomer");
       }},
      {"long-named directory replaced",
       [&] {
         ASSERT_EQ(::rename(t("Long Directory Name").c_str(), t("Elsewhere").c_str()), 0);
         write_file(t("Long Directory Name/Long File Name.txt"), "four");
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    lay_out();
    std::vector<Answer> before;
    for (const std::string& p : paths) before.push_back(observe(*fs_, p));
    // The second look is the same, and answered from the cache but for the
    // path through a link (never kept there).
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto misses = fs_->resolver().cache().stats().misses;
      EXPECT_EQ(observe(*fs_, paths[i]), before[i]) << paths[i];
      const bool through_link = paths[i].find("\\ln\\") != std::string::npos;
      EXPECT_EQ(fs_->resolver().cache().stats().misses == misses, !through_link) << paths[i];
    }

    c.make();
    NtFileSystem fresh(*registry_, [](const std::string&) {});
    for (const std::string& p : paths) {
      Answer want = observe(fresh, p);
      EXPECT_EQ(observe(*fs_, p), want) << p;
      EXPECT_EQ(observe(*fs_, p), want) << p << " (again)";
    }
  }
}

// A name that differs only in case, made later beside the object a path
// was found as, does not take that path over: the cache keeps naming the
// object it found while it stays where it was (NT cannot tell two such
// names apart either). A path spelled as the new name exactly finds it.
TEST_F(ResolutionCacheTest, CaseTwinMadeLaterDoesNotTakeOver) {
  lay_out();
  EXPECT_EQ(observe(*fs_, "c:\\t\\dir\\FILE.TXT").content, "one");
  write_file(t("dir/FILE.TXT"), "twin");
  EXPECT_EQ(observe(*fs_, "c:\\t\\dir\\FILE.TXT").content, "one");
  EXPECT_EQ(observe(*fs_, "c:\\t\\dir\\file.txt").content, "one");
  EXPECT_EQ(observe(*fs_, "c:\\t\\dir\\File.txt").content, "twin");
  NtFileSystem fresh(*registry_, [](const std::string&) {});
  EXPECT_EQ(observe(fresh, "c:\\t\\dir\\FILE.TXT").content, "twin");
}

// Changes through this object itself (a rename, a delete, a new file in the
// old name's place) are seen at once, through every call.
TEST_F(ResolutionCacheTest, ChangesThroughTheServer) {
  lay_out();
  const std::string p = "c:\\t\\dir\\file.txt";
  ASSERT_EQ(observe(*fs_, p).content, "one");
  NtHandle h = open(p, GENERIC_READ | DELETE, kShareAll, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string target = "c:\\t\\dir\\moved.txt";
  FileRenameInformation ri;
  ri.file_name = target.c_str();
  ri.file_name_length = static_cast<uint32_t>(target.size());
  ASSERT_EQ(fs_->set_rename_information(h, ri), STATUS_SUCCESS);
  fs_->close_handle(h);
  EXPECT_EQ(observe(*fs_, p).open_error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(observe(*fs_, "C:\\T\\DIR\\MOVED.TXT").content, "one");

  h = open(p, kRW, kShareAll, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint32_t n;
  ASSERT_TRUE(fs_->write_file(h, "made", 4, &n, nullptr));
  fs_->close_handle(h);
  EXPECT_EQ(observe(*fs_, p).content, "made");
  EXPECT_EQ(observe(*fs_, p).info_attributes, FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(fs_->delete_file(p));
  EXPECT_EQ(observe(*fs_, p).info_status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(fs_->get_file_attributes(p), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

// A new name in a directory the cache knows starts from that directory,
// and a directory replaced meanwhile sends the walk back to the root.
TEST_F(ResolutionCacheTest, NewNameInAKnownDirectory) {
  lay_out();
  ASSERT_EQ(observe(*fs_, "c:\\t\\dir\\file.txt").content, "one");
  ResolvedPath rp;
  ASSERT_EQ(fs_->resolver().resolve("c:\\t\\dir\\OTHER.TXT", &rp), 0u);
  EXPECT_EQ(rp.rel, "t/dir/other.txt");
  EXPECT_EQ(rp.parent.rel, "t/dir");
  ASSERT_EQ(fs_->resolver().resolve("c:\\t\\dir\\none.txt", &rp), 0u);
  EXPECT_FALSE(rp.exists);
  EXPECT_EQ(rp.parent.rel, "t/dir");

  ASSERT_EQ(::rename(t("dir").c_str(), t("old").c_str()), 0);
  write_file(t("DIR/Other.txt"), "elsewhere");
  ASSERT_EQ(fs_->resolver().resolve("c:\\t\\dir\\other.txt", &rp), 0u);
  EXPECT_EQ(rp.rel, "t/DIR/Other.txt");
  EXPECT_EQ(observe(*fs_, "c:\\t\\dir\\other.txt").content, "elsewhere");
}

// What the query by name gives equals what the three queries of an open
// handle give, for files, directories and host links (link objects);
// objects that do not open as files have no information.
TEST_F(ResolutionCacheTest, QueryByNameMatchesTheHandleQueries) {
  lay_out();
  const uint64_t t_create = 125911584000000000ULL;
  NtHandle w = open("c:\\t\\dir\\file.txt", kRW, kShareAll, OPEN_EXISTING);
  ASSERT_TRUE(fs_->set_file_time(w, &t_create, nullptr, nullptr));
  fs_->close_handle(w);
  ASSERT_TRUE(fs_->set_file_attributes("c:\\t\\dir", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(::symlink("dir/file.txt", t("link").c_str()), 0);
  // More attributes than one listing of the names holds.
  write_file(t("crowded"), "c");
  for (int i = 0; i < 40; ++i) {
    std::string n = "user.another.attribute." + std::to_string(i);
    ASSERT_EQ(::setxattr(t("crowded").c_str(), n.c_str(), "v", 1, 0), 0);
  }
  ASSERT_TRUE(fs_->set_file_attributes("c:\\t\\crowded", FILE_ATTRIBUTE_SYSTEM));
  w = open("c:\\t\\crowded", kRW, kShareAll, OPEN_EXISTING);
  ASSERT_TRUE(fs_->set_file_time(w, &t_create, nullptr, nullptr));
  fs_->close_handle(w);
  for (const char* p : {"c:\\t\\dir\\file.txt", "c:\\t\\dir", "c:\\", "c:\\t\\link", "c:\\T\\LONGDI~1\\LONGFI~1.TXT",
                        "c:\\t\\crowded"}) {
    SCOPED_TRACE(p);
    NtHandle h = open(p, ACCESS_SYSTEM_SECURITY | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FileBasicInformation b;
    FileStandardInformation s;
    FileInternalInformation i;
    ASSERT_EQ(fs_->query_information_file(h, &b), STATUS_SUCCESS);
    ASSERT_EQ(fs_->query_information_file(h, &s), STATUS_SUCCESS);
    ASSERT_EQ(fs_->query_information_file(h, &i), STATUS_SUCCESS);
    fs_->close_handle(h);
    for (int pass = 0; pass < 2; ++pass) {  // the walk, then the cache
      FileStatInformation f;
      ASSERT_EQ(fs_->query_information_by_name(p, &f), STATUS_SUCCESS);
      EXPECT_EQ(f.file_id, i.index_number);
      EXPECT_EQ(f.creation_time, b.creation_time);
      EXPECT_EQ(f.last_access_time, b.last_access_time);
      EXPECT_EQ(f.last_write_time, b.last_write_time);
      EXPECT_EQ(f.change_time, b.change_time);
      EXPECT_EQ(f.file_attributes, b.file_attributes);
      EXPECT_EQ(f.allocation_size, s.allocation_size);
      EXPECT_EQ(f.end_of_file, s.end_of_file);
      EXPECT_EQ(f.number_of_links, s.number_of_links);
    }
  }
  FileStatInformation f;
  ASSERT_EQ(fs_->query_information_by_name("c:\\t\\crowded", &f), STATUS_SUCCESS);
  EXPECT_EQ(f.file_attributes, FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(static_cast<uint64_t>(f.creation_time), t_create);
  ASSERT_EQ(::mkfifo(t("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("nowhere", t("dangling").c_str()), 0);
  ASSERT_EQ(::symlink((base_ + "/outside/file.txt").c_str(), t("out").c_str()), 0);
  struct Case {
    const char* path;
    uint32_t status;
  } cases[] = {
      {"c:\\t\\pipe", STATUS_ACCESS_DENIED},
      {"c:\\t\\dangling", STATUS_SUCCESS},  // links as themselves, wherever they point
      {"c:\\t\\out", STATUS_SUCCESS},
      {"c:\\t\\link\\x", STATUS_OBJECT_PATH_NOT_FOUND},  // never crossed
      {"c:\\t\\missing", STATUS_OBJECT_NAME_NOT_FOUND},
      {"c:\\t\\missing\\x", STATUS_OBJECT_PATH_NOT_FOUND},
      {"c:\\t\\dir\\file.txt\\x", STATUS_OBJECT_PATH_NOT_FOUND},
      {"q:\\x", nt_status_of_error(ERROR_INVALID_DRIVE)},
      {"c:\\t\\a|b", nt_status_of_error(ERROR_INVALID_NAME)},
  };
  for (const Case& c : cases) {
    FileStatInformation f;
    EXPECT_EQ(fs_->query_information_by_name(c.path, &f), c.status) << c.path;
    EXPECT_EQ(fs_->query_information_by_name(c.path, &f), c.status) << c.path << " (again)";
  }
}

// Readers on many threads while a local program keeps replacing files (a
// new inode under the same name, with the same content and attributes) and
// moving directories away and back: every answer is of the path asked, or
// says that it is missing for the moment.
TEST_F(ResolutionCacheTest, ManyThreadsWhileTheDiskChanges) {
  constexpr int kDirs = 4, kFiles = 16;
  const uint32_t tags[] = {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
                           FILE_ATTRIBUTE_READONLY};
  auto name = [](int d, int f) { return "d" + std::to_string(d) + "/Long File " + std::to_string(f) + ".txt"; };
  auto make = [&](int d, int f, const std::string& at) {
    write_file(at, name(d, f));
    char buf[8];
    int n = std::snprintf(buf, sizeof buf, "0x%x", tags[f % 4]);
    ASSERT_EQ(::setxattr(at.c_str(), "user.DOSATTRIB", buf, static_cast<size_t>(n), 0), 0);
  };
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kFiles; ++f) make(d, f, lpath(name(d, f)));

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 16; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r));
      for (int i = 0; i < 20000 && !done.load(); ++i) {
        int d = static_cast<int>(rng() % kDirs), f = static_cast<int>(rng() % kFiles);
        // Upper case: every component is found through the name caches.
        std::string p = "C:\\D" + std::to_string(d) + "\\LONG FILE " + std::to_string(f) + ".TXT";
        if (i % 2) {
          NtHandle h = fs_->create_file(p, GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
          if (h == INVALID_HANDLE_VALUE) continue;
          char buf[64];
          uint32_t n = 0;
          fs_->read_file(h, buf, sizeof buf, &n, nullptr);
          fs_->close_handle(h);
          if (std::string(buf, n) != name(d, f)) wrong++;
        } else {
          FileStatInformation info;
          if (fs_->query_information_by_name(p, &info) != STATUS_SUCCESS) continue;
          if (info.file_attributes != tags[f % 4]) wrong++;
        }
        answered++;
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    int d = round % kDirs, f = (round * 7) % kFiles;
    std::string tmp = lpath("new.tmp");
    make(d, f, tmp);
    ASSERT_EQ(::rename(tmp.c_str(), lpath(name(d, f)).c_str()), 0);
    if (round % 10 == 0) {
      std::string dir = lpath("d" + std::to_string(d));
      ASSERT_EQ(::rename(dir.c_str(), (dir + ".away").c_str()), 0);
      ASSERT_EQ(::rename((dir + ".away").c_str(), dir.c_str()), 0);
    }
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
}

// The cache class: bounded, least recently used out first, and a stale
// entry dropped only while it is still the stale one.
TEST(ResolutionCacheClass, BoundedAndLeastRecentlyUsedFirst) {
  ResolutionCache cache(64 * 4);  // four per shard
  auto st_of = [](uint64_t ino) {
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = ino;
    st.st_mode = S_IFREG | 0644;
    return st;
  };
  cache.insert("C\\keep", "keep", st_of(1));
  CachedObject o;
  for (int i = 0; i < 5000; ++i) {
    cache.insert("C\\k" + std::to_string(i), "k" + std::to_string(i), st_of(100 + i));
    ASSERT_TRUE(cache.find("C\\keep", &o));  // used all along: never the oldest
  }
  EXPECT_LE(cache.stats().entries, 64u * 4);
  EXPECT_EQ(o.rel, "keep");
  EXPECT_TRUE(o.same_object(st_of(1)));
  EXPECT_FALSE(cache.find("C\\k0", &o));
  ASSERT_TRUE(cache.find("C\\k4999", &o));

  // Another thread put a fresh entry there meanwhile: it stays.
  CachedObject stale = o;
  cache.insert("C\\k4999", "k4999", st_of(42));
  cache.erase("C\\k4999", stale);
  ASSERT_TRUE(cache.find("C\\k4999", &o));
  EXPECT_EQ(o.ino, 42u);
  cache.erase("C\\k4999", o);
  EXPECT_FALSE(cache.find("C\\k4999", &o));
}

TEST(ResolutionCacheClass, ManyThreads) {
  ResolutionCache cache(256);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      CachedObject o;
      for (int i = 0; i < 20000; ++i) {
        uint64_t k = rng() % 1000;
        std::string key = "C\\" + std::to_string(k);
        struct stat st {};
        st.st_ino = k;
        st.st_mode = S_IFDIR;
        switch (rng() % 3) {
          case 0: cache.insert(key, "rel" + std::to_string(k), st); break;
          case 1:
            if (cache.find(key, &o) && (o.ino != k || o.rel != "rel" + std::to_string(k))) wrong++;
            break;
          default:
            if (cache.find(key, &o)) cache.erase(key, o);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.stats().entries, 256u);
}
