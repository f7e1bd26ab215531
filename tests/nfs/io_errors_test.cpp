// WRITE and COMMIT of both versions when the disk fails below them: the file
// layer's data calls fail with ENOSPC or EIO (through the platform's call
// table) and the replies, through the real transports and dispatch, say so;
// no failed write or flush is answered as done.
#include <cerrno>

#include "platform/system_calls.h"
#include "rpc/rpc_server.h"
#include "tests/support/rpc_client.h"
#include "tests/support/server_fixture.h"

namespace {

using platform::FileFault;
using platform::SysCall;
using testrpc::get32;
using testrpc::put32;

constexpr uint32_t NFS = 100003, MOUNT = 100005;
constexpr uint32_t UID = 1000, GID = 100;
constexpr uint32_t OK = 0, IO = 5, NOSPC = 28;

class IoErrors : public ServerFixture {
 protected:
  std::string extra_registry() override { return mapped_ids(UID, getuid(), GID, getgid()); }
  void SetUp() override {
    ServerFixture::SetUp();
    mkdir_p("c/exp");
    start_serving("C:\\exp\n");
    udp_ = udp_port();
    exp_ = mount("/c/exp");
  }
  void TearDown() override {
    stop_serving();
    ServerFixture::TearDown();
  }

  std::vector<uint8_t> call(uint32_t prog, uint32_t vers, uint32_t proc, const std::vector<uint8_t>& args) {
    testrpc::Client c(false, udp_);
    return c.call(testrpc::make_call(++xid_, prog, vers, proc, args, UID, GID));
  }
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
  fs::NfsFileHandle file(const std::string& name) {
    write_file("c/exp/" + name, "");
    return *fs::child_handle(exp_, name.c_str(), identity::record_call(req_));
  }
  static void put_fh(std::vector<uint8_t>& b, const fs::NfsFileHandle& h, int version) {
    if (version == 3) put32(b, 32);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
    b.insert(b.end(), p, p + 32);
  }
  static void put_data(std::vector<uint8_t>& b, const std::string& data) {
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4) b.push_back(0);
  }
  // The status of a WRITE (version 2, or 3 with `stable`) or COMMIT.
  uint32_t write2(const fs::NfsFileHandle& h, const std::string& data) {
    std::vector<uint8_t> a;
    put_fh(a, h, 2);
    for (uint32_t w : {0u, 0u, 0u}) put32(a, w);
    put_data(a, data);
    return get32(call(NFS, 2, 8, a), 24);
  }
  uint32_t write3(const fs::NfsFileHandle& h, const std::string& data, uint32_t stable) {
    std::vector<uint8_t> a;
    put_fh(a, h, 3);
    for (uint32_t w : {0u, 0u, static_cast<uint32_t>(data.size()), stable}) put32(a, w);
    put_data(a, data);
    return get32(call(NFS, 3, 7, a), 24);
  }
  uint32_t commit3(const fs::NfsFileHandle& h) {
    std::vector<uint8_t> a;
    put_fh(a, h, 3);
    for (uint32_t w : {0u, 0u, 0u}) put32(a, w);
    return get32(call(NFS, 3, 21, a), 24);
  }
  // The write verifier a COMMIT answers (its last 8 bytes).
  std::vector<uint8_t> commit3_verifier(const fs::NfsFileHandle& h) {
    std::vector<uint8_t> a;
    put_fh(a, h, 3);
    for (uint32_t w : {0u, 0u, 0u}) put32(a, w);
    std::vector<uint8_t> r = call(NFS, 3, 21, a);
    if (r.size() < 32 || get32(r, 24) != OK) return {};
    return std::vector<uint8_t>(r.end() - 8, r.end());
  }
  std::string on_disk(const std::string& name) {
    std::ifstream in(linux_path("c/exp/" + name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  uint16_t udp_ = 0;
  uint32_t xid_ = 0;
  fs::NfsFileHandle exp_{};
};

enum class Op { kWrite2, kWrite3Unstable, kWrite3FileSync, kCommit3 };
constexpr uint32_t UNSTABLE = 0, FILE_SYNC = 2;

TEST_F(IoErrors, WriteAndCommitReportTheDisksFailure) {
  struct Case {
    const char* what;
    SysCall call;
    int err;
    Op op;
    uint32_t status;
  };
  const Case cases[] = {
      // The data does not reach the file: the space or the device is gone.
      {"pwrite ENOSPC, WRITE 2", SysCall::kPwrite, ENOSPC, Op::kWrite2, NOSPC},
      {"pwrite ENOSPC, WRITE 3 unstable", SysCall::kPwrite, ENOSPC, Op::kWrite3Unstable, NOSPC},
      {"pwrite ENOSPC, WRITE 3 file sync", SysCall::kPwrite, ENOSPC, Op::kWrite3FileSync, NOSPC},
      {"pwrite EDQUOT, WRITE 3 unstable", SysCall::kPwrite, EDQUOT, Op::kWrite3Unstable, NOSPC},
      {"pwrite EIO, WRITE 2", SysCall::kPwrite, EIO, Op::kWrite2, IO},
      {"pwrite EIO, WRITE 3 unstable", SysCall::kPwrite, EIO, Op::kWrite3Unstable, IO},
      {"pwrite EIO, WRITE 3 file sync", SysCall::kPwrite, EIO, Op::kWrite3FileSync, IO},
      // The data is written but cannot be made durable: every stable
      // answer fails; an unstable WRITE does not flush and succeeds, and
      // its COMMIT fails. A flush's failure is an I/O error whatever the
      // cause (COMMIT has no "no space" answer).
      {"fsync EIO, WRITE 2", SysCall::kFsync, EIO, Op::kWrite2, IO},
      {"fsync EIO, WRITE 3 file sync", SysCall::kFsync, EIO, Op::kWrite3FileSync, IO},
      {"fsync EIO, WRITE 3 unstable", SysCall::kFsync, EIO, Op::kWrite3Unstable, OK},
      {"fsync EIO, COMMIT", SysCall::kFsync, EIO, Op::kCommit3, IO},
      {"fsync ENOSPC, WRITE 2", SysCall::kFsync, ENOSPC, Op::kWrite2, IO},
      {"fsync ENOSPC, WRITE 3 file sync", SysCall::kFsync, ENOSPC, Op::kWrite3FileSync, IO},
      {"fsync ENOSPC, COMMIT", SysCall::kFsync, ENOSPC, Op::kCommit3, IO},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "f" + std::to_string(n++) + ".txt";
    fs::NfsFileHandle h = file(name);
    // COMMIT needs something written through the server's open first.
    if (c.op == Op::kCommit3) {
      ASSERT_EQ(write3(h, "before", UNSTABLE), OK);
    }
    uint32_t status;
    int failures;
    {
      FileFault fault(c.call, c.err);
      switch (c.op) {
        case Op::kWrite2: status = write2(h, "data"); break;
        case Op::kWrite3Unstable: status = write3(h, "data", UNSTABLE); break;
        case Op::kWrite3FileSync: status = write3(h, "data", FILE_SYNC); break;
        case Op::kCommit3: status = commit3(h); break;
      }
      failures = fault.failures();
    }
    EXPECT_EQ(status, c.status);
    if (c.status != OK) {
      EXPECT_GE(failures, 1);
    }
    // The disk is back: the same file takes a stable write and keeps it.
    EXPECT_EQ(write3(h, "after", FILE_SYNC), OK);
    EXPECT_EQ(on_disk(name).substr(0, 5), "after");
  }
}

// A fault that lets calls pass first and ends after one failure: only the
// WRITE that met it fails, the file takes the writes before and after it.
TEST_F(IoErrors, AFailureAfterEarlierWritesLeavesTheirDataAndReportsItself) {
  fs::NfsFileHandle h = file("seq.txt");
  ASSERT_EQ(write3(h, "first", FILE_SYNC), OK);
  {
    FileFault fault(SysCall::kPwrite, ENOSPC, /*after=*/1, /*count=*/1);
    EXPECT_EQ(write3(h, "again", UNSTABLE), OK);  // the one call that passes
    EXPECT_EQ(write3(h, "third", UNSTABLE), NOSPC);
    EXPECT_EQ(write3(h, "fourth", UNSTABLE), OK);  // the fault gave its one failure
    EXPECT_EQ(fault.failures(), 1);
  }
  EXPECT_EQ(commit3(h), OK);
  EXPECT_EQ(on_disk("seq.txt"), "fourth");
}

// A flush that failed may have lost the data for good (the kernel drops the
// dirty pages), and the next flush then succeeds: the verifier changes, so a
// client that saw it sends its uncommitted writes again instead of taking
// the later COMMIT for the failed one's success.
TEST_F(IoErrors, AFailedFlushChangesTheWriteVerifier) {
  fs::NfsFileHandle h = file("verf.txt");
  ASSERT_EQ(write3(h, "data", UNSTABLE), OK);
  std::vector<uint8_t> before = commit3_verifier(h);
  ASSERT_EQ(before.size(), 8u);
  ASSERT_EQ(write3(h, "more", UNSTABLE), OK);
  {
    FileFault fault(SysCall::kFsync, EIO);
    EXPECT_EQ(commit3(h), IO);
  }
  std::vector<uint8_t> after = commit3_verifier(h);
  ASSERT_EQ(after.size(), 8u);
  EXPECT_NE(after, before);
  // Nothing failed since: the verifier stays as it is now.
  EXPECT_EQ(commit3_verifier(h), after);
}

}  // namespace

// While the process has no descriptor left, MKDIR asks the client to try
// again (version 3 JUKEBOX; version 2, which has no such status, does not
// answer, so that the client sends it again); it never answers STALE, which
// makes the client take its directory for deleted. Once descriptors are
// free again the same call succeeds.
TEST_F(IoErrors, MkdirWithoutDescriptorsIsTriedAgainNotStale) {
  auto mkdir_args = [&](int version, const std::string& name) {
    std::vector<uint8_t> a;
    put_fh(a, exp_, version);
    put_data(a, name);
    if (version == 3) {
      for (uint32_t w : {0u, 0u, 0u, 0u, 0u, 0u}) put32(a, w);  // sattr3: nothing set
    } else {
      for (int i = 0; i < 8; ++i) put32(a, 0xFFFFFFFF);
    }
    return a;
  };
  {
    FileFault opens(SysCall::kOpenat, EMFILE);
    FileFault opens2(SysCall::kOpenat2, EMFILE);
    FileFault mkdirs(SysCall::kMkdirat, EMFILE);
    EXPECT_EQ(get32(call(NFS, 3, 9, mkdir_args(3, "d3")), 24), 10008u);
    EXPECT_TRUE(call(NFS, 2, 14, mkdir_args(2, "d2")).empty());
  }
  EXPECT_EQ(get32(call(NFS, 3, 9, mkdir_args(3, "d3")), 24), OK);
  EXPECT_EQ(get32(call(NFS, 2, 14, mkdir_args(2, "d2")), 24), OK);
}
