// CreateFile dispositions and share modes, explicit-offset I/O and end of
// file, attributes and times, file information, CDFS write protection.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "fs_fixture.h"

using namespace platform;
using namespace fs_test;

// These tests drive the NT-style file calls of fs_ on files that also exist as plain Linux files,
// and check each result from both sides. A test prepares a file with the Linux helpers or a
// creating open, works on it through handles, then compares return values, last errors and queries
// with the file's bytes, stat data and xattrs. Share modes and attributes stay in force between
// calls, so handles are closed before the next scenario starts. The last error belongs to the
// latest call and is read right after it. A failed open yields a handle of value 0, which is why
// plain tests such as "if (h)" work here.
class Files : public FsFixture {};

TEST_F(Files, Dispositions) {
  write_file(lpath("existing.txt"), "old data");
  struct Case {
    const char* name;
    uint32_t disposition;
    bool ok;
    // Compared on success as well: a plain success must leave 0, while OPEN_ALWAYS on a file that
    // was there succeeds and still reports ERROR_ALREADY_EXISTS.
    uint32_t last_error;
    const char* content_after;  // nullptr: the file does not exist afterwards
  } cases[] = {
      {"existing.txt", CREATE_NEW, false, ERROR_FILE_EXISTS, "old data"},
      {"EXISTING.TXT", OPEN_EXISTING, true, 0, "old data"},
      {"existing.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old data"},
      {"existing.txt", TRUNCATE_EXISTING, true, 0, ""},
      {"missing1.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"missing2.txt", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"new1.txt", CREATE_NEW, true, 0, ""},
      {"new2.txt", OPEN_ALWAYS, true, 0, ""},
      {"new3.txt", CREATE_ALWAYS, true, 0, ""},
      {"nodir\\x.txt", OPEN_ALWAYS, false, ERROR_PATH_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    // Restores the content before each row, so that a row which truncates the file cannot change
    // what the next one finds.
    write_file(lpath("existing.txt"), "old data");
    std::string path = std::string("c:\\") + c.name;
    NtHandle h = open(path, kRW, kShareAll, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << c.name << " " << c.disposition;
    EXPECT_EQ(get_last_error(), c.last_error) << c.name << " " << c.disposition;
    if (h) fs_->close_handle(h);
    std::string lp = lpath(c.name);
    // The backslash separates directories only for the NT side; in a Linux name it is an ordinary
    // character, so the checks below would look at a different path. The return value and last
    // error were already compared.
    if (std::string(c.name).find('\\') != std::string::npos) continue;
    if (!c.content_after) {
      EXPECT_FALSE(std::filesystem::exists(lp)) << c.name;
    } else {
      // The open ignored case, but a case-sensitive Linux directory holds the file only under the
      // name it was made with.
      std::string real = std::string(c.name) == "EXISTING.TXT" ? lpath("existing.txt") : lp;
      EXPECT_EQ(read_linux(real), c.content_after) << c.name;
    }
  }
  // CREATE_ALWAYS over an existing file truncates, says so, and resets the attributes.
  ASSERT_TRUE(fs_->set_file_attributes("c:\\existing.txt", FILE_ATTRIBUTE_HIDDEN));
  NtHandle h = open("c:\\existing.txt", kRW, kShareAll, CREATE_ALWAYS, FILE_ATTRIBUTE_SYSTEM);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
  fs_->close_handle(h);
  EXPECT_EQ(read_linux(lpath("existing.txt")), "");
  // HIDDEN, set before the open, is gone: the attributes given to CREATE_ALWAYS replace the stored
  // ones, and ARCHIVE is added to them.
  EXPECT_EQ(fs_->get_file_attributes("c:\\existing.txt"), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  // A new file carries ARCHIVE.
  EXPECT_EQ(fs_->get_file_attributes("c:\\new1.txt"), FILE_ATTRIBUTE_ARCHIVE);
  // Kept as SMB servers keep it: the hex text, then version 5 with the
  // attributes valid and no creation time.
  EXPECT_EQ(xattr(lpath("new1.txt"), "user.DOSATTRIB"),
            std::string("0x20\0\0\5\0\5\0\0\0\1\0\0\0\x20\0\0\0\0\0\0\0\0\0\0\0", 28));
}

TEST_F(Files, DirectoriesAndOtherObjects) {
  std::filesystem::create_directories(lpath("sub"));
  // The explicit 0 leaves out FILE_FLAG_BACKUP_SEMANTICS, without which Win32 refuses to open a
  // directory. The open below, with the helper's default flags, succeeds on the same path.
  EXPECT_EQ(open("c:\\sub", GENERIC_READ, kShareAll, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  NtHandle d = open("c:\\sub", GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  FileStandardInformation si;
  ASSERT_EQ(fs_->query_information_file(d, &si), STATUS_SUCCESS);
  EXPECT_EQ(si.directory, 1);
  uint32_t n;
  char buf[4];
  EXPECT_FALSE(fs_->read_file(d, buf, 4, &n, nullptr));
  fs_->close_handle(d);
  // There is no content to truncate in a directory, so CREATE_ALWAYS is refused with an access
  // error and not reported as a name that already exists.
  EXPECT_EQ(open("c:\\sub", kRW, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  // The drive root opens as a directory.
  NtHandle r = open("c:\\", GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  fs_->close_handle(r);
  // A pipe is no NT file (and opening it must not hang).
  ASSERT_EQ(::mkfifo(lpath("fifo").c_str(), 0666), 0);
  // On Linux, opening a FIFO for reading blocks until a writer comes, and none ever does here. The
  // refusal therefore has to come without a plain blocking open.
  EXPECT_EQ(open("c:\\fifo", GENERIC_READ, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

// Sharing is tested in both directions: the second open's access must be shared by the first, and
// the first one's access by the second. For example, R sharing all, then W sharing only SR,
// passes, because W is in the first share mode and R is in the second. With SW as the second share
// mode and R as its access, the first open's R is no longer covered and the open fails.
TEST_F(Files, ShareModes) {
  write_file(lpath("f.txt"), "data");
  const uint32_t R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
  const uint32_t SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  struct Case {
    uint32_t access1, share1, access2, share2;
    bool second_ok;
  } cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, kShareAll, false},       // first does not share writing
      {R, kShareAll, W, SR, true},        // second denies writing, but the first only reads
      {R, kShareAll, R, SW, false},       // second denies reading, the first reads
      {R, SR | SD, W, kShareAll, false},  // first does not share writing
      {W, SR | SW, R, SR, false},         // second does not share writing, first writes
      {R, 0, READ_CONTROL, 0, true},      // no data access: never in conflict
      {READ_CONTROL, 0, R | W, 0, true},
      {R, SR | SW, D, kShareAll, false},  // first does not share delete
      {R, kShareAll, D, SR | SW, true},
      {D, kShareAll, R, SR | SW, false},  // second does not share delete, first deletes
      {R | W, SR | SW, R | W, SR | SW, true},
  };
  for (const Case& c : cases) {
    NtHandle a = open("c:\\f.txt", c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // The name differs from the first one only in case, so the conflict must be found by the file
    // itself and not by the spelling of its path.
    NtHandle b = open("c:\\F.TXT", c.access2, c.share2, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_ok)
        << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
    if (b) {
      fs_->close_handle(b);
    } else {
      EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
    }
    // Both opens of a row must be gone before the next one, whose first open is expected to
    // succeed whatever it asks for.
    fs_->close_handle(a);
  }
  // Closing ends the conflict; a duplicate keeps the open alive.
  NtHandle a = open("c:\\f.txt", R, 0, OPEN_EXISTING);
  NtHandle dup = fs_->duplicate_handle(a);
  ASSERT_NE(dup, INVALID_HANDLE_VALUE);
  fs_->close_handle(a);
  // This open shares everything and only reads, so what stands against it is the share mode of 0
  // that dup still carries after its original was closed.
  EXPECT_EQ(open("c:\\f.txt", R, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  fs_->close_handle(dup);
  NtHandle b = open("c:\\f.txt", R, kShareAll, OPEN_EXISTING);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  fs_->close_handle(b);

  // Deletion respects delete sharing; two file system objects do not see
  // each other's share modes (they are separate processes' tables).
  a = open("c:\\f.txt", R, SR | SW, OPEN_EXISTING);
  // The open handle shares reading and writing but not deletion, and that alone blocks the delete;
  // once the handle is closed, the same call succeeds.
  EXPECT_FALSE(fs_->delete_file("c:\\f.txt"));
  EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  NtFileSystem other(*registry_, [](const std::string&) {});
  // Within one object this open would fail, since it shares nothing while a is reading the file.
  // Success shows that the table belongs to the object, although both use the same registry.
  NtHandle o = other.create_file("c:\\f.txt", R, 0, OPEN_EXISTING, 0);
  EXPECT_NE(o, INVALID_HANDLE_VALUE);
  other.close_handle(o);
  fs_->close_handle(a);
  EXPECT_TRUE(fs_->delete_file("c:\\f.txt"));
}

TEST_F(Files, ReadWriteAtOffsetsAndEndOfFile) {
  NtHandle h = open("c:\\data.bin", kRW, kShareAll, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint32_t n = 0;
  uint64_t off = 10;
  ASSERT_TRUE(fs_->write_file(h, "hello", 5, &n, &off));
  EXPECT_EQ(n, 5u);
  uint64_t size = 0;
  ASSERT_TRUE(fs_->get_file_size(h, &size));
  // The write began at 10 in an empty file, so the size is 10 + 5 = 15, with a gap of 10 bytes in
  // front of the data.
  EXPECT_EQ(size, 15u);
  char buf[32] = {};
  off = 10;
  // Asks for 32 bytes where only 5 are left: a read that reaches the end part way succeeds and
  // reports the shorter count.
  ASSERT_TRUE(fs_->read_file(h, buf, sizeof buf, &n, &off));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // At and past the end: ERROR_HANDLE_EOF with an explicit offset.
  for (uint64_t o : {15ull, 16ull, 1ull << 40}) {
    // With a size of 15, offset 15 is already the first one without data. The count still holds 5
    // from the read above, so the failing call has to set it to 0 itself.
    EXPECT_FALSE(fs_->read_file(h, buf, 4, &n, &o)) << o;
    EXPECT_EQ(get_last_error(), ERROR_HANDLE_EOF);
    EXPECT_EQ(n, 0u);
  }
  // Through the file pointer, the end reads as 0 bytes.
  ASSERT_TRUE(fs_->set_file_pointer(h, 0, 2, nullptr));
  // The null offset selects the file pointer, which was just moved to the end (method 2 counts
  // from there). The same position given as an explicit offset failed above.
  ASSERT_TRUE(fs_->read_file(h, buf, 4, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // A 0-byte read at any offset succeeds; offsets NT cannot take are refused.
  off = 1000;
  // Offset 1000 lies far past the size of 15, yet nothing is asked for, so the end-of-file error
  // does not apply.
  EXPECT_TRUE(fs_->read_file(h, buf, 0, &n, &off));
  // All bits set does not fit a signed 64-bit file offset.
  off = ~0ull;
  EXPECT_FALSE(fs_->write_file(h, "x", 1, &n, &off));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  // SetEndOfFile at the file pointer.
  ASSERT_TRUE(fs_->set_file_pointer(h, 3, 0, nullptr));
  // The pointer stands at 3, counted from the start (method 0), so the file is cut from 15 bytes
  // to 3.
  ASSERT_TRUE(fs_->set_end_of_file(h));
  ASSERT_TRUE(fs_->get_file_size(h, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(fs_->flush_file_buffers(h));
  fs_->close_handle(h);

  // A read-only open writes nothing; a closed or forged handle is refused.
  h = open("c:\\data.bin", GENERIC_READ, kShareAll, OPEN_EXISTING);
  off = 0;
  EXPECT_FALSE(fs_->write_file(h, "x", 1, &n, &off));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  // Flushing needs write access too, as with FlushFileBuffers, even though it changes no data by
  // itself.
  EXPECT_FALSE(fs_->flush_file_buffers(h));
  fs_->close_handle(h);
  // The value in h was valid until the close just above and must not resolve any more; h + 1 is a
  // near miss of a value that was really handed out. Closing a second time must fail as well, not
  // release something else.
  for (NtHandle bad : {h, NtHandle{0}, NtHandle{12345}, h + 1, ~NtHandle{0}}) {
    EXPECT_FALSE(fs_->read_file(bad, buf, 1, &n, &off));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(fs_->close_handle(bad));
    EXPECT_EQ(fs_->handle_fd(bad), -1);
  }
}

TEST_F(Files, ReadOnlyAttributeGuardsWritesAndDeletion) {
  write_file(lpath("ro.txt"), "keep");
  ASSERT_TRUE(fs_->set_file_attributes("c:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(fs_->get_file_attributes("c:\\ro.txt"), FILE_ATTRIBUTE_READONLY);
  // The last two dispositions would empty the file, so the attribute has to be tested before any
  // truncation; the content check further down, expecting "keep", proves that it was.
  for (uint32_t disp : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    EXPECT_EQ(open("c:\\ro.txt", kRW, kShareAll, disp), INVALID_HANDLE_VALUE) << disp;
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  }
  NtHandle h = open("c:\\ro.txt", GENERIC_READ, kShareAll, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  fs_->close_handle(h);
  EXPECT_FALSE(fs_->delete_file("c:\\ro.txt"));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_linux(lpath("ro.txt")), "keep");
  // NORMAL means that no other attribute is set, so it clears READONLY and the delete is allowed
  // again.
  ASSERT_TRUE(fs_->set_file_attributes("c:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(fs_->get_file_attributes("c:\\ro.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(fs_->delete_file("c:\\ro.txt"));
}

TEST_F(Files, AttributesTimesAndInformation) {
  NtHandle h = open("c:\\t.txt", kRW, kShareAll, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FileBasicInformation bi;
  ASSERT_EQ(fs_->query_information_file(h, &bi), STATUS_SUCCESS);
  EXPECT_NE(bi.creation_time, 0);  // the birth time
  EXPECT_EQ(bi.file_attributes, FILE_ATTRIBUTE_ARCHIVE);

  // Counted in 100 ns ticks since 1601: the Unix time 946684800 plus the 11644473600 seconds
  // between 1601 and 1970 gives 12591158400, times 10000000.
  const uint64_t t_create = 125911584000000000ULL;              // 2000-01-01
  // The final 5 ticks are 500 ns, which would be lost if the time were rounded to microseconds or
  // seconds on its way to the file and back.
  const uint64_t t_access = t_create + 10000000ULL * 3600 + 5;  // 100 ns is kept to 100 ns
  const uint64_t t_write = t_create + 10000000ULL * 7200;
  ASSERT_TRUE(fs_->set_file_time(h, &t_create, &t_access, &t_write));
  uint64_t c = 0, a = 0, w = 0;
  ASSERT_TRUE(fs_->get_file_time(h, &c, &a, &w));
  EXPECT_EQ(c, t_create);
  EXPECT_EQ(a, t_access);
  EXPECT_EQ(w, t_write);
  // Null and 0 leave a time as it is.
  const uint64_t zero = 0;
  // The access time is passed as a pointer to 0 and the others as null pointers; both forms mean
  // no change, so 0 is never stored as a date in 1601.
  ASSERT_TRUE(fs_->set_file_time(h, nullptr, &zero, nullptr));
  ASSERT_TRUE(fs_->get_file_time(h, &c, &a, &w));
  EXPECT_EQ(a, t_access);
  struct stat st {};
  ASSERT_EQ(::stat(lpath("t.txt").c_str(), &st), 0);
  // The write time was set 7200 seconds after the start of 2000, so local programs must see that
  // same moment in Unix seconds.
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800 + 7200);

  // Any 64-bit write time reads back as set (an exclusive create's verifier
  // is kept this way) until the file is written again.
  const uint64_t verifier = 0x7EADBEEF12345678ULL;
  // Taken as ticks this value lies nearly 29000 years after 1601, beyond the timestamps many Linux
  // file systems can hold, so the file's mtime alone cannot be relied on to return it.
  ASSERT_TRUE(fs_->set_file_time(h, nullptr, nullptr, &verifier));
  ByHandleFileInformation vi;
  ASSERT_TRUE(fs_->get_file_information_by_handle(h, &vi));
  EXPECT_EQ(vi.last_write_time, verifier);
  EXPECT_EQ(vi.creation_time, t_create);
  restart();
  // The old handle is not used after restart(). A fresh open has to find both times again, so they
  // cannot live only in the state of the earlier open.
  h = open("c:\\t.txt", kRW, kShareAll, OPEN_EXISTING);
  ASSERT_TRUE(fs_->get_file_time(h, &c, nullptr, &w));
  EXPECT_EQ(w, verifier);
  EXPECT_EQ(c, t_create);
  // An ordinary time must fully replace the special one. The verifier is then set once more, so
  // that the write below has something to end.
  ASSERT_TRUE(fs_->set_file_time(h, nullptr, nullptr, &t_write));
  ASSERT_TRUE(fs_->get_file_time(h, nullptr, nullptr, &w));
  EXPECT_EQ(w, t_write);
  ASSERT_TRUE(fs_->set_file_time(h, nullptr, nullptr, &verifier));
  {
    uint32_t n1;
    uint64_t o = 0;
    ASSERT_TRUE(fs_->write_file(h, "z", 1, &n1, &o));
    // The write time is null here, so this call must neither bring the verifier back nor touch the
    // mtime which the write has just moved.
    ASSERT_TRUE(fs_->set_file_time(h, nullptr, &t_access, nullptr));  // mtime moves on write only
  }
  ASSERT_TRUE(fs_->get_file_time(h, nullptr, nullptr, &w));
  EXPECT_NE(w, verifier);
  ASSERT_EQ(::stat(lpath("t.txt").c_str(), &st), 0);
  // With the verifier void, the reported time must be exactly the Linux mtime converted to ticks,
  // and not merely some other value.
  EXPECT_EQ(w, timespec_to_filetime(st.st_mtim));
  ASSERT_TRUE(fs_->set_file_time(h, nullptr, nullptr, &t_write));

  // Basic information sets attributes and times together.
  FileBasicInformation set;
  // Only the attributes and the write time are filled in. The checks below show that the
  // attributes replace the earlier ARCHIVE instead of joining it, and that the creation time stays
  // at t_create.
  set.file_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  set.last_write_time = static_cast<int64_t>(t_create);
  ASSERT_EQ(fs_->set_information_file(h, set), STATUS_SUCCESS);
  ASSERT_EQ(fs_->query_information_file(h, &bi), STATUS_SUCCESS);
  EXPECT_EQ(bi.file_attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(static_cast<uint64_t>(bi.last_write_time), t_create);
  EXPECT_EQ(static_cast<uint64_t>(bi.creation_time), t_create);

  uint32_t n;
  ASSERT_TRUE(fs_->set_file_pointer(h, 0, 0, nullptr));
  // Empties the file, which still holds the one byte "z", with the pointer at 0. The write through
  // the pointer then gives a size of exactly 3.
  ASSERT_TRUE(fs_->set_end_of_file(h));
  ASSERT_TRUE(fs_->write_file(h, "abc", 3, &n, nullptr));
  FileStandardInformation si;
  ASSERT_EQ(fs_->query_information_file(h, &si), STATUS_SUCCESS);
  EXPECT_EQ(si.end_of_file, 3);
  EXPECT_EQ(si.number_of_links, 1u);
  EXPECT_EQ(si.directory, 0);
  FileInternalInformation ii;
  ASSERT_EQ(fs_->query_information_file(h, &ii), STATUS_SUCCESS);
  // st comes from the stat call further up. It may still be used for the inode number, which
  // writing and truncating do not change, but its size and times are out of date by now.
  EXPECT_EQ(static_cast<uint64_t>(ii.index_number), static_cast<uint64_t>(st.st_ino));
  ByHandleFileInformation bh;
  ASSERT_TRUE(fs_->get_file_information_by_handle(h, &bh));
  EXPECT_EQ(bh.file_index, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(bh.file_size, 3u);
  EXPECT_EQ(bh.creation_time, t_create);
  EXPECT_EQ(fs_->handle_linux_path(h), lpath("t.txt"));
  EXPECT_GE(fs_->handle_fd(h), 0);
  fs_->close_handle(h);

  // Without FILE_WRITE_ATTRIBUTES times cannot be set.
  h = open("c:\\t.txt", GENERIC_READ, kShareAll, OPEN_EXISTING);
  EXPECT_FALSE(fs_->set_file_time(h, nullptr, nullptr, &t_write));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  fs_->close_handle(h);
  // Attributes of a directory include DIRECTORY; stored bits follow.
  ASSERT_TRUE(fs_->create_directory("c:\\dir"));
  EXPECT_EQ(fs_->get_file_attributes("c:\\DIR"), FILE_ATTRIBUTE_DIRECTORY);
  // The DIRECTORY bit is accepted in the request, so a caller may pass back the value it has read
  // with another bit added.
  ASSERT_TRUE(fs_->set_file_attributes("c:\\dir", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(fs_->get_file_attributes("c:\\dir"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(fs_->get_file_attributes("c:\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  // A damaged attribute xattr reads as no attributes.
  ASSERT_EQ(::setxattr(lpath("t.txt").c_str(), "user.DOSATTRIB", "\x01\x02garbage", 9, 0), 0);
  // The HIDDEN and SYSTEM bits stored earlier went with the overwritten value. What cannot be
  // parsed counts as no attributes, reported as NORMAL, and the query itself does not fail.
  EXPECT_EQ(fs_->get_file_attributes("c:\\t.txt"), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Files, CdfsRefusesEveryChange) {
  // The content is placed from the Linux side, because the calls under test refuse to create
  // anything on this drive.
  write_file(lpath("disc.txt", 'e'), "cd");
  std::filesystem::create_directories(lpath("dir", 'e'));
  restart();
  // Takes the outcome as a bool, so that opens and plain calls share one check. The tested call
  // runs while the arguments are evaluated, and nothing may come between it and the reading of the
  // last error.
  auto expect_wp = [&](bool ok, const char* what) {
    EXPECT_FALSE(ok) << what;
    EXPECT_EQ(get_last_error(), ERROR_WRITE_PROTECT) << what;
  };
  expect_wp(open("e:\\disc.txt", kRW, kShareAll, OPEN_EXISTING) != 0, "open for writing");
  expect_wp(open("e:\\disc.txt", DELETE, kShareAll, OPEN_EXISTING) != 0, "open for delete");
  // Read access alone does not make an open harmless: OPEN_ALWAYS would create this missing name.
  // On the existing disc.txt the same disposition succeeds below. TRUNCATE_EXISTING is refused for
  // a like reason.
  expect_wp(open("e:\\new.txt", GENERIC_READ, kShareAll, OPEN_ALWAYS) != 0, "create");
  expect_wp(open("e:\\disc.txt", GENERIC_READ, kShareAll, TRUNCATE_EXISTING) != 0, "truncate");
  expect_wp(fs_->create_directory("e:\\newdir"), "mkdir");
  expect_wp(fs_->delete_file("e:\\disc.txt"), "delete");
  expect_wp(fs_->remove_directory("e:\\dir"), "rmdir");
  expect_wp(fs_->set_file_attributes("e:\\disc.txt", FILE_ATTRIBUTE_HIDDEN), "attributes");
  // The crt_ calls report failure as -1 in the C manner, so they are checked by value and not
  // through expect_wp.
  EXPECT_EQ(fs_->crt_open("e:\\disc.txt", O_RDWR), -1);
  EXPECT_EQ(fs_->crt_chmod("e:\\disc.txt", 0444), -1);
  // Reading works; a maximum-allowed open gets read rights only.
  NtHandle h = open("e:\\DISC.TXT", GENERIC_READ, kShareAll, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[8];
  uint32_t n;
  uint64_t off = 0;
  ASSERT_TRUE(fs_->read_file(h, buf, sizeof buf, &n, &off));
  EXPECT_EQ(std::string(buf, n), "cd");
  std::string t = "e:\\moved.txt";
  // The structure points into t and does not own the name, so t has to outlive the call.
  FileRenameInformation ri{true, 0, t.c_str(), static_cast<uint32_t>(t.size())};
  EXPECT_NE(fs_->set_rename_information(h, ri), STATUS_SUCCESS);
  fs_->close_handle(h);
  // MAXIMUM_ALLOWED asks for whatever can be granted, so the open succeeds where an explicit
  // request for writing failed, and the missing right shows only at the write.
  h = open("e:\\disc.txt", MAXIMUM_ALLOWED, kShareAll, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(fs_->write_file(h, "x", 1, &n, &off));
  fs_->close_handle(h);
  EXPECT_EQ(read_linux(lpath("disc.txt", 'e')), "cd");
  VolumeInformation vi;
  ASSERT_TRUE(fs_->get_volume_information("e:\\", &vi));
  EXPECT_TRUE(vi.file_system_flags & FILE_READ_ONLY_VOLUME);
}

TEST_F(Files, VolumeQueries) {
  VolumeInformation vi;
  ASSERT_TRUE(fs_->get_volume_information("C:\\", &vi));
  EXPECT_STREQ(vi.file_system_name, "NTFS");
  EXPECT_EQ(vi.maximum_component_length, 255u);
  EXPECT_TRUE(vi.file_system_flags & FILE_CASE_PRESERVED_NAMES);
  EXPECT_FALSE(vi.file_system_flags & FILE_CASE_SENSITIVE_SEARCH);
  EXPECT_FALSE(fs_->get_volume_information("x:\\", &vi));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_DRIVE);

  DiskFreeSpace ds;
  ASSERT_TRUE(fs_->get_disk_free_space("c:\\", &ds));
  EXPECT_EQ(ds.bytes_per_sector, 512u);
  EXPECT_GT(ds.sectors_per_cluster, 0u);
  EXPECT_GT(ds.total_clusters, 0u);
  EXPECT_LE(ds.free_clusters, ds.total_clusters);
  // Asks for no right to file data, which shows that the size query on a handle does not depend on
  // read access.
  NtHandle h = open("c:\\", READ_CONTROL | ACCESS_SYSTEM_SECURITY, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FileFsSizeInformation fsi;
  ASSERT_EQ(fs_->query_volume_information_file(h, &fsi), STATUS_SUCCESS);
  // The total is compared between the two ways of asking; free space is left out, as it can change
  // between two calls on a live system.
  EXPECT_EQ(static_cast<uint64_t>(fsi.total_allocation_units), ds.total_clusters);
  EXPECT_EQ(fsi.bytes_per_sector, 512u);
  fs_->close_handle(h);
}

TEST_F(Files, ManyThreadsShareOneFile) {
  write_file(lpath("shared.bin"), std::string(4096, 'a'));
  std::vector<std::thread> threads;
  // The threads only count their failures; the single expectation comes after they have all ended.
  std::atomic<int> failures{0};
  NtHandle common = open("c:\\shared.bin", kRW, kShareAll, OPEN_EXISTING);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        NtHandle h = open("c:\\shared.bin", kRW, kShareAll, OPEN_EXISTING);
        if (!h) {
          failures++;
          continue;
        }
        char buf[64];
        uint32_t n;
        uint64_t off = static_cast<uint64_t>(t) * 64;
        // A write of 0 bytes takes the shared handle through the write call from 8 threads at once
        // and leaves the data alone, so no reader can be disturbed.
        if (!fs_->write_file(common, buf, 0, &n, &off)) failures++;
        // Thread t reads the 64 bytes at t * 64; the last one, t = 7, ends at 512, well inside the
        // 4096 bytes, so a short count is a real failure.
        if (!fs_->read_file(h, buf, sizeof buf, &n, &off) || n != 64) failures++;
        fs_->close_handle(h);
      }
    });
  }
  // All threads must have ended before common is closed, since they use it until their last round.
  for (auto& th : threads) th.join();
  fs_->close_handle(common);
  EXPECT_EQ(failures.load(), 0);
}
