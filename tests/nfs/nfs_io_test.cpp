// READ, WRITE, READLINK and COMMIT of both versions through the real
// transports on loopback: reply layouts, the stable answers and the write
// verifier, read-only exports, the flush of version 2 writes, and a full
// WRITE whose credential carries 16 groups.
#include <algorithm>

#include "rpc/rpc_server.h"
#include "tests/support/delayed_extents.h"
#include "tests/support/rpc_client.h"
#include "tests/support/server_fixture.h"

namespace {

using testrpc::get32;
using testrpc::put32;

constexpr uint32_t NFS = 100003, MOUNT = 100005;
// The ids in each call's credential; extra_registry maps them to the ids the test process itself
// runs as.
constexpr uint32_t UID = 1000, GID = 100;

// The call header with an AUTH_UNIX credential of `groups` groups.
std::vector<uint8_t> call_with_groups(uint32_t xid, uint32_t vers, uint32_t proc, const std::vector<uint8_t>& args,
                                      const std::string& machine, int groups) {
  // The credential is built on its own first, because its byte length has to stand before it in
  // the header. A 64-byte machine name and 16 groups give 4 + 4 + 64 + 12 + 64 = 148 bytes.
  std::vector<uint8_t> cred;
  put32(cred, 1);
  put32(cred, static_cast<uint32_t>(machine.size()));
  cred.insert(cred.end(), machine.begin(), machine.end());
  while (cred.size() % 4) cred.push_back(0);
  put32(cred, UID);
  put32(cred, GID);
  put32(cred, static_cast<uint32_t>(groups));
  for (int i = 0; i < groups; ++i) put32(cred, 2000 + static_cast<uint32_t>(i));
  std::vector<uint8_t> b;
  // In order: xid, message type CALL, RPC version 2, program, version, procedure, then the
  // credential's flavor and length.
  for (uint32_t w : {xid, 0u, 2u, NFS, vers, proc, 1u, static_cast<uint32_t>(cred.size())}) put32(b, w);
  b.insert(b.end(), cred.begin(), cred.end());
  // The verifier is AUTH_NONE with an empty body: flavor 0, length 0.
  put32(b, 0);
  put32(b, 0);
  b.insert(b.end(), args.begin(), args.end());
  return b;
}

// Fixture with one writable and one read-only export. Requests are laid out by hand as XDR words
// and raw replies come back, so that the tests can check exact sizes and offsets.
class NfsIo : public ServerFixture {
 protected:
  std::string extra_registry() override { return mapped_ids(UID, getuid(), GID, getgid()); }
  void SetUp() override {
    ServerFixture::SetUp();
    mkdir_p("c/exp");
    mkdir_p("c/ro");
    start_serving("C:\\exp\nC:\\ro -ro\n");
    // The ports must be known before the mounts below, which already go through call().
    udp_ = udp_port();
    tcp_ = tcp_port();
    exp_ = mount("/c/exp");
    ro_ = mount("/c/ro");
  }
  void TearDown() override {
    stop_serving();
    ServerFixture::TearDown();
  }

