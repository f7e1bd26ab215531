// The open-file cache over real files: reuse past ten files, all entries
// busy, the READONLY juggling, read-only handles, CD files, rename aliases,
// busy entries left open, and COMMIT's flush with and without a cached open.
#include "fs/open_file_cache.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "fs/nfs_status.h"
#include "fs/read_write.h"
#include "tests/support/delayed_extents.h"
#include "tests/support/nfs_wire.h"
#include "tests/support/server_fixture.h"

namespace {

class OpenFiles : public ServerFixture {
 protected:
  std::string extra_registry() override { return volume('E', "e", "CDFS"); }
  void SetUp() override {
    ServerFixture::SetUp();
    ctx_->volume_flags.set_kind(5, platform::VolumeKind::of("CDFS", 12));
  }

  // A file in the root of a drive ("c", "d", "e") and its handle.
  fs::NfsFileHandle file(const char* drive, const std::string& name, const std::string& data = "data") {
    write_file(std::string(drive) + "/" + name, data);
    const fs::NfsFileHandle* h = fs::child_handle(root_handle(static_cast<uint8_t>(drive[0] - 'a' + 1)), name.c_str(),
                                                  identity::record_call(req_));
    EXPECT_NE(h, nullptr);
    return h ? *h : fs::NfsFileHandle{};
  }
  // What entry i holds now (a copy, read under the cache's lock).
  fs::OpenFileEntry entry(int i) {
    platform::CriticalSectionLock g(ctx_->open_files.open_file_lock);
    return ctx_->open_files.entries[i];
  }
  std::string read_all(const std::string& rel) {
    std::ifstream in(linux_path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  uint32_t dos(const char* path) { return ctx_->nt->get_file_attributes(path); }
  int open_entries() {
    int n = 0;
    platform::CriticalSectionLock g(ctx_->open_files.open_file_lock);
    for (const fs::OpenFileEntry& e : ctx_->open_files.entries) n += (e.flags & fs::OFE_OPEN) != 0;
    return n;
  }
};

TEST_F(OpenFiles, ElevenFilesReuseTheEntryFilledLongestAgo) {
  std::vector<fs::NfsFileHandle> h;
  for (int i = 0; i < 11; ++i) h.push_back(file("c", "f" + std::to_string(i) + ".txt"));
  std::vector<int> slot;
  for (int i = 0; i < 10; ++i) {
    slot.push_back(fs::acquire_open_file(h[i], identity::record_call(req_)));
    ASSERT_GE(slot.back(), 0);
    fs::release_open_file(*ctx_, slot.back());
  }
  // The same file again is the same entry, whichever call asks.
  EXPECT_EQ(fs::acquire_open_file(h[3], identity::record_call(req_)), slot[3]);
  fs::release_open_file(*ctx_, slot[3]);
  // The eleventh takes the entry of the first; the first then that of the
  // second.
  EXPECT_EQ(fs::acquire_open_file(h[10], identity::record_call(req_)), slot[0]);
  fs::release_open_file(*ctx_, slot[0]);
  EXPECT_EQ(fs::acquire_open_file(h[0], identity::record_call(req_)), slot[1]);
  fs::release_open_file(*ctx_, slot[1]);
  EXPECT_TRUE(entry(slot[0]).handle == h[10]);
  EXPECT_EQ(open_entries(), 10);
  fs::close_idle_open_files(*ctx_);
  EXPECT_EQ(open_entries(), 0);
}

TEST_F(OpenFiles, AllTenBusyTheEleventhWaitsForOneToBeReleased) {
  std::vector<fs::NfsFileHandle> h;
  for (int i = 0; i < 11; ++i) h.push_back(file("c", "f" + std::to_string(i) + ".txt"));
  std::vector<int> slot;
  for (int i = 0; i < 10; ++i) slot.push_back(fs::acquire_open_file(h[i], identity::record_call(req_)));
  // Nobody releases: a bounded wait, then "try later".
  ctx_->open_files.busy_wait_ms = 50;
  EXPECT_EQ(fs::acquire_open_file(h[10], identity::record_call(req_)), fs::ALL_BUSY);
  // A busy file is still shared while the others are busy.
  EXPECT_EQ(fs::acquire_open_file(h[4], identity::record_call(req_)), slot[4]);
  fs::release_open_file(*ctx_, slot[4]);

  ctx_->open_files.busy_wait_ms = 10000;
  std::atomic<int> got{-100};
  std::thread t([&] {
    rpc::RpcRequest* r = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
    ctx_->rpc.bind(r);
    got = fs::acquire_open_file(h[10], identity::record_call(r));
    free(r);
  });
  auto waiting = [&] {
    platform::CriticalSectionLock g(ctx_->open_files.open_file_lock);
    return ctx_->open_files.waiters;
  };
  for (int i = 0; i < 200 && waiting() == 0; ++i) usleep(5000);
  EXPECT_EQ(got.load(), -100);  // still waiting
  fs::release_open_file(*ctx_, slot[6]);
  t.join();
  EXPECT_EQ(got.load(), slot[6]);
  EXPECT_TRUE(entry(slot[6]).handle == h[10]);
  // A caller that acquired k times may release k at once.
  fs::acquire_open_file(h[2], identity::record_call(req_));
  fs::release_open_file(*ctx_, slot[2], 2);
  EXPECT_EQ(entry(slot[2]).busy, 0u);
}

// Twenty-four threads read twelve files, two on each, through ten entries
// at once: entries are shared, taken over and refilled while others are in
// use, and every read still gets its own file's bytes.
TEST_F(OpenFiles, ConcurrentReadsOfMoreFilesThanEntriesGetTheirOwnData) {
  constexpr int kFiles = 12;
  std::vector<fs::NfsFileHandle> h;
  for (int i = 0; i < kFiles; ++i)
    h.push_back(file("c", "r" + std::to_string(i) + ".bin", std::string(64 * 1024, char('a' + i))));
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kFiles; ++t) {
    threads.emplace_back([&, t] {
      rpc::RpcRequest* r = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
      ctx_->rpc.bind(r);
      uint8_t attrs[FATTR3_SIZE], data[4096], count[4], eof[4];
      for (int n = 0; n < 1000; ++n) {
        long got =
            fs::nfs_read(h[t % kFiles], uint64_t(n % 16) * 4096, 4096, attrs, data, sizeof data, count, eof, 3, r);
        if (got < 0) {
          ++failed;
          continue;
        }
        if (std::count(data, data + 4096, uint8_t('a' + t % kFiles)) != 4096) ++wrong;
      }
      free(r);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  platform::CriticalSectionLock g(ctx_->open_files.open_file_lock);
  for (const fs::OpenFileEntry& e : ctx_->open_files.entries) EXPECT_EQ(e.busy, 0u);
}

TEST_F(OpenFiles, ReadOnlyFileIsWrittenAndKeepsItsAttribute) {
  fs::NfsFileHandle h = file("c", "ro.txt", "old data");
  ASSERT_TRUE(
      ctx_->nt->set_file_attributes("c:\\ro.txt", platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_HIDDEN));
  int i = fs::acquire_open_file(h, identity::record_call(req_));
  ASSERT_GE(i, 0);
  EXPECT_EQ(entry(i).flags, fs::OFE_OPEN | fs::OFE_WRITABLE | fs::OFE_READONLY_CLEARED);
  // Lifted for the open only: the file carries it again at once.
  EXPECT_EQ(dos("c:\\ro.txt") & 0x03u, 0x03u);
  fs::release_open_file(*ctx_, i);
  EXPECT_EQ(fs::nfs_write(h, 0, 3, reinterpret_cast<const uint8_t*>("new"), nullptr, 3, false, req_), 0u);
  // Something cleared it meanwhile: the close sets it again.
  ASSERT_TRUE(ctx_->nt->set_file_attributes("c:\\ro.txt", platform::FILE_ATTRIBUTE_HIDDEN));
  fs::close_idle_open_files(*ctx_);
  EXPECT_EQ(read_all("c/ro.txt"), "new data");
  EXPECT_EQ(dos("c:\\ro.txt") & 0x03u, 0x03u);

  // Through a read-only handle the attribute is never touched and nothing
  // is written.
  fs::NfsFileHandle ro = h;
  ro.read_only = 1;
  i = fs::acquire_open_file(ro, identity::record_call(req_));
  ASSERT_GE(i, 0);
  EXPECT_EQ(entry(i).flags, fs::OFE_OPEN);
  fs::release_open_file(*ctx_, i);
  EXPECT_EQ(fs::nfs_write(ro, 0, 3, reinterpret_cast<const uint8_t*>("bad"), nullptr, 3, false, req_), NFSERR_ROFS);
  EXPECT_EQ(read_all("c/ro.txt"), "new data");
}

TEST_F(OpenFiles, CdFileIsOpenedReadOnlyWithoutAttributeChanges) {
  fs::NfsFileHandle h = file("e", "cd.txt", "on a disc");
  uint32_t before = dos("e:\\cd.txt");
  int i = fs::acquire_open_file(h, identity::record_call(req_));
  ASSERT_GE(i, 0);
  EXPECT_EQ(entry(i).flags, fs::OFE_OPEN);
  fs::release_open_file(*ctx_, i);
  EXPECT_EQ(dos("e:\\cd.txt"), before);
  uint8_t attrs[FATTR3_SIZE], data[16], count[4], eof[4] = {};
  EXPECT_EQ(fs::nfs_read(h, 0, 16, attrs, data, sizeof data, count, eof, 3, req_), long(READ3_OVERHEAD + 12));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 9), "on a disc");
  EXPECT_EQ(fs::nfs_write(h, 0, 1, data, nullptr, 3, false, req_), NFSERR_ROFS);
  EXPECT_EQ(fs::commit_open_file(h, identity::record_call(req_)), 0u);  // nothing could have been written
}

TEST_F(OpenFiles, OldHandleOfARenamedFileReachesItThroughTheAlias) {
  fs::NfsFileHandle old_h = file("c", "before.txt", "moved");
  ASSERT_EQ(rename(linux_path("c/before.txt").c_str(), linux_path("c/after.txt").c_str()), 0);
  const fs::NfsFileHandle* n = fs::child_handle(root_handle(3), "after.txt", identity::record_call(req_));
  ASSERT_NE(n, nullptr);
  fs::NfsFileHandle new_h = *n;
  EXPECT_EQ(fs::acquire_open_file(old_h, identity::record_call(req_)), fs::OPEN_FAILED);
  fs::add_rename_alias(*ctx_, old_h, new_h);
  int i = fs::acquire_open_file(old_h, identity::record_call(req_));
  ASSERT_GE(i, 0);
  EXPECT_TRUE(entry(i).handle == old_h);  // kept under the handle the caller gave
  EXPECT_STREQ(entry(i).path, "c:\\after.txt");
  fs::release_open_file(*ctx_, i);
  // Closing the new name closes the cached open kept under the old one.
  fs::close_open_file(new_h, identity::record_call(req_));
  EXPECT_EQ(open_entries(), 0);
  fs::drop_rename_alias(*ctx_, old_h);
  EXPECT_EQ(fs::acquire_open_file(old_h, identity::record_call(req_)), fs::OPEN_FAILED);
}

TEST_F(OpenFiles, BusyEntryIsLeftOpenByCloseAndGetattr) {
  fs::NfsFileHandle h = file("c", "busy.txt");
  int i = fs::acquire_open_file(h, identity::record_call(req_));
  ASSERT_GE(i, 0);
  uint8_t out[FATTR3_SIZE];
  EXPECT_EQ(nfs_getattr3(&h, out, req_), 0u);
  fs::close_open_file(h, identity::record_call(req_));
  fs::close_idle_open_files(*ctx_);
  EXPECT_TRUE(entry(i).flags & fs::OFE_OPEN);
  fs::release_open_file(*ctx_, i);
  EXPECT_EQ(nfs_getattr3(&h, out, req_), 0u);
  EXPECT_FALSE(entry(i).flags & fs::OFE_OPEN);
}

TEST_F(OpenFiles, CommitMakesDataDurableAfterTheCachedOpenWasClosed) {
  fs::NfsFileHandle h = file("c", "commit.bin", "");
  std::string data(256 * 1024, 'z');
  for (size_t off = 0; off < data.size(); off += 8192)
    ASSERT_EQ(fs::nfs_write(h, off, 8192, reinterpret_cast<const uint8_t*>(data.data() + off), nullptr, 3, false, req_),
              0u);
  int before = testfs::has_delayed_extents(linux_path("c/commit.bin"));
  // The cached open is gone when the COMMIT comes.
  fs::close_idle_open_files(*ctx_);
  EXPECT_EQ(open_entries(), 0);
  EXPECT_EQ(fs::commit_open_file(h, identity::record_call(req_)), 0u);
  if (before != 1) GTEST_SKIP() << "the file system shows no delayed allocation";
  EXPECT_EQ(testfs::has_delayed_extents(linux_path("c/commit.bin")), 0);

  // A stable write is on disk with its return.
  fs::NfsFileHandle s = file("c", "stable.bin", "");
  ASSERT_EQ(fs::nfs_write(s, 0, 8192, reinterpret_cast<const uint8_t*>(data.data()), nullptr, 3, true, req_), 0u);
  EXPECT_EQ(testfs::has_delayed_extents(linux_path("c/stable.bin")), 0);
}

TEST_F(OpenFiles, CommitThatCannotFlushIsAnError) {
  // A local program holds the file without write sharing: we can open it
  // only for reading, and so cannot flush what may have been written.
  fs::NfsFileHandle h = file("c", "shared.txt");
  platform::NtHandle local = ctx_->nt->create_file("c:\\shared.txt", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                   platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
  ASSERT_NE(local, platform::INVALID_HANDLE_VALUE);
  EXPECT_EQ(fs::commit_open_file(h, identity::record_call(req_)), NFSERR_IO);
  ctx_->nt->close_handle(local);
  fs::close_idle_open_files(*ctx_);
  EXPECT_EQ(fs::commit_open_file(h, identity::record_call(req_)), 0u);
  // A file that is gone.
  ASSERT_EQ(unlink(linux_path("c/shared.txt").c_str()), 0);
  fs::close_idle_open_files(*ctx_);
  EXPECT_EQ(fs::commit_open_file(h, identity::record_call(req_)), NFSERR_STALE);
}

}  // namespace
