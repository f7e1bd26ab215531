// Short names: the 8.3 form, generation in the NTFS manner, uniqueness in a
// directory, persistence across restarts and renames, and 8.3-only volumes.
#include <set>
#include <thread>

#include "fs_fixture.h"
#include "platform/files/short_names.h"

using namespace platform;
using namespace fs_test;

TEST(ShortNames, EightDotThreeForm) {
  for (const char* ok : {"A", "README", "readme.txt", "ABCDEFGH.IJK", "$X~1.{}", "12345678"})
    EXPECT_TRUE(is_valid_83_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "ABCDEFGHI", "A.BCDE", "A.B.C", "A B", "A+B", ".txt", "A.", "caf\xe9"})
    EXPECT_FALSE(is_valid_83_name(bad)) << bad;
}

TEST(ShortNames, GeneratedLikeNtfs) {
  std::set<std::string> taken;
  auto gen = [&](const char* name) {
    std::string s = generate_short_name(name, [&](const std::string& c) { return taken.count(c) != 0; });
    taken.insert(s);
    return s;
  };
  EXPECT_EQ(gen("Long File Name.txt"), "LONGFI~1.TXT");
  EXPECT_EQ(gen("Long File Name 2.txt"), "LONGFI~2.TXT");
  EXPECT_EQ(gen("longfilename3.txt"), "LONGFI~3.TXT");
  EXPECT_EQ(gen("LongFile.html"), "LONGFI~1.HTM");
  EXPECT_EQ(gen("Program Files"), "PROGRA~1");
  EXPECT_EQ(gen("a+b=c.tar.gz"), "A_B_CT~1.GZ");
  EXPECT_EQ(gen(".profile"), "PROFIL~1");
  EXPECT_EQ(gen("...."), "_~1");
  gen("Long File Name 4.txt");  // ~4
  // After ~4: two characters, a hash and a counter, still 8.3 and unique.
  std::string h = gen("Long File Name 5.txt");
  EXPECT_TRUE(is_valid_83_name(h)) << h;
  EXPECT_EQ(h.substr(0, 2), "LO");
  EXPECT_EQ(h.substr(6), "~1.TXT");
  for (int i = 6; i < 40; ++i) {
    std::string n = "Long File Name " + std::to_string(i) + ".txt";
    std::string s = generate_short_name(n, [&](const std::string& c) { return taken.count(c) != 0; });
    EXPECT_TRUE(is_valid_83_name(s)) << s;
    EXPECT_TRUE(taken.insert(s).second) << s;
  }
}

class ShortNameFiles : public FsFixture {};

