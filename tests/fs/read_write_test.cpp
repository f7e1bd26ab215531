// READ and WRITE over real files in both versions: the end of the file and
// its flag, the transfer size and the caller's room, writes past the end and
// of nothing, refusals, and the access-time stamp.
#include "fs/read_write.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fs/nfs_status.h"
#include "fs/open_file_cache.h"
#include "rpc/xdr.h"
#include "tests/support/nfs_wire.h"
#include "tests/support/server_fixture.h"

namespace {

struct Read {
  long result;
  uint32_t count = 0;
  bool eof = false;
  std::string data;
  std::vector<uint32_t> attrs;
};

class ReadWrite : public ServerFixture {
 protected:
  fs::NfsFileHandle file(const std::string& name, const std::string& data) {
    write_file("c/" + name, data);
    return *fs::child_handle(root_handle(3), name.c_str(), identity::record_call(req_));
  }
  // A read into a buffer of `room` bytes followed by guard bytes that must
  // stay untouched.
  Read read(const fs::NfsFileHandle& h, uint64_t offset, uint32_t count, int version, size_t room = 9000) {
    std::vector<uint8_t> buf(room + 64, 0xAA);
    uint8_t attrs[FATTR3_SIZE], count_out[4] = {}, eof[4] = {};
    Read r;
    r.result = fs::nfs_read(h, offset, count, attrs, buf.data(), room, count_out, eof, version, req_);
    for (size_t i = room; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAA) << "written past the room at " << i;
    if (r.result < 0) return r;
    r.count = rpc::xdr_get_long(count_out);
    r.eof = rpc::xdr_get_long(eof) == 1;
    size_t padded = (r.count + 3) & ~3u;
    EXPECT_EQ(static_cast<size_t>(r.result), padded + (version == 3 ? READ3_OVERHEAD : READ2_OVERHEAD));
    for (size_t i = r.count; i < padded; ++i) EXPECT_EQ(buf[i], 0) << "padding";
    r.data.assign(reinterpret_cast<char*>(buf.data()), r.count);
    size_t n = version == 3 ? FATTR3_SIZE : FATTR2_SIZE;
    for (size_t i = 0; i < n; i += 4) r.attrs.push_back(rpc::xdr_get_long(attrs + i));
    return r;
  }
  uint32_t write(const fs::NfsFileHandle& h, uint64_t offset, const std::string& data, uint8_t* attrs = nullptr) {
    return fs::nfs_write(h, offset, static_cast<uint32_t>(data.size()), reinterpret_cast<const uint8_t*>(data.data()),
                         attrs, 3, false, req_);
  }
  std::string content(const std::string& rel) {
    std::ifstream in(linux_path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ReadWrite, ReadsAtAndPastTheEndInBothVersions) {
  std::string text(100, 'a');
  for (int i = 0; i < 100; ++i) text[i] = static_cast<char>('a' + i % 26);
  fs::NfsFileHandle h = file("data.txt", text);
  struct Case {
    uint64_t offset;
    uint32_t count;
    uint32_t got;
    bool eof;
  } cases[] = {
      {0, 100, 100, false},  // exactly what is left: not yet the end
      {100, 100, 0, true},   // at the end
      {250, 10, 0, true},    // past it
      {95, 100, 5, true},    // a short read
      {10, 7, 7, false},    {uint64_t{1} << 40, 8, 0, true},
  };
  for (const Case& c : cases) {
    for (int version : {2, 3}) {
      Read r = read(h, c.offset, c.count, version);
      ASSERT_GE(r.result, 0);
      EXPECT_EQ(r.count, c.got) << c.offset << " v" << version;
      EXPECT_EQ(r.data, text.substr(std::min<uint64_t>(c.offset, 100), c.got));
      EXPECT_EQ(r.eof, version == 3 && c.eof) << c.offset << " v" << version;
      // The attributes come with every read, the end of the file included.
      EXPECT_EQ(r.attrs[0], 1u);
      EXPECT_EQ(r.attrs[version == 3 ? 6 : 5], 100u);
    }
  }
}

TEST_F(ReadWrite, ReadNeverPassesTheTransferSizeOrTheRoom) {
  std::string big(20000, 'q');
  fs::NfsFileHandle h = file("big.bin", big);
  Read r = read(h, 0, 100000, 3);
  EXPECT_EQ(r.count, 8192u);
  EXPECT_FALSE(r.eof);  // more follows: the client reads on
  ctx_->settings.transfer_size = 4096;
  EXPECT_EQ(read(h, 0, 100000, 2).count, 4096u);
  EXPECT_EQ(read(h, 0, 5000, 3, 1001).count, 1000u);  // whole words of the room
  Read tail = read(h, 16384, 8192, 3);
  EXPECT_EQ(tail.count, 20000u - 16384u);
  EXPECT_TRUE(tail.eof);
}

TEST_F(ReadWrite, WritesPastTheEndAndOfNothing) {
  fs::NfsFileHandle h = file("grow.txt", "0123456789");
  uint8_t attrs[FATTR3_SIZE];
  ASSERT_EQ(write(h, 1000, "tail", attrs), 0u);
  EXPECT_EQ(rpc::xdr_get_long(attrs + 24), 1004u);  // the reply's size is the new end
  std::string c = content("c/grow.txt");
  ASSERT_EQ(c.size(), 1004u);
  EXPECT_EQ(c.substr(0, 10), "0123456789");
  EXPECT_EQ(c.substr(10, 990), std::string(990, '\0'));
  EXPECT_EQ(c.substr(1000), "tail");

  fs::close_idle_open_files(*ctx_);
  fs::NfsFileHandle z = file("zero.txt", "keep");
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(linux_path("c/zero.txt").c_str(), &before), 0);
  usleep(20000);
  ASSERT_EQ(write(z, 2, "", attrs), 0u);
  ASSERT_EQ(stat(linux_path("c/zero.txt").c_str(), &after), 0);
  EXPECT_EQ(content("c/zero.txt"), "keep");
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(rpc::xdr_get_long(attrs + 24), 4u);
}

TEST_F(ReadWrite, RefusalsWithoutTouchingTheFile) {
  fs::NfsFileHandle h = file("f.txt", "data");
  fs::NfsFileHandle ro = h;
  ro.read_only = 1;
  EXPECT_EQ(write(ro, 0, "x"), NFSERR_ROFS);
  {
    platform::CriticalSectionLock g(ctx_->open_files.open_file_lock);
    for (const fs::OpenFileEntry& e : ctx_->open_files.entries) EXPECT_FALSE(e.flags & fs::OFE_OPEN);
  }

  mkdir_p("c/dir");
  fs::NfsFileHandle d = *fs::child_handle(root_handle(3), "dir", identity::record_call(req_));
  d.is_directory = 1;
  EXPECT_EQ(read(d, 0, 10, 2).result, -long(NFSERR_ISDIR));
  EXPECT_EQ(read(d, 0, 10, 3).result, -long(NFSERR_INVAL));
  EXPECT_EQ(write(d, 0, "x"), NFSERR_ISDIR);

  fs::NfsFileHandle gone = *fs::child_handle(root_handle(3), "gone.txt", identity::record_call(req_));
  EXPECT_EQ(read(gone, 0, 10, 3).result, -long(NFSERR_STALE));
  EXPECT_EQ(write(gone, 0, "x"), NFSERR_STALE);

  // A local program holds the file without write sharing.
  platform::NtHandle local = ctx_->nt->create_file("c:\\f.txt", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                   platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
  ASSERT_NE(local, platform::INVALID_HANDLE_VALUE);
  EXPECT_EQ(write(h, 0, "x"), NFSERR_ACCES);
  EXPECT_EQ(read(h, 0, 10, 3).data, "data");  // reading is shared
  ctx_->nt->close_handle(local);
  EXPECT_EQ(content("c/f.txt"), "data");
}

// Replies from the cached open carry the mode bits and owner that GETATTR
// reads from the file's security, in both versions.
TEST_F(ReadWrite, CachedRepliesCarryTheFilesOwnerAndMode) {
  fs::NfsFileHandle h = file("owned.txt", "data");
  ASSERT_EQ(chown(linux_path("c/owned.txt").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(linux_path("c/owned.txt").c_str(), 0640), 0);
  for (int version : {2, 3}) {
    fs::close_idle_open_files(*ctx_);
    uint8_t out[FATTR3_SIZE];
    ASSERT_EQ(version == 3 ? nfs_getattr3(&h, out, req_) : nfs_getattr2(&h, out, req_), 0u);
    Read r = read(h, 0, 4, version);      // fills the cache entry
    Read again = read(h, 0, 4, version);  // served from it
    for (int w : {1, 3, 4}) {             // mode, uid, gid
      EXPECT_EQ(r.attrs[w], rpc::xdr_get_long(out + 4 * w)) << "word " << w << " v" << version;
      EXPECT_EQ(again.attrs[w], r.attrs[w]) << "word " << w << " v" << version;
    }
    EXPECT_EQ(r.attrs[1] & 0777, 0640u);
  }
}

TEST_F(ReadWrite, UpdateAccessTimeStampsTheChangeTime) {
  ctx_->settings.update_access_time = 1;
  fs::NfsFileHandle h = file("stamp.txt", "x");
  ASSERT_EQ(system(("touch -d '2001-02-03 04:05:06 UTC' " + linux_path("c/stamp.txt")).c_str()), 0);
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  uint8_t attrs[FATTR3_SIZE];
  ASSERT_EQ(write(h, 0, "y", attrs), 0u);
  EXPECT_GE(rpc::xdr_get_long(attrs + 76), now);  // ctime in the reply
  // GETATTR closes the idle cached open and still shows it.
  uint8_t out[FATTR3_SIZE];
  ASSERT_EQ(nfs_getattr3(&h, out, req_), 0u);
  EXPECT_GE(rpc::xdr_get_long(out + 76), now);
  EXPECT_LE(rpc::xdr_get_long(out + 76), now + 5);
}

}  // namespace