  // Opens a new client for each call and takes the next xid, so no two calls of a test share one.
  std::vector<uint8_t> call(uint32_t prog, uint32_t vers, uint32_t proc, const std::vector<uint8_t>& args,
                            bool tcp = false) {
    testrpc::Client c(tcp, tcp ? tcp_ : udp_);
    return c.call(testrpc::make_call(++xid_, prog, vers, proc, args, UID, GID));
  }
  // MNT of version 3. The reply has its status at 24, the handle's length at 28 and the 32 handle
  // bytes from 32, hence the 64-byte minimum; a shorter reply yields a zeroed handle.
  fs::NfsFileHandle mount(const std::string& path) {
    std::vector<uint8_t> a;
    put32(a, static_cast<uint32_t>(path.size()));
    a.insert(a.end(), path.begin(), path.end());
    while (a.size() % 4) a.push_back(0);
    auto r = call(MOUNT, 3, 1, a);
    fs::NfsFileHandle h{};
    EXPECT_EQ(get32(r, 24), 0u) << path;
    if (r.size() >= 64) memcpy(&h, r.data() + 32, 32);
    return h;
  }
  // Writes the file straight to disk and builds its handle in-process, without a LOOKUP. `rel` has
  // to name the same directory as `dir`.
  fs::NfsFileHandle file(const fs::NfsFileHandle& dir, const std::string& rel, const std::string& name,
                         const std::string& data) {
    write_file(rel + "/" + name, data);
    return *fs::child_handle(dir, name.c_str(), identity::record_call(req_));
  }
  // Version 3 handles are variable-length opaques and need the length word; version 2 handles are
  // a fixed 32 bytes without one.
  static void put_fh(std::vector<uint8_t>& b, const fs::NfsFileHandle& h, int version) {
    if (version == 3) put32(b, 32);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
    b.insert(b.end(), p, p + 32);
  }
  // The padding is counted on the whole buffer, so `b` must be a multiple of 4 long on entry.
  // "abc" becomes the length 3, three bytes and one zero.
  static void put_data(std::vector<uint8_t>& b, const std::string& data) {
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4) b.push_back(0);
  }
  // The default `count` stands for the size of `data`; another value makes the count argument
  // disagree with the bytes sent.
  std::vector<uint8_t> write3(const fs::NfsFileHandle& h, uint64_t off, const std::string& data, uint32_t stable,
                              uint32_t count = 0xFFFFFFFF) {
    std::vector<uint8_t> a;
    put_fh(a, h, 3);
    put32(a, static_cast<uint32_t>(off >> 32));
    put32(a, static_cast<uint32_t>(off));
    put32(a, count == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : count);
    put32(a, stable);
    put_data(a, data);
    return call(NFS, 3, 7, a);
  }
  std::vector<uint8_t> read3(const fs::NfsFileHandle& h, uint64_t off, uint32_t count) {
    std::vector<uint8_t> a;
    put_fh(a, h, 3);
    put32(a, static_cast<uint32_t>(off >> 32));
    put32(a, static_cast<uint32_t>(off));
    put32(a, count);
    return call(NFS, 3, 6, a);
  }
  // Offset 0 and count 0 ask for the whole file to be flushed.
  std::vector<uint8_t> commit3(const fs::NfsFileHandle& h) {
    std::vector<uint8_t> a;
    put_fh(a, h, 3);
    for (uint32_t w : {0u, 0u, 0u}) put32(a, w);
    return call(NFS, 3, 21, a);
  }
  std::vector<uint8_t> write2(const fs::NfsFileHandle& h, uint32_t off, const std::string& data) {
    std::vector<uint8_t> a;
    put_fh(a, h, 2);
    for (uint32_t w : {0u, off, 0u}) put32(a, w);
    put_data(a, data);
    return call(NFS, 2, 8, a);
  }
  std::vector<uint8_t> read2(const fs::NfsFileHandle& h, uint32_t off, uint32_t count) {
    std::vector<uint8_t> a;
    put_fh(a, h, 2);
    for (uint32_t w : {off, count, 0u}) put32(a, w);
    return call(NFS, 2, 6, a);
  }
  std::vector<uint8_t> readlink(const fs::NfsFileHandle& h, int version) {
    std::vector<uint8_t> a;
    put_fh(a, h, version);
    return call(NFS, static_cast<uint32_t>(version), 5, a);
  }
  // A range past the reply's end gives "<short>", so the comparison fails instead of reading out
  // of bounds.
  static std::string bytes(const std::vector<uint8_t>& r, size_t at, size_t n) {
    return at + n <= r.size() ? std::string(reinterpret_cast<const char*>(r.data() + at), n) : "<short>";
  }

  uint16_t udp_ = 0, tcp_ = 0;
  uint32_t xid_ = 0;
  fs::NfsFileHandle exp_{}, ro_{};
};