TEST_F(ShortNameFiles, UniqueInTheDirectoryAndKeptAcrossRestartAndRename) {
  // Names made by local programs get short names when first seen (here:
  // when the directory is read for the creation); names made through the
  // layer get theirs at once.
  write_file(lpath("dir/Long File Name.txt"), "1");
  NtHandle h = open("c:\\dir\\Long File Name 2.txt", kRW, kShareAll, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  fs_->close_handle(h);
  EXPECT_EQ(xattr(lpath("dir/Long File Name.txt"), "user.SHORTNAME"), "LONGFI~1.TXT");
  EXPECT_EQ(xattr(lpath("dir/Long File Name 2.txt"), "user.SHORTNAME"), "LONGFI~2.TXT");
  write_file(lpath("dir/Long File Name 3.txt"), "3");
  EXPECT_EQ(short_name_of("c:\\dir\\Long File Name 3.txt"), "LONGFI~3.TXT");
  // A name that is 8.3 already has none, in any case.
  write_file(lpath("dir/readme.txt"), "r");
  EXPECT_EQ(short_name_of("c:\\dir\\README.TXT"), "");

  // Restart: the same short names, whatever order the names are seen in.
  restart();
  EXPECT_EQ(short_name_of("c:\\dir\\Long File Name 3.txt"), "LONGFI~3.TXT");
  EXPECT_EQ(short_name_of("c:\\dir\\Long File Name 2.txt"), "LONGFI~2.TXT");
  EXPECT_EQ(short_name_of("c:\\dir\\Long File Name.txt"), "LONGFI~1.TXT");

  // Rename within the directory keeps the short name, so handles built
  // from it still reach the file; a rename to an 8.3 name drops it.
  h = open("c:\\dir\\longfi~1.txt", DELETE, kShareAll, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string target = "c:\\dir\\Another Long Name.doc";
  FileRenameInformation ri{true, 0, target.c_str(), static_cast<uint32_t>(target.size())};
  ASSERT_EQ(fs_->set_rename_information(h, ri), STATUS_SUCCESS);
  fs_->close_handle(h);
  restart();
  EXPECT_EQ(short_name_of("c:\\dir\\LONGFI~1.TXT"), "LONGFI~1.TXT");
  EXPECT_EQ(read_linux(lpath("dir/Another Long Name.doc")), "1");
  ResolvedPath rp;
  ASSERT_EQ(fs_->resolver().resolve("c:\\dir\\longfi~1.txt", &rp), 0u);
  EXPECT_EQ(rp.name, "Another Long Name.doc");

  // Moved to another directory where its short name is taken: a new one
  // there (where it is free, it keeps it, as within one directory).
  write_file(lpath("other/Long File Name X.txt"), "x");
  write_file(lpath("other/Long File Name Z.txt"), "z");
  EXPECT_EQ(short_name_of("c:\\other\\Long File Name X.txt"), "LONGFI~1.TXT");
  EXPECT_EQ(short_name_of("c:\\other\\Long File Name Z.txt"), "LONGFI~2.TXT");
  h = open("c:\\dir\\longfi~2.txt", DELETE, kShareAll, OPEN_EXISTING);
  target = "c:\\other\\Moved Long Name.txt";
  ri = FileRenameInformation{false, 0, target.c_str(), static_cast<uint32_t>(target.size())};
  ASSERT_EQ(fs_->set_rename_information(h, ri), STATUS_SUCCESS);
  fs_->close_handle(h);
  EXPECT_EQ(short_name_of("c:\\other\\Moved Long Name.txt"), "MOVEDL~1.TXT");
  EXPECT_EQ(short_name_of("c:\\other\\Long File Name Z.txt"), "LONGFI~2.TXT");

  // A short name stolen by a local program (copied xattr) is not shared.
  write_file(lpath("other/Long File Name Y.txt"), "y");
  ASSERT_EQ(::setxattr(lpath("other/Long File Name Y.txt").c_str(), "user.SHORTNAME", "LONGFI~1.TXT", 12, 0), 0);
  restart();
  std::string x = short_name_of("c:\\other\\Long File Name X.txt");
  std::string y = short_name_of("c:\\other\\Long File Name Y.txt");
  EXPECT_NE(x, y);
  EXPECT_TRUE(x == "LONGFI~1.TXT" || y == "LONGFI~1.TXT");
}

TEST_F(ShortNameFiles, CdfsNamesAreStableWithoutWriting) {
  write_file(lpath("Long Name One.txt", 'e'), "1");
  write_file(lpath("Long Name Two.txt", 'e'), "2");
  restart();
  EXPECT_EQ(short_name_of("e:\\Long Name One.txt"), "LONGNA~1.TXT");
  EXPECT_EQ(short_name_of("e:\\Long Name Two.txt"), "LONGNA~2.TXT");
  EXPECT_EQ(xattr(lpath("Long Name One.txt", 'e'), "user.SHORTNAME"), "");
  restart();
  EXPECT_EQ(short_name_of("e:\\Long Name Two.txt"), "LONGNA~2.TXT");
}

TEST_F(ShortNameFiles, EightDotThreeOnlyVolume) {
  // FAT defaults to 12 characters: only 8.3 names, stored in upper case.
  NtHandle h = open("f:\\readme.txt", kRW, kShareAll, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  fs_->close_handle(h);
  EXPECT_TRUE(std::filesystem::exists(lpath("README.TXT", 'f')));
  EXPECT_NE(open("f:\\ReadMe.Txt", GENERIC_READ, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  ASSERT_TRUE(fs_->create_directory("f:\\subdir"));
  EXPECT_TRUE(std::filesystem::is_directory(lpath("SUBDIR", 'f')));

  for (const char* bad : {"f:\\longfilename.txt", "f:\\a.b.c", "f:\\a b.txt", "f:\\name.html"}) {
    EXPECT_EQ(open(bad, kRW, kShareAll, CREATE_NEW), INVALID_HANDLE_VALUE) << bad;
    EXPECT_EQ(get_last_error(), ERROR_INVALID_NAME) << bad;
  }
  EXPECT_FALSE(fs_->create_directory("f:\\long directory"));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_NAME);
  // Listing shows the stored names and no short names.
  FindData fd;
  NtHandle f = fs_->find_first_file("f:\\*.*", &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.file_name, "README.TXT");
  EXPECT_STREQ(fd.alternate_file_name, "");
  fs_->find_close(f);

  VolumeInformation vi;
  ASSERT_TRUE(fs_->get_volume_information("F:\\", &vi));
  EXPECT_EQ(vi.maximum_component_length, 12u);
  EXPECT_STREQ(vi.file_system_name, "FAT");
}

TEST_F(ShortNameFiles, ConcurrentCreationKeepsShortNamesUnique) {
  std::filesystem::create_directories(lpath("busy"));
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "c:\\busy\\Concurrent Long Name " + std::to_string(t) + "-" + std::to_string(i) + ".txt";
        NtHandle h = open(name, kRW, kShareAll, CREATE_NEW);
        if (!h) {
          failures++;
          continue;
        }
        fs_->close_handle(h);
        // Look-ups in another case meanwhile.
        if (fs_->get_file_attributes(fold_name(name)) == INVALID_FILE_ATTRIBUTES) failures++;
        if (i % 4 == 0 && !fs_->delete_file(name)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every short name is unique and reaches its own file, also after a restart.
  for (int round = 0; round < 2; ++round) {
    std::set<std::string> seen;
    int count = 0;
    for (const auto& de : std::filesystem::directory_iterator(lpath("busy"))) {
      std::string sn = xattr(de.path().string(), "user.SHORTNAME");
      ASSERT_FALSE(sn.empty()) << de.path();
      EXPECT_TRUE(seen.insert(sn).second) << sn;
      ResolvedPath rp;
      ASSERT_EQ(fs_->resolver().resolve("c:\\busy\\" + sn, &rp), 0u);
      EXPECT_EQ(rp.name, de.path().filename().string());
      ++count;
    }
    EXPECT_EQ(count, kThreads * (kEach - kEach / 4));
    restart();
  }
}
