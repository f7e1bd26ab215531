// Directories, deletion, rename and hard links (NtSetInformationFile), with
// the NT errors of each failure.
#include <sys/stat.h>

#include "fs_fixture.h"

using namespace platform;
using namespace fs_test;

// Drives directory creation, deletion, rename, hard links and stored-name lookup through fs_ with
// NT paths, then checks many results on the Linux side of the same tree. Steps within a test build
// on one another: files left by one step are the source or target of the next, so their order
// matters. Boolean calls report failure through get_last_error, while the rename and link calls
// return their NT status directly.
class FileOps : public FsFixture {
 protected:
  // Runs one rename, or one hard link when link is true, and returns its NT status. A link opens
  // the source with GENERIC_WRITE | DELETE whatever access says, so that argument counts only for
  // renames; its default DELETE is the right a rename needs.
  uint32_t rename(const std::string& from, const std::string& to, bool replace, bool link = false,
                  uint32_t access = DELETE) {
    NtHandle h = open(from, link ? GENERIC_WRITE | DELETE : access, kShareAll, OPEN_EXISTING);
    // A failed open gives 0. The value returned then equals none of the statuses expected below,
    // so it shows up as a mismatch.
    if (!h) return 0xFFFFFFFF;
    // The request points into the string and carries its length without the terminator, so the
    // string must outlive the call.
    FileRenameInformation ri{replace, 0, to.c_str(), static_cast<uint32_t>(to.size())};
    uint32_t st = link ? fs_->set_link_information(h, ri) : fs_->set_rename_information(h, ri);
    fs_->close_handle(h);
    return st;
  }
};