// Result offsets below count from the start of the reply (24 bytes of
// header first).
TEST_F(NfsIo, Version3WriteCommitAndReadLayouts) {
  ctx_->rpc.nsm_state = 0x01020305;
  fs::NfsFileHandle h = file(exp_, "c/exp", "v3.txt", "");
  // The last four bytes are nsm_state, set above, with its low byte first.
  const uint8_t verifier[8] = {0, 0, 0, 4, 0x05, 0x03, 0x02, 0x01};
  for (uint32_t stable : {0u, 1u, 2u}) {
    auto r = write3(h, 0, "hello", stable);
    // 4 status, 4 + 24 attributes before, 4 + 84 after, 4 count, 4 committed and 8 verifier make
    // 136.
    ASSERT_EQ(r.size(), 24u + 136u) << stable;
    EXPECT_EQ(get32(r, 24), 0u);
    EXPECT_EQ(get32(r, 28), 1u);                     // attributes before
    EXPECT_EQ(get32(r, 36), stable == 0 ? 0u : 5u);  // their size: first write 0
    EXPECT_EQ(get32(r, 56), 1u);                     // attributes after
    // Size is a 64-bit field 20 bytes into fattr3; its low word is at 24.
    EXPECT_EQ(get32(r, 60 + 24), 5u);                // their size
    EXPECT_EQ(get32(r, 144), 5u);                    // count
    EXPECT_EQ(get32(r, 148), stable);                // committed: what was asked, done
    EXPECT_EQ(memcmp(r.data() + 152, verifier, 8), 0);
  }
  auto c = commit3(h);
  ASSERT_EQ(c.size(), 24u + 104u);
  EXPECT_EQ(get32(c, 24), 0u);
  EXPECT_EQ(get32(c, 28), 0u);       // no attributes before
  EXPECT_EQ(get32(c, 32), 1u);       // the file's after
  EXPECT_EQ(get32(c, 36 + 24), 5u);  // their size
  EXPECT_EQ(memcmp(c.data() + 120, verifier, 8), 0);

  auto r = read3(h, 0, 100);
  ASSERT_EQ(r.size(), 24u + 104u + 8u);
  EXPECT_EQ(get32(r, 24), 0u);
  EXPECT_EQ(get32(r, 28), 1u);
  EXPECT_EQ(get32(r, 32 + 24), 5u);  // fattr3 size
  EXPECT_EQ(get32(r, 116), 5u);      // count
  EXPECT_EQ(get32(r, 120), 1u);      // eof
  EXPECT_EQ(get32(r, 124), 5u);      // data length
  EXPECT_EQ(bytes(r, 128, 8), std::string("hello\0\0\0", 8));
  // Offset 5 is exactly the file's size: a success with no data and eof set, not an error.
  auto past = read3(h, 5, 100);
  ASSERT_EQ(past.size(), 24u + 104u);
  EXPECT_EQ(get32(past, 116), 0u);
  EXPECT_EQ(get32(past, 120), 1u);

  // More than the transfer size: a full 8192 bytes, not the end.
  fs::NfsFileHandle big = file(exp_, "c/exp", "big.bin", std::string(20000, 'b'));
  auto full = read3(big, 0, 16384);
  ASSERT_EQ(full.size(), 24u + 104u + 8192u);
  EXPECT_EQ(get32(full, 116), 8192u);
  EXPECT_EQ(get32(full, 120), 0u);

  // A count beyond the data sent, and a stable value that is none.
  auto over = write3(h, 0, "abc", 0, 4000);
  // Status and two zero flags: the error carries no attributes before or after.
  ASSERT_EQ(over.size(), 24u + 12u);
  EXPECT_EQ(get32(over, 24), 22u);                   // NFS3ERR_INVAL
  EXPECT_EQ(get32(write3(h, 0, "abc", 3), 20), 4u);  // GARBAGE_ARGS
  EXPECT_EQ(bytes(read3(h, 0, 5), 128, 5), "hello");

  // COMMIT of a file that is gone.
  ASSERT_EQ(unlink(linux_path("c/exp/v3.txt").c_str()), 0);
  // An unlinked file lives on while a descriptor is open, so any the server kept from the writes
  // is closed before the COMMIT.
  fs::close_idle_open_files(*ctx_);
  auto gone = commit3(h);
  ASSERT_EQ(gone.size(), 24u + 12u);
  EXPECT_EQ(get32(gone, 24), 70u);
}

