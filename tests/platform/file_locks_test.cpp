// Byte-range locks between handles: conflicts, mandatory I/O checks,
// exact unlocks, release at close, and what local programs see.
#include <fcntl.h>
#include <unistd.h>

#include "fs_fixture.h"

using namespace platform;
using namespace fs_test;

class Locks : public FsFixture {
 protected:
  void SetUp() override {
    FsFixture::SetUp();
    write_file(lpath("locked.bin"), std::string(1000, 'x'));
    a_ = open("c:\\locked.bin", kRW, kShareAll, OPEN_EXISTING);
    b_ = open("c:\\LOCKED.BIN", kRW, kShareAll, OPEN_EXISTING);
    ASSERT_NE(a_, INVALID_HANDLE_VALUE);
    ASSERT_NE(b_, INVALID_HANDLE_VALUE);
  }
  bool lock(NtHandle h, uint64_t off, uint64_t len, bool excl) {
    return fs_->lock_file_ex(h, LOCKFILE_FAIL_IMMEDIATELY | (excl ? LOCKFILE_EXCLUSIVE_LOCK : 0), off, len);
  }
  bool rd(NtHandle h, uint64_t off, uint32_t len) {
    char buf[200];
    uint32_t n;
    return fs_->read_file(h, buf, len, &n, &off);
  }
  bool wr(NtHandle h, uint64_t off, uint32_t len) {
    char buf[200] = {};
    uint32_t n;
    return fs_->write_file(h, buf, len, &n, &off);
  }
  NtHandle a_ = 0, b_ = 0;
};

TEST_F(Locks, ConflictsBetweenAndWithinHandles) {
  ASSERT_TRUE(lock(a_, 100, 100, true));
  // Any overlap with an exclusive range fails at once, for both handles.
  EXPECT_FALSE(lock(b_, 150, 10, false));
  EXPECT_EQ(get_last_error(), ERROR_LOCK_VIOLATION);
  EXPECT_FALSE(lock(a_, 199, 10, true));  // the owner's own exclusive range too
  EXPECT_TRUE(lock(a_, 150, 10, false));  // a shared range on the owner's exclusive one is allowed
  EXPECT_TRUE(lock(b_, 200, 50, true));   // adjacent, not overlapping
  // Shared ranges overlap each other.
  ASSERT_TRUE(lock(a_, 500, 100, false));
  EXPECT_TRUE(lock(b_, 550, 100, false));
  EXPECT_FALSE(lock(b_, 590, 1, true));
  // Zero-length ranges conflict with nothing; ranges past 2^64 are refused.
  EXPECT_TRUE(lock(b_, 120, 0, true));
  EXPECT_FALSE(lock(a_, ~0ull, 2, false));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_LOCK_RANGE);
  EXPECT_TRUE(lock(a_, 1000, ~0ull - 1000 + 1, false));  // up to the last byte
  // Directories cannot be locked; a handle without data access cannot either.
  NtHandle d = open("c:\\", GENERIC_READ, kShareAll, OPEN_EXISTING);
  EXPECT_FALSE(lock(d, 0, 1, true));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_FUNCTION);
  fs_->close_handle(d);
  NtHandle q = open("c:\\locked.bin", READ_CONTROL, kShareAll, OPEN_EXISTING);
  EXPECT_FALSE(lock(q, 0, 1, true));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  fs_->close_handle(q);
}

