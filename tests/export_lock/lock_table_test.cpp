// The lock table over real files: ranges to the last byte, splits on a
// partial unlock, shared and exclusive tests, POSIX owners (an owner's own
// ranges never refuse it), directory handles, holders that go with their
// last range, a file's and a client's release, the 255-range cap, and the
// I/O of a lock holder against that of other clients.
#include "export_lock/lock_table.h"

#include <arpa/inet.h>

#include <cstring>

#include "fs/create_remove.h"
#include "fs/nfs_status.h"
#include "fs/open_file_cache.h"
#include "fs/read_write.h"
#include "fs/rename_link.h"
#include "platform/files/nt_file_system.h"
#include "platform/security/access_rights.h"
#include "tests/support/server_fixture.h"

namespace {

using export_lock::LockConflict;
using export_lock::LockTable;
using export_lock::OwnerRef;

const platform::IpAddress CLIENT_A = platform::IpAddress::v4(inet_addr("10.0.0.2"));
const platform::IpAddress CLIENT_B = platform::IpAddress::v4(inet_addr("10.0.0.3"));
constexpr uint64_t END = ~uint64_t{0};

class LockTableTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    write_file("c/data.bin", std::string(4096, 'x'));
    file_ = *fs::child_handle(root_handle(3), "data.bin", identity::record_call(req_));
  }
  LockTable& table() { return *ctx_->lock_table; }
  static OwnerRef owner(const char* s) { return {reinterpret_cast<const uint8_t*>(s), uint32_t(strlen(s))}; }
  int lock(const platform::IpAddress& client, uint64_t off, uint64_t len, bool excl = true, uint32_t svid = 1,
           const char* oh = "owner1", const fs::NfsFileHandle* h = nullptr) {
    return table().lock_attempt(client, req_, h ? *h : file_, excl, true, off, len, svid, owner(oh));
  }
  int unlock(const platform::IpAddress& client, uint64_t off, uint64_t len, uint32_t svid = 1,
             const char* oh = "owner1") {
    return table().unlock_range(client, req_, file_, off, len, svid, owner(oh));
  }
  // Whether a handle of our own (as a local program's) can lock the range:
  // tells what the table holds on NT.
  bool nt_free(uint64_t off, uint64_t len, bool excl = true) {
    platform::NtHandle h =
        ctx_->nt->create_file(path_of(file_), platform::GENERIC_READ | platform::GENERIC_WRITE,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    EXPECT_NE(h, platform::INVALID_HANDLE_VALUE);
    bool ok = ctx_->nt->lock_file_ex(h, excl ? platform::LOCKFILE_EXCLUSIVE_LOCK : 0, off, len);
    ctx_->nt->close_handle(h);
    return ok;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges(const platform::IpAddress& client) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    platform::CriticalSectionLock g(table().table_lock());
    export_lock::LockHolder* h = table().find_holder(client, file_, nullptr);
    for (auto* r = h ? h->ranges : nullptr; r; r = r->next) out.push_back({r->offset, r->length});
    std::sort(out.begin(), out.end());
    return out;
  }
  uint32_t range_count(const platform::IpAddress& client) {
    platform::CriticalSectionLock g(table().table_lock());
    export_lock::LockHolder* h = table().find_holder(client, file_, nullptr);
    return h ? h->range_count : 0;
  }
  // The I/O of a call from `client`, as the server's own work (root).
  fs::FsCall call_from(const platform::IpAddress& client) {
    caller_.uid = 0;
    caller_.gid = 0;
    caller_.address = client;
    return fs::FsCall(*ctx_->fs_env, caller_, identity::record_work(req_));
  }
  uint32_t write(const platform::IpAddress& client, uint64_t off, const std::string& data) {
    return fs::nfs_write(file_, off, static_cast<uint32_t>(data.size()), reinterpret_cast<const uint8_t*>(data.data()),
                         nullptr, false, call_from(client));
  }
  uint32_t read(const platform::IpAddress& client, uint64_t off, uint32_t count) {
    std::vector<uint8_t> buf(9000);
    fs::ReadResult r;
    return fs::nfs_read(file_, off, count, buf.data(), buf.size(), &r, 3, call_from(client));
  }
  rpc::Credential caller_;
  fs::NfsFileHandle file_{};
};

TEST_F(LockTableTest, LengthZeroReachesTheLastByteAndUnlocksWhole) {
  ASSERT_EQ(lock(CLIENT_A, 100, 0), 0);
  EXPECT_EQ(ranges(CLIENT_A), (std::vector<std::pair<uint64_t, uint64_t>>{{100, END - 100}}));
  EXPECT_FALSE(nt_free(END - 2, 1));
  EXPECT_TRUE(nt_free(0, 100));
  ASSERT_EQ(unlock(CLIENT_A, 100, 0), 0);
  EXPECT_EQ(table().holder_count(), 0u);
  EXPECT_TRUE(nt_free(100, END - 100));
}