TEST_F(NfsIo, Version2WriteIsOnDiskWithItsReplyAndReadsBack) {
  fs::NfsFileHandle h = file(exp_, "c/exp", "v2.bin", "");
  std::string data(8192, 'x');
  auto w = write2(h, 0, data);
  ASSERT_EQ(w.size(), 24u + 72u);
  EXPECT_EQ(get32(w, 24), 0u);
  EXPECT_EQ(get32(w, 28 + 20), 8192u);  // fattr size
  // A negative result leaves nothing to compare; otherwise no block may still await allocation
  // once the reply is here.
  int delayed = testfs::has_delayed_extents(linux_path("c/exp/v2.bin"));
  if (delayed >= 0) {
    EXPECT_EQ(delayed, 0);
  }
  // 1000 bytes from 8000 would run to 9000, but the file ends at 8192, so 192 come back.
  auto r = read2(h, 8000, 1000);
  ASSERT_EQ(r.size(), 24u + 76u + 192u);
  EXPECT_EQ(get32(r, 24), 0u);
  EXPECT_EQ(get32(r, 96), 192u);
  EXPECT_EQ(bytes(r, 100, 192), std::string(192, 'x'));
  auto end = read2(h, 9000, 10);
  ASSERT_EQ(end.size(), 24u + 76u);
  EXPECT_EQ(get32(end, 96), 0u);
}

TEST_F(NfsIo, ReadlinkGivesTheWholeTextInBothVersions) {
  std::string text(200, 'l');
  fs::NfsFileHandle h = file(exp_, "c/exp", "link", text);
  // With the SYSTEM attribute the server answers for this plain file as a symbolic link whose
  // target is the file's content.
  ASSERT_TRUE(ctx_->nt->set_file_attributes("c:\\exp\\link", platform::FILE_ATTRIBUTE_SYSTEM));
  auto r2 = readlink(h, 2);
  ASSERT_EQ(r2.size(), 24u + 8u + 200u);
  EXPECT_EQ(get32(r2, 24), 0u);
  EXPECT_EQ(get32(r2, 28), 200u);
  EXPECT_EQ(bytes(r2, 32, 200), text);
  auto r3 = readlink(h, 3);
  ASSERT_EQ(r3.size(), 24u + 96u + 200u);
  EXPECT_EQ(get32(r3, 24), 0u);
  EXPECT_EQ(get32(r3, 28), 1u);
  EXPECT_EQ(get32(r3, 32), 5u);  // NF3LNK
  EXPECT_EQ(get32(r3, 116), 200u);
  EXPECT_EQ(bytes(r3, 120, 200), text);
  // A handle can be made for a name that does not exist; the READLINK through it is what answers
  // stale (70).
  fs::NfsFileHandle gone = *fs::child_handle(exp_, "none", identity::record_call(req_));
  auto e = readlink(gone, 3);
  ASSERT_EQ(e.size(), 24u + 8u);
  EXPECT_EQ(get32(e, 24), 70u);
}

TEST_F(NfsIo, ReadOnlyExportRefusesWritesInBothVersions) {
  fs::NfsFileHandle h = file(ro_, "c/ro", "f.txt", "keep");
  // The handle's own mark, and the export's rule whatever the mark says.
  fs::NfsFileHandle unmarked = h;
  // With the mark cleared, only the export's own -ro option is left to refuse the write with 30
  // (read-only file system).
  unmarked.read_only = 0;
  for (const fs::NfsFileHandle* fh : {&h, &unmarked}) {
    auto w3 = write3(*fh, 0, "x", 2);
    ASSERT_EQ(w3.size(), 24u + 12u);
    EXPECT_EQ(get32(w3, 24), 30u);
    auto w2 = write2(*fh, 0, "x");
    ASSERT_EQ(w2.size(), 24u + 4u);
    EXPECT_EQ(get32(w2, 24), 30u);
  }
  EXPECT_EQ(bytes(read3(h, 0, 10), 128, 4), "keep");
}

TEST_F(NfsIo, FullWriteWithSixteenGroupsAndALongHostNameOverTcp) {
  fs::NfsFileHandle h = file(exp_, "c/exp", "groups.bin", "");
  std::string data(8192, 'g');
  std::vector<uint8_t> a;
  put_fh(a, h, 3);
  for (uint32_t w : {0u, 0u, 8192u, 0u}) put32(a, w);
  put_data(a, data);
  auto msg = call_with_groups(++xid_, 3, 7, a, std::string(64, 'h'), 16);
  // The header with its credential takes 188 bytes and the arguments 8248, together 8436.
  ASSERT_GT(msg.size(), 8376u);
  testrpc::Client c(true, tcp_);
  auto r = c.call(msg);
  ASSERT_EQ(r.size(), 24u + 136u);
  EXPECT_EQ(get32(r, 24), 0u);
  EXPECT_EQ(get32(r, 144), 8192u);
}

}  // namespace
