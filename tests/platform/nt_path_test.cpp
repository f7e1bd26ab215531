// NT path parsing and resolution: case, short names, "." and "..", links
// that stay inside or leave the drive, and the errors of each failure.
#include <sys/stat.h>
#include <unistd.h>

#include "fs_fixture.h"
#include "platform/files/nt_path.h"

using namespace platform;
using namespace fs_test;

TEST(ParseNtPath, NormalisesAndRefuses) {
  struct Case {
    const char* path;
    uint32_t err;
    char drive;
    std::vector<std::string> comps;
  } cases[] = {
      {"c:\\users\\pub", 0, 'C', {"users", "pub"}},
      {"C:/users//pub/", 0, 'C', {"users", "pub"}},
      {"c:", 0, 'C', {}},
      {"c:\\", 0, 'C', {}},
      {"c:\\a\\.\\b\\..\\c", 0, 'C', {"a", "c"}},
      {"c:\\..\\..\\etc", 0, 'C', {"etc"}},  // never above the root
      {"c:\\report.  ", 0, 'C', {"report"}},  // trailing dots and blanks go
      {"\\??\\d:\\x", 0, 'D', {"x"}},
      {"\\DosDevices\\d:\\x", 0, 'D', {"x"}},
      {"users\\pub", ERROR_PATH_NOT_FOUND, 0, {}},
      {"1:\\x", ERROR_INVALID_DRIVE, 0, {}},
      {"c:\\a:b", ERROR_INVALID_NAME, 0, {}},
      {"c:\\a\"b", ERROR_INVALID_NAME, 0, {}},
      {"c:\\a*b", ERROR_INVALID_NAME, 0, {}},
      {"c:\\a\x01", ERROR_INVALID_NAME, 0, {}},
      {"c:\\...", ERROR_INVALID_NAME, 0, {}},
  };
  for (const Case& c : cases) {
    NtPathParts p;
    std::string key;
    EXPECT_EQ(parse_nt_path(c.path, false, &p), c.err) << c.path;
    EXPECT_EQ(normalise_nt_path(c.path, &key), c.err) << c.path;
    if (c.err) continue;
    EXPECT_EQ(p.drive, c.drive) << c.path;
    EXPECT_EQ(p.components, c.comps) << c.path;
    std::string want(1, c.drive);
    for (const std::string& comp : c.comps) want += "\\" + comp;
    EXPECT_EQ(key, want) << c.path;  // the resolution cache's key
  }
  NtPathParts p;
  EXPECT_EQ(parse_nt_path("c:\\dir\\*.*", true, &p), 0u);
  EXPECT_EQ(parse_nt_path("c:\\d*r\\x", true, &p), ERROR_INVALID_NAME);  // wildcards only last
  EXPECT_EQ(parse_nt_path("c:\\" + std::string(256, 'a'), false, &p), ERROR_FILENAME_EXCED_RANGE);
}

class NtPathTest : public FsFixture {
 protected:
  uint32_t resolve(const std::string& path, ResolvedPath* rp, bool follow = true) {
    return fs_->resolver().resolve(path, follow, rp);
  }
};

TEST_F(NtPathTest, ResolvesWithoutRegardToCaseAndByShortName) {
  write_file(lpath("Users/Public Files/Report Document.txt"), "x");
  ResolvedPath rp;
  ASSERT_EQ(resolve("C:\\USERS\\public files\\REPORT DOCUMENT.TXT", &rp), 0u);
  EXPECT_TRUE(rp.exists);
  EXPECT_EQ(rp.rel, "Users/Public Files/Report Document.txt");
  EXPECT_EQ(rp.linux_path(), lpath("Users/Public Files/Report Document.txt"));

  // Short names: as FindFirstFile reports them, in any case.
  EXPECT_EQ(short_name_of("c:\\users\\Public Files"), "PUBLIC~1");
  EXPECT_EQ(short_name_of("c:\\users\\public~1\\Report Document.txt"), "REPORT~1.TXT");
  ASSERT_EQ(resolve("c:\\users\\public~1\\report~1.txT", &rp), 0u);
  EXPECT_TRUE(rp.exists);
  EXPECT_EQ(rp.name, "Report Document.txt");

  // A missing last component resolves with its parent; a missing directory does not.
  ASSERT_EQ(resolve("c:\\users\\PUBLIC~1\\new.txt", &rp), 0u);
  EXPECT_FALSE(rp.exists);
  EXPECT_EQ(rp.rel, "Users/Public Files/new.txt");
  EXPECT_EQ(rp.parent.rel, "Users/Public Files");
  EXPECT_EQ(resolve("c:\\nowhere\\new.txt", &rp), ERROR_PATH_NOT_FOUND);
  // A file in the middle of a path.
  EXPECT_EQ(resolve("c:\\users\\public~1\\report~1.txt\\x", &rp), ERROR_PATH_NOT_FOUND);
}