TEST_F(Locks, MandatoryForOtherHandles) {
  ASSERT_TRUE(lock(a_, 100, 100, true));
  ASSERT_TRUE(lock(a_, 400, 100, false));
  // Exclusive: the owner reads and writes; others do neither.
  EXPECT_TRUE(rd(a_, 150, 10));
  EXPECT_TRUE(wr(a_, 150, 10));
  EXPECT_FALSE(rd(b_, 195, 10));
  EXPECT_EQ(get_last_error(), ERROR_LOCK_VIOLATION);
  EXPECT_FALSE(wr(b_, 50, 51));
  EXPECT_EQ(get_last_error(), ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(rd(b_, 0, 100));
  EXPECT_TRUE(wr(b_, 200, 100));
  // Shared: everyone reads, nobody writes, the owner included.
  EXPECT_TRUE(rd(b_, 450, 10));
  EXPECT_FALSE(wr(b_, 450, 10));
  EXPECT_FALSE(wr(a_, 450, 10));
  EXPECT_EQ(get_last_error(), ERROR_LOCK_VIOLATION);
  // A duplicate of the owner's handle is the owner (its I/O passes).
  NtHandle dup = fs_->duplicate_handle(a_);
  EXPECT_TRUE(rd(dup, 150, 10));
  EXPECT_TRUE(wr(dup, 150, 10));
  EXPECT_TRUE(fs_->unlock_file(dup, 100, 100));
  EXPECT_TRUE(rd(b_, 150, 10));
  fs_->close_handle(dup);
}

TEST_F(Locks, UnlockExactlyAndReleaseAtClose) {
  ASSERT_TRUE(lock(a_, 0, 100, true));
  EXPECT_FALSE(fs_->unlock_file(a_, 0, 50));  // not that range
  EXPECT_EQ(get_last_error(), ERROR_NOT_LOCKED);
  EXPECT_FALSE(fs_->unlock_file(b_, 0, 100));  // not this handle's
  EXPECT_EQ(get_last_error(), ERROR_NOT_LOCKED);
  EXPECT_TRUE(fs_->unlock_file(a_, 0, 100));
  EXPECT_FALSE(fs_->unlock_file(a_, 0, 100));
  // Two shared locks of one range unlock one at a time.
  ASSERT_TRUE(lock(a_, 0, 10, false));
  ASSERT_TRUE(lock(a_, 0, 10, false));
  EXPECT_TRUE(fs_->unlock_file(a_, 0, 10));
  EXPECT_FALSE(lock(b_, 5, 1, true));
  EXPECT_TRUE(fs_->unlock_file(a_, 0, 10));
  EXPECT_TRUE(lock(b_, 5, 1, true));
  EXPECT_TRUE(fs_->unlock_file(b_, 5, 1));
  // Closing releases everything.
  ASSERT_TRUE(lock(a_, 0, 100, true));
  ASSERT_TRUE(lock(a_, 300, 100, false));
  fs_->close_handle(a_);
  a_ = 0;
  EXPECT_TRUE(lock(b_, 0, 1000, true));
  EXPECT_TRUE(wr(b_, 0, 100));
}

TEST_F(Locks, HeldAsOfdLocksThatLocalProgramsSee) {
  ASSERT_TRUE(lock(a_, 100, 100, true));
  ASSERT_TRUE(lock(a_, 150, 10, false));  // inside the exclusive range: stays a write lock there
  ASSERT_TRUE(lock(a_, 300, 100, false));
  int fd = ::open(lpath("locked.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto local_conflict = [&](short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
    return fl.l_type != F_UNLCK ? fl.l_type : 0;
  };
  EXPECT_EQ(local_conflict(F_RDLCK, 155, 1), F_WRLCK);
  EXPECT_EQ(local_conflict(F_RDLCK, 120, 1), F_WRLCK);
  EXPECT_EQ(local_conflict(F_RDLCK, 350, 1), 0);
  EXPECT_EQ(local_conflict(F_WRLCK, 350, 1), F_RDLCK);
  EXPECT_EQ(local_conflict(F_WRLCK, 250, 10), 0);
  // After an unlock the rest is still held.
  ASSERT_TRUE(fs_->unlock_file(a_, 150, 10));
  EXPECT_EQ(local_conflict(F_RDLCK, 155, 1), F_WRLCK);
  ASSERT_TRUE(fs_->unlock_file(a_, 100, 100));
  EXPECT_EQ(local_conflict(F_WRLCK, 100, 100), 0);

  // A local program's lock refuses a conflicting request.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 600;
  fl.l_len = 10;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_FALSE(lock(b_, 605, 1, false));
  EXPECT_EQ(get_last_error(), ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(lock(b_, 610, 1, false));
  ::close(fd);
  EXPECT_TRUE(lock(b_, 605, 1, false));

  // A second file system object sees the first one's locks only this way.
  NtFileSystem other(*registry_, [](const std::string&) {});
  NtHandle o = other.create_file("c:\\locked.bin", kRW, kShareAll, OPEN_EXISTING, 0);
  ASSERT_NE(o, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(other.lock_file_ex(o, LOCKFILE_EXCLUSIVE_LOCK, 300, 1));
  EXPECT_TRUE(other.lock_file_ex(o, LOCKFILE_EXCLUSIVE_LOCK, 800, 1));
  other.close_handle(o);
}