TEST_F(FileOps, DirectoriesAndDeletion) {
  ASSERT_TRUE(fs_->create_directory("c:\\Projects"));
  EXPECT_FALSE(fs_->create_directory("c:\\PROJECTS"));
  EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(fs_->create_directory("c:\\none\\x"));
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(fs_->create_directory("c:\\projects\\Long Directory Name"));
  // The 8.3 name is kept in an extended attribute of the directory. Spaces drop out and six
  // characters remain before the number: Long Directory Name gives LONGDI, then ~1.
  EXPECT_EQ(xattr(lpath("Projects/Long Directory Name"), "user.SHORTNAME"), "LONGDI~1");
  write_file(lpath("Projects/file.txt"), "f");

  // Every row must fail, so the tree is the same for each and the rows do not depend on their
  // order. The flag picks the call: remove_directory refuses a file and delete_file refuses a
  // directory, with different errors.
  struct Case {
    bool rmdir;
    const char* path;
    uint32_t err;
  } cases[] = {
      {true, "c:\\projects", ERROR_DIR_NOT_EMPTY},  {true, "c:\\projects\\file.txt", ERROR_DIRECTORY},
      {false, "c:\\projects", ERROR_ACCESS_DENIED}, {false, "c:\\projects\\missing", ERROR_FILE_NOT_FOUND},
      {true, "c:\\", ERROR_ACCESS_DENIED},          {true, "c:\\missing\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    bool ok = c.rmdir ? fs_->remove_directory(c.path) : fs_->delete_file(c.path);
    EXPECT_FALSE(ok) << c.path;
    EXPECT_EQ(get_last_error(), c.err) << c.path;
  }
  // An open directory that does not share delete cannot be removed.
  NtHandle d = open("c:\\projects\\longdi~1", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  // The handle d shares reading only. Once it is closed, the same call with the same short name
  // succeeds.
  EXPECT_FALSE(fs_->remove_directory("c:\\projects\\longdi~1"));
  EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  fs_->close_handle(d);
  EXPECT_TRUE(fs_->remove_directory("c:\\projects\\longdi~1"));
  EXPECT_TRUE(fs_->delete_file("c:\\projects\\FILE.TXT"));
  EXPECT_TRUE(fs_->remove_directory("c:\\projects"));
  EXPECT_FALSE(std::filesystem::exists(lpath("Projects")));
  // A link is deleted itself, never its target.
  write_file(lpath("target.txt"), "t");
  ASSERT_EQ(::symlink("target.txt", lpath("link").c_str()), 0);
  EXPECT_TRUE(fs_->delete_file("c:\\link"));
  EXPECT_EQ(read_linux(lpath("target.txt")), "t");
}

TEST_F(FileOps, RenameReplacesOnlyWhenAsked) {
  write_file(lpath("a.txt"), "AAA");
  write_file(lpath("b.txt"), "BBB");
  EXPECT_EQ(rename("c:\\a.txt", "c:\\b.txt", false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(read_linux(lpath("b.txt")), "BBB");
  // Replacing, with the target named in another case: the content moves and
  // the name is the one asked for.
  EXPECT_EQ(rename("c:\\a.txt", "c:\\B.TXT", true), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(lpath("a.txt")));
  EXPECT_FALSE(std::filesystem::exists(lpath("b.txt")));
  EXPECT_EQ(read_linux(lpath("B.TXT")), "AAA");
  // A handle follows its file through the rename.
  NtHandle h = open("c:\\b.txt", DELETE | GENERIC_READ, kShareAll, OPEN_EXISTING);
  std::string to = "c:\\sub\\moved.txt";
  // Used for both attempts below: the first fails because c:\sub is missing, and after the
  // directory is made the same handle and request succeed, so a failed rename leaves the handle
  // usable.
  FileRenameInformation ri{false, 0, to.c_str(), static_cast<uint32_t>(to.size())};
  EXPECT_EQ(fs_->set_rename_information(h, ri), STATUS_OBJECT_PATH_NOT_FOUND);
  ASSERT_TRUE(fs_->create_directory("c:\\sub"));
  EXPECT_EQ(fs_->set_rename_information(h, ri), STATUS_SUCCESS);
  EXPECT_EQ(fs_->handle_linux_path(h), lpath("sub/moved.txt"));
  char buf[8];
  uint32_t n;
  uint64_t off = 0;
  ASSERT_TRUE(fs_->read_file(h, buf, 8, &n, &off));
  EXPECT_EQ(std::string(buf, n), "AAA");
  fs_->close_handle(h);
  // A case-only rename in place, and a rename onto itself.
  EXPECT_EQ(rename("c:\\sub\\moved.txt", "c:\\sub\\MOVED.TXT", false), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(lpath("sub/MOVED.TXT")));
  // The old spelling still finds MOVED.TXT, so source and target are one file and no collision is
  // reported even with replace false.
  EXPECT_EQ(rename("c:\\sub\\moved.txt", "c:\\sub\\MOVED.TXT", false), STATUS_SUCCESS);

  write_file(lpath("x.txt"), "X");
  write_file(lpath("y.txt"), "Y");
  std::filesystem::create_directories(lpath("dir"));
  struct Case {
    const char* from;
    const char* to;
    uint32_t status;
  } cases[] = {
      {"c:\\x.txt", "d:\\x.txt", STATUS_NOT_SAME_DEVICE},
      {"c:\\x.txt", "c:\\dir", STATUS_ACCESS_DENIED},  // a directory is never replaced
      {"c:\\dir", "c:\\y.txt", STATUS_ACCESS_DENIED},
      {"c:\\x.txt", "c:\\bad:name", STATUS_OBJECT_NAME_INVALID},
      {"c:\\x.txt", "relative", STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  // Replace is true in every row, so the refusals are not mere name collisions. x.txt survives
  // them and is the source again further down.
  for (const Case& c : cases) EXPECT_EQ(rename(c.from, c.to, true), c.status) << c.from << " -> " << c.to;
  // Without DELETE access there is no rename.
  EXPECT_EQ(rename("c:\\x.txt", "c:\\z.txt", true, false, GENERIC_READ), STATUS_ACCESS_DENIED);
  // A READONLY target, or one that is open, is not replaced.
  ASSERT_TRUE(fs_->set_file_attributes("c:\\y.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(rename("c:\\x.txt", "c:\\y.txt", true), STATUS_ACCESS_DENIED);
  ASSERT_TRUE(fs_->set_file_attributes("c:\\y.txt", FILE_ATTRIBUTE_NORMAL));
  NtHandle y = open("c:\\y.txt", GENERIC_READ, kShareAll, OPEN_EXISTING);
  // Sharing delete on y does not help: an open target blocks the replacement until its handle is
  // closed.
  EXPECT_EQ(rename("c:\\x.txt", "c:\\y.txt", true), STATUS_ACCESS_DENIED);
  fs_->close_handle(y);
  EXPECT_EQ(rename("c:\\x.txt", "c:\\y.txt", true), STATUS_SUCCESS);
  EXPECT_EQ(read_linux(lpath("y.txt")), "X");
}

TEST_F(FileOps, RenameOfADirectoryWithOpenFilesBelowIsRefused) {
  write_file(lpath("tree/sub/leaf.txt"), "l");
  NtHandle leaf = open("c:\\tree\\sub\\leaf.txt", GENERIC_READ, kShareAll, OPEN_EXISTING);
  // The open file lies two levels down, so the check has to look deeper than the direct children.
  EXPECT_EQ(rename("c:\\tree", "c:\\renamed", false), STATUS_ACCESS_DENIED);
  fs_->close_handle(leaf);
  EXPECT_EQ(rename("c:\\tree", "c:\\Renamed Tree", false), STATUS_SUCCESS);
  EXPECT_EQ(read_linux(lpath("Renamed Tree/sub/leaf.txt")), "l");
  EXPECT_EQ(short_name_of("c:\\Renamed Tree"), "RENAME~1");
  // Names below the renamed directory are still found.
  EXPECT_NE(fs_->get_file_attributes("c:\\rename~1\\SUB\\LEAF.TXT"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileOps, HardLinks) {
  write_file(lpath("orig.txt"), "O");
  write_file(lpath("other.txt"), "other");
  EXPECT_EQ(rename("c:\\orig.txt", "c:\\Second Name.txt", false, true), STATUS_SUCCESS);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(lpath("orig.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat(lpath("Second Name.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(short_name_of("c:\\Second Name.txt"), "SECOND~1.TXT");
  // Onto an existing file: collision, or replaced when asked.
  EXPECT_EQ(rename("c:\\orig.txt", "c:\\other.txt", false, true), STATUS_OBJECT_NAME_COLLISION);
  // The replaced entry takes the requested spelling, as with a rename: other.txt is gone and
  // OTHER.txt is one more name for the inode of orig.txt.
  EXPECT_EQ(rename("c:\\orig.txt", "c:\\OTHER.txt", true, true), STATUS_SUCCESS);
  EXPECT_EQ(read_linux(lpath("OTHER.txt")), "O");
  EXPECT_FALSE(std::filesystem::exists(lpath("other.txt")));
  ASSERT_EQ(::stat(lpath("orig.txt").c_str(), &a), 0);
  // Three names now share the inode: orig.txt, Second Name.txt and OTHER.txt.
  EXPECT_EQ(a.st_nlink, 3u);
  // Onto a link of the same file: nothing to do.
  EXPECT_EQ(rename("c:\\orig.txt", "c:\\second~1.txt", true, true), STATUS_SUCCESS);
  // Directories have no hard links; drives do not share them.
  std::filesystem::create_directories(lpath("dir"));
  NtHandle d = open("c:\\dir", GENERIC_READ, kShareAll, OPEN_EXISTING);
  std::string to = "c:\\dir2";
  FileLinkInformation li{false, 0, to.c_str(), static_cast<uint32_t>(to.size())};
  EXPECT_EQ(fs_->set_link_information(d, li), STATUS_FILE_IS_A_DIRECTORY);
  fs_->close_handle(d);
  EXPECT_EQ(rename("c:\\orig.txt", "d:\\orig.txt", false, true), STATUS_NOT_SAME_DEVICE);
}

TEST_F(FileOps, StoredNameOfAPath) {
  ASSERT_TRUE(fs_->create_directory("c:\\Projects"));
  ASSERT_TRUE(fs_->create_directory("c:\\Projects\\Long Directory Name"));
  write_file(lpath("Projects/ReadMe.txt"), "r");
  struct Case {
    const char* path;
    const char* stored;  // nullptr: not found
  } cases[] = {
      {"c:\\projects\\readme.txt", "ReadMe.txt"},
      {"c:\\Projects\\ReadMe.txt", "ReadMe.txt"},
      {"c:\\projects\\LONGDI~1", "Long Directory Name"},
      {"c:\\projects", "Projects"},
      {"c:\\projects\\missing", nullptr},
      {"c:\\", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Twice: by a walk, then through the resolution cache.
    for (int i = 0; i < 2; ++i) {
      // Reset for both passes, so the second lookup must fill in the name itself and cannot pass
      // on the result of the first.
      std::string name = "untouched";
      // A drive root has no entry in a parent directory, so it counts as not found, like a missing
      // name.
      EXPECT_EQ(fs_->get_stored_name(c.path, &name), c.stored != nullptr);
      if (c.stored)
        EXPECT_EQ(name, c.stored);
      else
        EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    }
  }
}