TEST_F(NtPathTest, NeverLeavesTheDriveRoot) {
  write_file(lpath("inside/file.txt"), "in");
  write_file(base_ + "/secret.txt", "out");
  ASSERT_EQ(::symlink("inside", lpath("rel_in").c_str()), 0);
  ASSERT_EQ(::symlink((root('c') + "/inside/file.txt").c_str(), lpath("abs_in").c_str()), 0);
  ASSERT_EQ(::symlink("../secret.txt", lpath("rel_out").c_str()), 0);
  ASSERT_EQ(::symlink((base_ + "/secret.txt").c_str(), lpath("abs_out").c_str()), 0);
  ASSERT_EQ(::symlink("inside/../../secret.txt", lpath("sneaky").c_str()), 0);
  ASSERT_EQ(::symlink("loop", lpath("loop").c_str()), 0);
  // The root path of drive D shares a prefix with C's sibling: no prefix tricks.
  ASSERT_EQ(::symlink((root('c') + "x/evil").c_str(), lpath("prefix").c_str()), 0);

  ResolvedPath rp;
  ASSERT_EQ(resolve("c:\\..\\..\\inside\\file.txt", &rp), 0u);
  EXPECT_EQ(rp.rel, "inside/file.txt");
  ASSERT_EQ(resolve("c:\\REL_IN\\file.txt", &rp), 0u);
  EXPECT_EQ(rp.rel, "inside/file.txt");
  ASSERT_EQ(resolve("c:\\abs_in", &rp), 0u);
  EXPECT_EQ(rp.rel, "inside/file.txt");
  for (const char* p : {"c:\\rel_out", "c:\\abs_out", "c:\\sneaky", "c:\\prefix"})
    EXPECT_EQ(resolve(p, &rp), ERROR_ACCESS_DENIED) << p;
  EXPECT_EQ(resolve("c:\\loop", &rp), ERROR_CANT_RESOLVE_FILENAME);
  // Not following the last link names the link itself.
  ASSERT_EQ(resolve("c:\\abs_out", &rp, false), 0u);
  EXPECT_TRUE(S_ISLNK(rp.st.st_mode));

  // Nothing opens outside, by any route.
  EXPECT_EQ(open("c:\\rel_out", GENERIC_READ, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fs_->get_file_attributes("c:\\sneaky"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(NtPathTest, DrivesThatCannotBeUsed) {
  ResolvedPath rp;
  EXPECT_EQ(resolve("q:\\x", &rp), ERROR_INVALID_DRIVE);

  // A declared drive whose root is missing: not ready, said once, and usable
  // as soon as the root appears.
  std::string text = registry_->serialize();
  std::filesystem::path missing = base_ + "/later";
  registry_->set_string("HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\G", "Root", missing.string());
  registry_->set_string("HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\G", "FileSystem", "NTFS");
  restart();
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("drive G"), std::string::npos);
  EXPECT_EQ(resolve("g:\\x", &rp), ERROR_NOT_READY);
  EXPECT_EQ(resolve("g:\\x", &rp), ERROR_NOT_READY);
  EXPECT_EQ(log_.size(), 1u);
  VolumeInformation vi;
  EXPECT_FALSE(fs_->get_volume_information("g:\\", &vi));
  EXPECT_EQ(get_last_error(), ERROR_NOT_READY);
  std::filesystem::create_directories(missing);
  EXPECT_EQ(resolve("g:\\x", &rp), 0u);

  // A root that keeps no extended attributes (procfs) cannot be used.
  registry_->set_string("HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\H", "Root", "/proc");
  registry_->set_string("HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\H", "FileSystem", "NTFS");
  restart();
  EXPECT_EQ(resolve("h:\\self", &rp), ERROR_NOT_READY);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("extended attributes"), std::string::npos) << log_[0];
}