TEST_F(LockTableTest, PartialUnlockSplitsAndKeepsBothPartsLocked) {
  ASSERT_EQ(lock(CLIENT_A, 0, 100), 0);
  ASSERT_EQ(unlock(CLIENT_A, 40, 20), 0);
  EXPECT_EQ(ranges(CLIENT_A), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 40}, {60, 40}}));
  EXPECT_EQ(range_count(CLIENT_A), 2u);
  EXPECT_TRUE(nt_free(40, 20));
  EXPECT_FALSE(nt_free(39, 1));
  EXPECT_FALSE(nt_free(60, 1));
  // Cutting the head and the tail of a range; then the rest goes.
  ASSERT_EQ(unlock(CLIENT_A, 0, 10), 0);
  ASSERT_EQ(unlock(CLIENT_A, 90, 50), 0);
  EXPECT_EQ(ranges(CLIENT_A), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 30}, {60, 30}}));
  EXPECT_TRUE(nt_free(0, 10));
  EXPECT_TRUE(nt_free(90, 10));
  ASSERT_EQ(unlock(CLIENT_A, 0, 0), 0);
  EXPECT_EQ(table().holder_count(), 0u);
  // An unlock that matches nothing is fine too.
  EXPECT_EQ(unlock(CLIENT_B, 0, 10), 0);
}

// A second lock of one owner over its own range is the same process
// extending or changing its lock: granted, merged, nothing left behind.
TEST_F(LockTableTest, AnOwnersOwnRangesNeverRefuseIt) {
  ASSERT_EQ(lock(CLIENT_A, 0, 100), 0);
  EXPECT_EQ(lock(CLIENT_A, 50, 100), 0);  // overlapping exclusive: merged
  EXPECT_EQ(ranges(CLIENT_A), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 150}}));
  EXPECT_EQ(lock(CLIENT_A, 150, 50), 0);  // adjoining: merged too
  EXPECT_EQ(ranges(CLIENT_A), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 200}}));
  EXPECT_EQ(lock(CLIENT_A, 0, 200), 0);  // the same again
  EXPECT_EQ(range_count(CLIENT_A), 1u);
  // Downgrading the middle: exclusive on both sides, shared inside.
  EXPECT_EQ(lock(CLIENT_A, 50, 50, false), 0);
  EXPECT_EQ(ranges(CLIENT_A), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 50}, {50, 50}, {100, 100}}));
  EXPECT_TRUE(nt_free(60, 10, false));  // others may share the middle now
  EXPECT_FALSE(nt_free(60, 10, true));
  EXPECT_FALSE(nt_free(10, 1, false));
  // Upgrading it again.
  EXPECT_EQ(lock(CLIENT_A, 0, 200), 0);
  EXPECT_EQ(ranges(CLIENT_A), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 200}}));
  EXPECT_FALSE(nt_free(60, 10, false));
  // Its own test finds nothing; another owner's finds the range.
  LockTable::Asker self{CLIENT_A, 1, owner("owner1")};
  LockConflict c;
  EXPECT_FALSE(table().find_conflict(file_, 1, 0, 10, &self, &c));
  LockTable::Asker other{CLIENT_A, 2, owner("owner2")};
  ASSERT_TRUE(table().find_conflict(file_, 1, 0, 10, &other, &c));
  EXPECT_EQ(c.svid, 1u);
  EXPECT_EQ(std::string(c.owner.begin(), c.owner.end()), "owner1");
  EXPECT_EQ(c.offset, 0u);
  EXPECT_EQ(c.length, 200u);
}

TEST_F(LockTableTest, OtherOwnersAndClientsConflict) {
  struct Case {
    const char* what;
    platform::IpAddress client;
    uint32_t svid;
    const char* oh;
    bool excl;
    int want;
  } cases[] = {
      {"other process of the same client", CLIENT_A, 2, "owner2", true, 1},
      {"same svid, other owner handle", CLIENT_A, 1, "owner2", true, 1},
      {"shared by another process over an exclusive range", CLIENT_A, 2, "owner2", false, 1},
      {"another client", CLIENT_B, 1, "owner1", true, 1},
      {"another client, shared", CLIENT_B, 1, "owner1", false, 1},
  };
  ASSERT_EQ(lock(CLIENT_A, 0, 100), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(lock(k.client, 50, 10, k.excl, k.svid, k.oh), k.want);
  }
  // Beside the range all is free.
  EXPECT_EQ(lock(CLIENT_B, 100, 10), 0);
  EXPECT_EQ(lock(CLIENT_A, 200, 10, true, 2, "owner2"), 0);
}

