// FindFirstFile / FindNextFile: order, "." and "..", exact names by long or
// short name, patterns, entries that vanish or lead nowhere.
#include <unistd.h>

#include "fs_fixture.h"

using namespace platform;
using namespace fs_test;

// Lays out files and links in a drive's Linux directory and checks what a search through the NT
// calls reports of them. The helper runs one search from start to end and returns the names and,
// if asked, the full records, so a whole listing can be checked in one comparison. Tests that look
// at the handle itself, or change the disk halfway, call the search functions directly. The last
// error is read straight after the call that failed, before another call can replace it.
class Find : public FsFixture {
 protected:
  std::vector<std::string> list(const std::string& pattern, std::vector<FindData>* data = nullptr) {
    std::vector<std::string> names;
    FindData fd;
    NtHandle h = fs_->find_first_file(pattern, &fd);
    if (!h) return names;
    int guard = 0;
    // find_first_file has already filled fd with the first match, so that entry is recorded before
    // find_next_file overwrites it. The guard ends a search that would not stop by itself.
    do {
      names.push_back(fd.file_name);
      if (data) data->push_back(fd);
    } while (++guard < 1000 && fs_->find_next_file(h, &fd));
    EXPECT_EQ(get_last_error(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(fs_->find_close(h));
    return names;
  }
};

TEST_F(Find, ListsInStableOrderWithDotsExceptAtTheRoot) {
  write_file(lpath("dir/beta.txt"), "bb");
  write_file(lpath("dir/Alpha.txt"), "a");
  write_file(lpath("dir/Long Name File.doc"), "long");
  std::filesystem::create_directories(lpath("dir/gamma"));
  write_file(lpath("top.txt"), "t");
  std::vector<FindData> data;
  // The order ignores case: by bytes, "Long Name File.doc" would come before "beta.txt". "gamma"
  // has no dot, yet "*.*" takes it.
  EXPECT_EQ(list("c:\\dir\\*.*", &data),
            (std::vector<std::string>{".", "..", "Alpha.txt", "beta.txt", "gamma", "Long Name File.doc"}));
  EXPECT_EQ(data[0].file_attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(data[1].file_attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(data[3].file_size, 2u);
  EXPECT_EQ(data[4].file_attributes, FILE_ATTRIBUTE_DIRECTORY);
  // The alias drops the blanks, keeps six letters and adds "~1". Alpha.txt already fits eight plus
  // three characters, so its alias is empty.
  EXPECT_STREQ(data[5].alternate_file_name, "LONGNA~1.DOC");
  EXPECT_STREQ(data[2].alternate_file_name, "");
  EXPECT_NE(data[2].last_write_time, 0u);
  EXPECT_EQ(list("c:\\*"), (std::vector<std::string>{"dir", "top.txt"}));
  EXPECT_EQ(list("C:\\DIR\\*"), list("c:\\dir\\*.*"));
  // Patterns match the long or the short name.
  EXPECT_EQ(list("c:\\dir\\*.TXT"), (std::vector<std::string>{"Alpha.txt", "beta.txt"}));
  // Only the short name can match here, as the long name holds no "~".
  EXPECT_EQ(list("c:\\dir\\LONGNA~?.*"), (std::vector<std::string>{"Long Name File.doc"}));
  EXPECT_EQ(list("c:\\dir\\b?ta.*"), (std::vector<std::string>{"beta.txt"}));
}

TEST_F(Find, ExactNamesAndFailures) {
  write_file(lpath("dir/Long Name File.doc"), "long");
  FindData fd;
  NtHandle h = fs_->find_first_file("c:\\dir\\longna~1.doc", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.file_name, "Long Name File.doc");
  EXPECT_STREQ(fd.alternate_file_name, "LONGNA~1.DOC");
  EXPECT_EQ(fd.file_size, 4u);
  EXPECT_FALSE(fs_->find_next_file(h, &fd));
  EXPECT_EQ(get_last_error(), ERROR_NO_MORE_FILES);
  fs_->find_close(h);
  EXPECT_EQ(fs_->find_first_file("c:\\dir\\LONG NAME FILE.DOC", &fd) != 0, true);
  // The error tells what is missing: the last name or any match for a pattern gives
  // FILE_NOT_FOUND, a directory on the way gives PATH_NOT_FOUND.
  EXPECT_EQ(fs_->find_first_file("c:\\dir\\missing.txt", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fs_->find_first_file("c:\\nodir\\*.*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(fs_->find_first_file("c:\\dir\\*.xyz", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  // h was closed above and must stay invalid although another search has been started since.
  EXPECT_FALSE(fs_->find_next_file(h, &fd));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(fs_->find_close(h));
}

TEST_F(Find, SkipsVanishedEntriesAndListsLinksAsThemselves) {
  write_file(lpath("dir/a.txt"), "a");
  write_file(lpath("dir/b.txt"), "b");
  write_file(lpath("dir/c.txt"), "c");
  write_file(base_ + "/outside.txt", "o");
  ASSERT_EQ(::symlink("a.txt", lpath("dir/link_in").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside.txt", lpath("dir/link_out").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", lpath("dir/link_dangling").c_str()), 0);
  FindData fd;
  NtHandle h = fs_->find_first_file("c:\\dir\\*.*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Only the name of the first entry is kept, so sizes and attrs start at ".." and run one behind
  // names.
  std::vector<std::string> names{fd.file_name};
  std::filesystem::remove(lpath("dir/b.txt"));  // gone after the snapshot
  std::vector<uint64_t> sizes;
  std::vector<uint32_t> attrs;
  // The deleted b.txt must be passed over inside find_next_file; a false return for it would end
  // this loop before c.txt.
  while (fs_->find_next_file(h, &fd)) {
    names.push_back(fd.file_name);
    sizes.push_back(fd.file_size);
    attrs.push_back(fd.file_attributes);
  }
  fs_->find_close(h);
  // In this order the last three sizes belong to the targets "nothing" (7), "a.txt" (5) and
  // "../../outside.txt" (17).
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt", "c.txt", "link_dangling", "link_in", "link_out"}));
  // Each link is a SYSTEM-marked object the size of its target text.
  EXPECT_EQ(std::vector<uint64_t>(sizes.end() - 3, sizes.end()), (std::vector<uint64_t>{7, 5, 17}));
  // attrs holds six entries, so i runs from 3 to 5 and names[i + 1] is "link_dangling" to
  // "link_out".
  for (size_t i = attrs.size() - 3; i < attrs.size(); ++i)
    EXPECT_EQ(attrs[i], FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE) << names[i + 1];
}
