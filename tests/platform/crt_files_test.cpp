// The C run-time file calls on NT paths, with the run-time's error numbers.
#include <fcntl.h>
#include <unistd.h>

#include "fs_fixture.h"
#include "platform/files/crt_files.h"

using namespace platform;
using namespace fs_test;

// Exercises the C run-time style calls of the NT file system: streams, descriptors, and the
// unlink, rmdir, mkdir, chmod and rename group. A failing call gives nullptr or -1 and leaves its
// reason in crt_errno(), so the tests check that number straight after the call, before another
// can replace it. Results are also looked at from the Linux side with read_linux() on the same
// files. Within a test the steps build on each other, and moving one can change what later ones
// find.
class CrtFiles : public FsFixture {};

TEST_F(CrtFiles, StreamsOnNtPaths) {
  ASSERT_TRUE(fs_->create_directory("c:\\Install Dir"));
  // The directory was made as "Install Dir", so this open succeeds only if path parts are matched
  // without regard to case.
  FILE* f = fs_->crt_fopen("C:\\INSTALL DIR\\stat.dat", "wb");
  ASSERT_NE(f, nullptr) << get_last_error() << " " << crt_errno();
  std::fputs("one\n", f);
  std::fclose(f);
  // Reaches the same directory by its generated short name. Mode "a" must keep the first line and
  // add the second.
  f = fs_->crt_fopen("c:\\instal~1\\STAT.DAT", "ab");
  ASSERT_NE(f, nullptr);
  std::fputs("two\n", f);
  std::fclose(f);
  EXPECT_EQ(read_linux(lpath("Install Dir/stat.dat")), "one\ntwo\n");
  f = fs_->crt_fopen("c:\\install dir\\stat.dat", "r+b");
  ASSERT_NE(f, nullptr);
  // "r+" neither truncates nor appends: three bytes are replaced at the start and the rest of the
  // file stays.
  std::fputs("ONE", f);
  std::fclose(f);
  EXPECT_EQ(read_linux(lpath("Install Dir/stat.dat")), "ONE\ntwo\n");
  EXPECT_EQ(fs_->crt_fopen("c:\\install dir\\missing", "rb"), nullptr);
  EXPECT_EQ(crt_errno(), CRT_ENOENT);
  // The file does not exist either, yet the unknown mode is what gets reported.
  EXPECT_EQ(fs_->crt_fopen("c:\\install dir\\x", "q"), nullptr);
  EXPECT_EQ(crt_errno(), CRT_EINVAL);
  // A new file made with a short name generated, like any other.
  EXPECT_EQ(short_name_of("c:\\install dir\\stat.dat"), "");
  // The name has a space and a stem longer than eight characters, so it does not fit the 8.3 form
  // and needs a short name.
  int fd = fs_->crt_open("c:\\install dir\\Snapshot Data.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "s", 1), 1);
  ::close(fd);
  // Made from the first six letters of the stem, ~1 and the extension.
  EXPECT_EQ(short_name_of("c:\\install dir\\Snapshot Data.txt"), "SNAPSH~1.TXT");
  // The short name already refers to the file just made, so an exclusive create under it has to
  // fail.
  EXPECT_EQ(fs_->crt_open("c:\\install dir\\snapsh~1.txt", O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
  EXPECT_EQ(crt_errno(), CRT_EEXIST);
  // A new file without write permission is READONLY, and then cannot be
  // opened for writing.
  fd = fs_->crt_open("c:\\install dir\\ro.txt", O_WRONLY | O_CREAT, 0444);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The whole attribute value is compared, so a further attribute bit would fail this too.
  EXPECT_EQ(fs_->get_file_attributes("c:\\install dir\\ro.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(fs_->crt_fopen("c:\\install dir\\ro.txt", "w"), nullptr);
  EXPECT_EQ(crt_errno(), CRT_EACCES);
}

TEST_F(CrtFiles, UnlinkRmdirChmodRenameErrors) {
  write_file(lpath("dir/file.txt"), "f");
  write_file(lpath("empty/.keep_out"), "");
  std::filesystem::remove(lpath("empty/.keep_out"));

  // _chmod toggles READONLY only.
  EXPECT_EQ(fs_->crt_chmod("c:\\dir\\file.txt", CRT_S_IREAD), 0);
  EXPECT_TRUE(fs_->get_file_attributes("c:\\dir\\file.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(fs_->crt_unlink("c:\\dir\\file.txt"), -1);
  EXPECT_EQ(crt_errno(), CRT_EACCES);
  // Besides checking the call, this clears READONLY so that the later rename of the file can
  // succeed.
  EXPECT_EQ(fs_->crt_chmod("c:\\dir\\file.txt", CRT_S_IREAD | CRT_S_IWRITE), 0);
  EXPECT_FALSE(fs_->get_file_attributes("c:\\dir\\file.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(fs_->crt_chmod("c:\\dir\\none", CRT_S_IWRITE), -1);
  EXPECT_EQ(crt_errno(), CRT_ENOENT);

  struct Case {
    // The three calls share this signature, so a pointer to member lets one table drive them all.
    int (platform::NtFileSystem::*call)(std::string_view);
    const char* path;
    // Some numbers differ from what Linux would give: rmdir on a plain file or on the root is
    // CRT_ENOTEMPTY, and unlink on a directory is CRT_EACCES.
    int crt;
  } cases[] = {
      {&NtFileSystem::crt_unlink, "c:\\dir\\missing", CRT_ENOENT},
      {&NtFileSystem::crt_unlink, "c:\\missing\\x", CRT_ENOENT},
      {&NtFileSystem::crt_unlink, "c:\\dir", CRT_EACCES},
      {&NtFileSystem::crt_rmdir, "c:\\dir", CRT_ENOTEMPTY},
      {&NtFileSystem::crt_rmdir, "c:\\dir\\file.txt", CRT_ENOTEMPTY},
      {&NtFileSystem::crt_rmdir, "c:\\", CRT_ENOTEMPTY},
      {&NtFileSystem::crt_rmdir, "c:\\missing", CRT_ENOENT},
      {&NtFileSystem::crt_mkdir, "c:\\dir", CRT_EEXIST},
      {&NtFileSystem::crt_mkdir, "c:\\missing\\x", CRT_ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((fs_.get()->*c.call)(c.path), -1) << c.path;
    EXPECT_EQ(crt_errno(), c.crt) << c.path;
  }
  // The run-time's number is 41, whereas Linux uses 39 for ENOTEMPTY, so the host's errno cannot
  // be passed on unchanged.
  EXPECT_EQ(CRT_ENOTEMPTY, 41);

  // An open file that does not share delete: EACCES.
  NtHandle h = open("c:\\dir\\file.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_EQ(fs_->crt_unlink("c:\\dir\\file.txt"), -1);
  EXPECT_EQ(crt_errno(), CRT_EACCES);
  EXPECT_EQ(fs_->crt_rename("c:\\dir\\file.txt", "c:\\dir\\new.txt"), -1);
  EXPECT_EQ(crt_errno(), CRT_EACCES);
  // Must come before the renames below, which would otherwise still meet the sharing conflict.
  fs_->close_handle(h);

  // rename: never over an existing name.
  write_file(lpath("dir/other.txt"), "o");
  // The target differs from other.txt only in case and still counts as existing.
  EXPECT_EQ(fs_->crt_rename("c:\\dir\\file.txt", "c:\\dir\\OTHER.TXT"), -1);
  EXPECT_EQ(crt_errno(), CRT_EACCES);
  EXPECT_EQ(fs_->crt_rename("c:\\dir\\missing", "c:\\dir\\x"), -1);
  EXPECT_EQ(crt_errno(), CRT_ENOENT);
  EXPECT_EQ(fs_->crt_rename("c:\\dir\\file.txt", "d:\\x"), -1);
  EXPECT_EQ(crt_errno(), CRT_EXDEV);
  EXPECT_EQ(fs_->crt_rename("c:\\dir\\file.txt", "c:\\dir\\stat.bak"), 0);
  EXPECT_EQ(read_linux(lpath("dir/stat.bak")), "f");
  EXPECT_EQ(fs_->crt_unlink("c:\\dir\\STAT.BAK"), 0);
  EXPECT_EQ(fs_->crt_unlink("c:\\dir\\other.txt"), 0);
  // Works only now that both files are gone; the table above expects CRT_ENOTEMPTY for the same
  // directory.
  EXPECT_EQ(fs_->crt_rmdir("c:\\dir"), 0);
  EXPECT_EQ(fs_->crt_mkdir("c:\\dir"), 0);
}