TEST_F(LockTableTest, SharedRangesAndTests) {
  ASSERT_EQ(lock(CLIENT_A, 0, 100, false), 0);
  EXPECT_EQ(lock(CLIENT_B, 50, 100, false), 0);  // shared with shared
  LockConflict c;
  EXPECT_FALSE(table().find_conflict(file_, 0, 0, 100, nullptr, &c));
  ASSERT_TRUE(table().find_conflict(file_, 1, 10, 10, nullptr, &c));
  EXPECT_EQ(c.exclusive, 0u);
  EXPECT_EQ(c.offset, 0u);
  EXPECT_EQ(c.length, 100u);
  // Without an asker (as the table alone sees it) a client's own exclusive
  // range is the conflict of an exclusive test.
  ASSERT_EQ(lock(CLIENT_A, 1000, 10), 0);
  EXPECT_TRUE(table().find_conflict(file_, 1, 1000, 1, nullptr, &c));
  // A test whose end passes 2^64 reports nothing; length 0 reaches the end.
  EXPECT_FALSE(table().find_conflict(file_, 1, 5, END, nullptr, &c));
  EXPECT_TRUE(table().find_conflict(file_, 1, 500, 0, nullptr, &c));
  EXPECT_EQ(c.offset, 1000u);
}

TEST_F(LockTableTest, DirectoryHandlesLockWithoutAnythingStored) {
  fs::NfsFileHandle dir = root_handle(3);
  EXPECT_EQ(lock(CLIENT_A, 0, 10, true, 1, "owner1", &dir), 0);
  EXPECT_EQ(lock(CLIENT_B, 0, 10, true, 1, "owner1", &dir), 0);
  EXPECT_EQ(table().holder_count(), 0u);
  EXPECT_FALSE(table().find_conflict(dir, 1, 0, 10, nullptr, nullptr));
  EXPECT_EQ(table().unlock_range(CLIENT_A, req_, dir, 0, 10, 1, owner("owner1")), 0);
}

TEST_F(LockTableTest, HolderGoesWithItsLastRangeOrADeniedFirstLock) {
  ASSERT_EQ(lock(CLIENT_A, 0, 10), 0);
  ASSERT_EQ(lock(CLIENT_A, 20, 10), 0);
  EXPECT_EQ(table().holder_count(), 1u);
  unlock(CLIENT_A, 0, 10);
  EXPECT_EQ(table().holder_count(), 1u);
  unlock(CLIENT_A, 20, 10);
  EXPECT_EQ(table().holder_count(), 0u);
  EXPECT_TRUE(nt_free(0, 100));
  // A first lock that is denied leaves no holder behind.
  ASSERT_EQ(lock(CLIENT_A, 0, 10), 0);
  EXPECT_EQ(lock(CLIENT_B, 5, 10), 1);
  EXPECT_EQ(table().holder_count(), 1u);
  // A range a local program holds is denied by NT.
  platform::NtHandle local =
      ctx_->nt->create_file(path_of(file_), platform::GENERIC_READ | platform::GENERIC_WRITE,
                            platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
  ASSERT_TRUE(ctx_->nt->lock_file_ex(local, platform::LOCKFILE_EXCLUSIVE_LOCK, 500, 10));
  EXPECT_EQ(lock(CLIENT_B, 505, 10), 1);
  // ... also when the owner merges into its own range: then its old range
  // stays as it was.
  EXPECT_EQ(lock(CLIENT_A, 0, 600), 1);
  EXPECT_EQ(ranges(CLIENT_A), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}}));
  EXPECT_FALSE(nt_free(0, 10));
  ctx_->nt->close_handle(local);
  EXPECT_EQ(table().holder_count(), 1u);
}

TEST_F(LockTableTest, AMissingFileGetsNoResources) {
  fs::NfsFileHandle gone = *fs::child_handle(root_handle(3), "gone.bin", identity::record_call(req_));
  EXPECT_EQ(lock(CLIENT_A, 0, 10, true, 1, "owner1", &gone), 2);
  EXPECT_EQ(table().holder_count(), 0u);
}

