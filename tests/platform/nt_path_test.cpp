// NT path parsing and resolution: case, short names, "." and "..", host
// links taken as link objects and never crossed, and the errors of each
// failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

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
      {"c:\\..\\..\\etc", 0, 'C', {"etc"}},   // never above the root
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
  uint32_t resolve(const std::string& path, ResolvedPath* rp) { return fs_->resolver().resolve(path, rp); }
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

TEST_F(NtPathTest, NeverFollowsAHostLink) {
  write_file(lpath("inside/file.txt"), "in");
  write_file(lpath("secret/passwd.txt"), "root:x:0:0");
  write_file(base_ + "/secret.txt", "out");
  std::filesystem::create_directories(lpath("pub"));
  const std::string abs_in = root('c') + "/secret/passwd.txt";
  struct Link {
    const char* name;
    std::string target;
  } links[] = {
      {"pub/secfile", "../secret/passwd.txt"},  // relative, inside the drive
      {"pub/seclink", "../secret"},             // relative, to a directory
      {"pub/absfile", abs_in},                  // absolute, inside the drive
      {"pub/etclink", "/etc"},                  // out of the drive
      {"pub/dangling", "nowhere"},
      {"pub/loop", "loop"},
  };
  for (const Link& l : links) ASSERT_EQ(::symlink(l.target.c_str(), lpath(l.name).c_str()), 0) << l.name;

  for (const Link& l : links) {
    std::string nt = std::string("c:\\") + l.name;
    for (char& c : nt) c = c == '/' ? '\\' : c;
    SCOPED_TRACE(nt);
    ResolvedPath rp;
    // The link itself, in any case.
    ASSERT_EQ(resolve(nt, &rp), 0u);
    EXPECT_TRUE(rp.exists);
    EXPECT_TRUE(S_ISLNK(rp.st.st_mode));
    EXPECT_EQ(rp.rel, l.name);
    // Never a directory on the way.
    EXPECT_EQ(resolve(nt + "\\passwd.txt", &rp), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(open(nt + "\\passwd.txt", GENERIC_READ, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    // A SYSTEM-marked file whose content is the target text.
    EXPECT_EQ(fs_->get_file_attributes(nt), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    FileStatInformation info;
    ASSERT_EQ(fs_->query_information_by_name(nt, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.file_attributes, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(info.end_of_file, static_cast<int64_t>(l.target.size()));
    NtHandle h = open(nt, GENERIC_READ, kShareAll, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[512];
    uint32_t done = 0;
    uint64_t off = 0;
    ASSERT_TRUE(fs_->read_file(h, buf, sizeof buf, &done, &off));
    EXPECT_EQ(std::string(buf, done), l.target);
    off = 3;
    ASSERT_TRUE(fs_->read_file(h, buf, 4, &done, &off));
    EXPECT_EQ(std::string(buf, done), l.target.substr(3, 4));
    off = l.target.size();
    EXPECT_FALSE(fs_->read_file(h, buf, 4, &done, &off));
    EXPECT_EQ(get_last_error(), ERROR_HANDLE_EOF);
    ByHandleFileInformation bi;
    ASSERT_TRUE(fs_->get_file_information_by_handle(h, &bi));
    EXPECT_EQ(bi.file_attributes, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(bi.file_size, l.target.size());
    // Never written through, nor truncated.
    EXPECT_FALSE(fs_->write_file(h, "x", 1, &done, &off));
    fs_->close_handle(h);
    EXPECT_EQ(open(nt, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open(nt, GENERIC_READ, kShareAll, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    // The C run-time calls (the server's own files) refuse it: it is no file
    // to read or append to, and never leads to its target.
    EXPECT_EQ(fs_->crt_open(nt, O_RDONLY), -1);
    EXPECT_EQ(fs_->crt_open(nt, O_WRONLY | O_APPEND | O_CREAT), -1);
    EXPECT_EQ(fs_->crt_fopen(nt, "ab"), nullptr);
  }
  EXPECT_EQ(read_linux(lpath("secret/passwd.txt")), "root:x:0:0");

  // Listed as links: SYSTEM-marked, the target's length as size.
  FindData fd;
  NtHandle f = fs_->find_first_file("c:\\pub\\*.*", &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::map<std::string, FindData> seen;
  do seen[fd.file_name] = fd;
  while (fs_->find_next_file(f, &fd));
  fs_->find_close(f);
  for (const Link& l : links) {
    std::string name = std::string(l.name).substr(4);
    ASSERT_EQ(seen.count(name), 1u) << name;
    EXPECT_EQ(seen[name].file_attributes, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE) << name;
    EXPECT_EQ(seen[name].file_size, l.target.size()) << name;
  }

  // A link is deleted itself, never its target.
  EXPECT_TRUE(fs_->delete_file("c:\\pub\\seclink"));
  EXPECT_TRUE(std::filesystem::is_directory(lpath("secret")));
  // "." and ".." stay in the drive.
  ResolvedPath rp;
  ASSERT_EQ(resolve("c:\\..\\..\\inside\\file.txt", &rp), 0u);
  EXPECT_EQ(rp.rel, "inside/file.txt");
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