TEST_F(LockTableTest, AHolderHoldsAtMost255Ranges) {
  for (uint64_t i = 0; i < 255; ++i) ASSERT_EQ(lock(CLIENT_A, i * 10, 5), 0) << i;
  EXPECT_EQ(range_count(CLIENT_A), 255u);
  EXPECT_EQ(lock(CLIENT_A, 5000, 5), 2);
  // Merging into its own ranges needs no new one.
  EXPECT_EQ(lock(CLIENT_A, 0, 15), 0);
  EXPECT_EQ(range_count(CLIENT_A), 254u);
}

TEST_F(LockTableTest, RemovalAndRebootNoticesDropHolders) {
  ASSERT_EQ(lock(CLIENT_A, 0, 10), 0);
  ASSERT_EQ(lock(CLIENT_B, 20, 10), 0);
  write_file("c/other.bin", "yyyy");
  fs::NfsFileHandle other = *fs::child_handle(root_handle(3), "other.bin", identity::record_call(req_));
  ASSERT_EQ(lock(CLIENT_A, 0, 4, true, 1, "owner1", &other), 0);
  EXPECT_EQ(table().holder_count(), 3u);
  // The FILES list: every holder with its file and client.
  auto listed = table().list_holders();
  ASSERT_EQ(listed.size(), 3u);
  int of_a = 0;
  for (const auto& l : listed) of_a += l.client_address == CLIENT_A;
  EXPECT_EQ(of_a, 2);
  table().free_file_locks(file_);
  EXPECT_EQ(table().holder_count(), 1u);
  EXPECT_TRUE(nt_free(0, 100));
  // The file is no longer held open: it can be removed.
  EXPECT_TRUE(ctx_->nt->delete_file(path_of(file_)));
  table().free_client_locks(CLIENT_B);
  EXPECT_EQ(table().holder_count(), 1u);
  table().free_client_locks(CLIENT_A);
  EXPECT_EQ(table().holder_count(), 0u);
}

// Client A's I/O goes through the handle that holds its locks; client B's
// meets them.
TEST_F(LockTableTest, TheLockHoldersIoPassesWhileAnotherClientsIsRefused) {
  ASSERT_EQ(lock(CLIENT_A, 0, 100), 0);
  EXPECT_EQ(write(CLIENT_A, 10, "mine"), NFS_OK);
  EXPECT_EQ(read(CLIENT_A, 0, 50), NFS_OK);
  EXPECT_EQ(write(CLIENT_B, 10, "theirs"), NFSERR_ACCES);
  EXPECT_EQ(read(CLIENT_B, 0, 50), NFSERR_ACCES);
  EXPECT_EQ(write(CLIENT_B, 200, "beside"), NFS_OK);
  unlock(CLIENT_A, 0, 100);
  EXPECT_EQ(write(CLIENT_B, 10, "theirs"), NFS_OK);
}

// A locked file can be renamed (a client renames a file it holds open and
// locked when a program unlinks it) and removed: the table's open shares
// delete. Its locks go with it: they are found under the new handle, the
// old one leads there, and they still hold on NT at the new name.
TEST_F(LockTableTest, ALockedFileCanBeRenamedAndItsLocksFollowIt) {
  ASSERT_EQ(lock(CLIENT_A, 0, 100), 0);
  fs::NfsFileHandle root = root_handle(3);
  ASSERT_EQ(fs::nfs_rename(root, "data.bin", root, ".nfs0001", identity::record_call(req_)), NFS_OK);
  fs::NfsFileHandle moved = *fs::child_handle(root, ".nfs0001", identity::record_call(req_));
  fs::NfsFileHandle old = file_;
  EXPECT_TRUE(fs::follow_rename(&old, identity::record_call(req_)));
  EXPECT_EQ(old, moved);
  {
    platform::CriticalSectionLock g(table().table_lock());
    EXPECT_EQ(table().find_holder(CLIENT_A, file_, nullptr), nullptr);
    EXPECT_NE(table().find_holder(CLIENT_A, moved, nullptr), nullptr);
  }
  file_ = moved;
  EXPECT_FALSE(nt_free(0, 10));
  EXPECT_EQ(write(CLIENT_A, 10, "mine"), NFS_OK);  // through the holder's handle
  EXPECT_EQ(write(CLIENT_B, 10, "theirs"), NFSERR_ACCES);
  EXPECT_EQ(unlock(CLIENT_A, 0, 100), 0);
  EXPECT_TRUE(nt_free(0, 10));
  // Locked again, the file can be removed.
  ASSERT_EQ(lock(CLIENT_A, 0, 100), 0);
  EXPECT_EQ(fs::nfs_remove(root, ".nfs0001", false, identity::record_call(req_)), NFS_OK);
  EXPECT_EQ(table().holder_count(), 0u);
}

}  // namespace
