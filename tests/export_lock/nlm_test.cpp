// The lock manager program through the real dispatch: versions 1, 3 and 4,
// TEST with its holder, LOCK / UNLOCK, blocking locks and their granted
// callback, CANCEL, the asynchronous messages and their repeat check,
// SHARE / UNSHARE, FREE_ALL and restart notices releasing a client's locks
// and its blocked requests, GRANTED, and bad calls.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "export_lock/exports.h"
#include "export_lock/lock_table.h"
#include "export_lock/nlm.h"
#include "export_lock/nsm.h"
#include "host/program_handlers.h"
#include "host/windows.h"
#include "platform/files/nt_file_system.h"
#include "platform/security/access_rights.h"
#include "rpc/dispatch.h"
#include "rpc/rpc_server.h"
#include "tests/support/rpc_client.h"
#include "tests/support/server_fixture.h"

namespace {

using testrpc::get32;
using testrpc::put32;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t NLM = 100021;
constexpr uint32_t NSM = 100024;

void put_opaque(Bytes& b, const void* p, size_t n) {
  put32(b, static_cast<uint32_t>(n));
  const uint8_t* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
  while (b.size() % 4) b.push_back(0);
}
void put_str(Bytes& b, const std::string& s) { put_opaque(b, s.data(), s.size()); }
void put64(Bytes& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
}

struct Lock {
  fs::NfsFileHandle fh;
  std::string oh = "1@client";
  uint32_t svid = 1;
  uint64_t offset = 0, length = 0;
};

class NlmTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    host::install_program_handlers(*ctx_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    write_file("c/data.bin", std::string(1000, 'x'));
    // The lock manager serves clients that the file's export admits.
    mkdir_p("c/private");
    write_file("c/private/secret.bin", "s");
    write_file("c/zrwinsvr/exports", "C:\\ -access=other.host\nC:\\pub\n");
    mkdir_p("c/pub");
    write_file("c/pub/data.bin", std::string(1000, 'x'));
    ASSERT_EQ(export_lock::load_exports(*ctx_->export_env, req_), 0);
    export_lock::ExportEntry* pub = ctx_->exports->first;
    while (pub && strcasecmp(pub->nt_path.c_str(), "c:\\pub") != 0) pub = pub->next;
    ASSERT_NE(pub, nullptr);
    pub_ = pub->root_handle;
    file_ = *fs::child_handle(pub_, "data.bin", identity::record_call(req_));
    export_lock::ExportEntry* all = ctx_->exports->first;
    while (all && strcasecmp(all->nt_path.c_str(), "c:\\pub") == 0) all = all->next;
    ASSERT_NE(all, nullptr);
    fs::NfsFileHandle priv = *fs::child_handle(all->root_handle, "private", identity::record_call(req_));
    secret_ = *fs::child_handle(priv, "secret.bin", identity::record_call(req_));
  }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
    ServerFixture::TearDown();
  }
  void put_lock(Bytes& b, uint32_t vers, const Lock& l) {
    put_str(b, "client");
    put_opaque(b, &l.fh, sizeof l.fh);
    put_str(b, l.oh);
    put32(b, l.svid);
    if (vers == 4) {
      put64(b, l.offset);
      put64(b, l.length);
    } else {
      put32(b, static_cast<uint32_t>(l.offset));
      put32(b, static_cast<uint32_t>(l.length));
    }
  }
  Lock at(uint64_t off, uint64_t len, uint32_t svid = 1) {
    Lock l;
    l.fh = file_;
    l.offset = off;
    l.length = len;
    l.svid = svid;
    l.oh = std::to_string(svid) + "@client";
    return l;
  }
  // One call from `from`; the reply (header included), or empty when none
  // came.
  Bytes call(uint32_t prog, uint32_t vers, uint32_t proc, const Bytes& args, const char* from = "10.0.0.2") {
    Bytes msg = testrpc::make_call(++xid_, prog, vers, proc, args);
    memcpy(req_->receive_area, msg.data(), msg.size());
    req_->receive_length = static_cast<uint32_t>(msg.size());
    req_->socket = sv_[0];
    req_->flags |= rpc::REQ_STREAM;
    platform::SocketAddress client;
    client.address.v4.sin_family = AF_INET;
    client.address.v4.sin_port = htons(700);
    inet_pton(AF_INET, from, &client.address.v4.sin_addr);
    client.length = sizeof client.address.v4;
    rpc::dispatch_call(req_->receive_area, &client, req_);
    pollfd p{sv_[1], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return {};
    uint8_t mark[4];
    if (recv(sv_[1], mark, 4, MSG_WAITALL) != 4) return {};
    uint32_t len = rpc::xdr_get_long(mark) & 0x7FFFFFFF;
    Bytes out(len);
    if (len && recv(sv_[1], out.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return {};
    return out;
  }
  Bytes cookie_args(const std::string& cookie) {
    Bytes b;
    put_str(b, cookie);
    return b;
  }
  Bytes lock_args(uint32_t vers, const Lock& l, bool excl = true, bool block = false, bool reclaim = false,
                  const std::string& cookie = "ck") {
    Bytes b;
    put_str(b, cookie);
    put32(b, block);
    put32(b, excl);
    put_lock(b, vers, l);
    put32(b, reclaim);
    put32(b, 7);  // state
    return b;
  }
  // LOCK (or NM_LOCK, LOCK_MSG): the status; reply cookie checked.
  uint32_t lock(uint32_t vers, const Lock& l, bool excl = true, bool block = false, const char* from = "10.0.0.2",
                uint32_t proc = 2) {
    Bytes r = call(NLM, vers, proc, lock_args(vers, l, excl, block), from);
    EXPECT_EQ(get32(r, 24), 2u);  // the cookie "ck" comes back
    EXPECT_EQ(r.size(), 36u);
    return get32(r, 32);
  }
  uint32_t unlock(uint32_t vers, const Lock& l, const char* from = "10.0.0.2") {
    Bytes b;
    put_str(b, "ck");
    put_lock(b, vers, l);
    return get32(call(NLM, vers, 4, b, from), 32);
  }
  Bytes test(uint32_t vers, const Lock& l, bool excl, const char* from = "10.0.0.2") {
    Bytes b;
    put_str(b, "ck");
    put32(b, excl);
    put_lock(b, vers, l);
    return call(NLM, vers, 1, b, from);
  }
  Bytes share_args(uint32_t mode, uint32_t access, const std::string& oh = "sh") {
    Bytes b;
    put_str(b, "ck");
    put_str(b, "pc");
    put_opaque(b, &file_, sizeof file_);
    put_str(b, oh);
    put32(b, mode);
    put32(b, access);
    put32(b, 0);  // reclaim
    return b;
  }
  std::vector<export_lock::CallbackMessage> queued(uint32_t procedure) {
    std::vector<export_lock::CallbackMessage> out;
    for (auto& m : ctx_->status_monitor->queued())
      if (m.procedure == procedure) out.push_back(m);
    return out;
  }

  int sv_[2] = {-1, -1};
  uint32_t xid_ = 0;
  fs::NfsFileHandle file_{};
  fs::NfsFileHandle pub_{};
  fs::NfsFileHandle secret_{};
};

TEST_F(NlmTest, LockTestUnlockInEveryVersion) {
  for (uint32_t vers : {1u, 3u, 4u}) {
    SCOPED_TRACE(vers);
    EXPECT_EQ(lock(vers, at(0, 100)), 0u);
    // Its own test finds nothing; another client's finds the holder.
    EXPECT_EQ(get32(test(vers, at(10, 10), true), 32), 0u);
    Bytes r = test(vers, at(10, 10), true, "10.0.0.3");
    ASSERT_EQ(get32(r, 32), 1u);
    EXPECT_EQ(get32(r, 36), 1u);  // exclusive
    EXPECT_EQ(get32(r, 40), 1u);  // svid
    EXPECT_EQ(get32(r, 44), 8u);  // owner "1@client"
    if (vers == 4) {
      EXPECT_EQ(get32(r, 56), 0u);
      EXPECT_EQ(get32(r, 60), 0u);  // offset 0
      EXPECT_EQ(get32(r, 64), 0u);
      EXPECT_EQ(get32(r, 68), 100u);
    } else {
      EXPECT_EQ(get32(r, 56), 0u);
      EXPECT_EQ(get32(r, 60), 100u);
    }
    EXPECT_EQ(lock(vers, at(50, 10), true, false, "10.0.0.3"), 1u);
    EXPECT_EQ(unlock(vers, at(0, 100)), 0u);
    EXPECT_EQ(lock(vers, at(50, 10), true, false, "10.0.0.3"), 0u);
    EXPECT_EQ(unlock(vers, at(50, 10), "10.0.0.3"), 0u);
  }
  EXPECT_EQ(ctx_->lock_table->holder_count(), 0u);
  EXPECT_EQ(ctx_->rpc.stats.get(rpc::STAT_LOCK), 9u);
  EXPECT_EQ(ctx_->rpc.stats.get(rpc::STAT_UNLOCK), 6u);
  EXPECT_EQ(ctx_->rpc.stats.get(rpc::STAT_TEST), 6u);
}

// The FILES dialog and the snapshot list every holder: the file's path and
// the client.
TEST_F(NlmTest, TheFilesListShowsTheHolders) {
  EXPECT_EQ(lock(4, at(0, 10)), 0u);
  EXPECT_EQ(lock(1, at(20, 10), true, false, "10.0.0.3"), 0u);
  auto lines = host::lock_holder_lines(*ctx_, req_);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"c:\\pub\\data.bin - 10.0.0.2", "c:\\pub\\data.bin - 10.0.0.3"}));
}

TEST_F(NlmTest, ATestOfARangeToTheEndShowsLengthZeroInVersion3) {
  EXPECT_EQ(lock(4, at(100, 0), false), 0u);
  Bytes r = test(3, at(0, 0), true, "10.0.0.3");
  ASSERT_EQ(get32(r, 32), 1u);
  EXPECT_EQ(get32(r, 36), 0u);  // shared
  EXPECT_EQ(get32(r, 56), 100u);
  EXPECT_EQ(get32(r, 60), 0u);  // to the end
  r = test(4, at(0, 0), true, "10.0.0.3");
  EXPECT_EQ(get32(r, 60), 100u);
  EXPECT_EQ(get32(r, 64), 0xFFFFFFFFu);  // 2^64 - 1 - 100
  EXPECT_EQ(get32(r, 68), 0xFFFFFF9Bu);
}

TEST_F(NlmTest, BlockedLockIsGrantedByCallbackAfterTheUnlock) {
  EXPECT_EQ(lock(4, at(0, 100)), 0u);
  EXPECT_EQ(lock(4, at(50, 10, 9), true, true, "10.0.0.3"), 3u);
  // A client repeats a blocked request while it waits: still one entry.
  EXPECT_EQ(lock(4, at(50, 10, 9), true, true, "10.0.0.3"), 3u);
  EXPECT_EQ(ctx_->lock_manager->blocked_count(), 1u);
  // NM_LOCK never blocks.
  EXPECT_EQ(lock(4, at(50, 10, 8), true, true, "10.0.0.4", 22), 1u);
  EXPECT_EQ(ctx_->lock_manager->blocked_count(), 1u);
  EXPECT_FALSE(ctx_->lock_manager->retry_blocked());  // still held, no polling
  EXPECT_TRUE(queued(10).empty());
  EXPECT_EQ(unlock(4, at(0, 100)), 0u);
  ctx_->lock_manager->retry_blocked();
  EXPECT_EQ(ctx_->lock_manager->blocked_count(), 0u);
  auto granted = queued(10);
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].host, platform::IpAddress::v4(inet_addr("10.0.0.3")));
  EXPECT_EQ(granted[0].version, 4u);
  EXPECT_EQ(rpc::xdr_get_long(granted[0].body.data()), 4u);  // a 4-byte cookie
  // The lock is held now: the first client is refused.
  EXPECT_EQ(lock(4, at(55, 1)), 1u);
  // GRANTED_RES with the cookie drops the callback.
  Bytes res;
  put_opaque(res, granted[0].body.data() + 4, 4);
  put32(res, 0);
  EXPECT_TRUE(call(NLM, 4, 15, res, "10.0.0.3").empty());
  EXPECT_TRUE(queued(10).empty());
  // Both the blocked host and the holder are recorded for restart notices.
  auto ports = ctx_->status_monitor->port_cache();
  EXPECT_EQ(ports.size(), 2u);
}

// A conflict held outside the lock table (a local program) has no range to
// wait for: the thread polls for it, and grants once it is gone.
TEST_F(NlmTest, ABlockedRequestOnALocalProgramsLockIsPolledFor) {
  platform::NtHandle local =
      ctx_->nt->create_file(path_of(file_), platform::GENERIC_READ | platform::GENERIC_WRITE,
                            platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
  ASSERT_TRUE(ctx_->nt->lock_file_ex(local, platform::LOCKFILE_EXCLUSIVE_LOCK, 0, 10));
  EXPECT_EQ(lock(4, at(0, 10), true, true), 3u);
  EXPECT_TRUE(ctx_->lock_manager->retry_blocked());
  EXPECT_TRUE(queued(10).empty());
  ctx_->nt->close_handle(local);
  ctx_->lock_manager->retry_blocked();
  EXPECT_EQ(queued(10).size(), 1u);
  EXPECT_EQ(ctx_->lock_manager->blocked_count(), 0u);
}

// A retry that fails for another reason than a conflict (here the file is
// gone) is never reported as granted: the request stays queued.
TEST_F(NlmTest, ARetryThatCannotOpenTheFileIsNotGranted) {
  EXPECT_EQ(lock(4, at(0, 100)), 0u);
  EXPECT_EQ(lock(4, at(0, 10, 3), true, true, "10.0.0.3"), 3u);
  ctx_->lock_table->free_file_locks(file_);
  ASSERT_EQ(unlink(linux_path("c/pub/data.bin").c_str()), 0);
  EXPECT_TRUE(ctx_->lock_manager->retry_blocked());  // asks for polling
  EXPECT_EQ(ctx_->lock_manager->blocked_count(), 1u);
  EXPECT_TRUE(queued(10).empty());
}

// One client's blocked requests are bounded: past the bound the answer is
// "no resources", and other clients still queue.
TEST_F(NlmTest, AClientsBlockedRequestsAreBounded) {
  EXPECT_EQ(lock(4, at(0, 0), true, false, "10.0.0.9"), 0u);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(lock(4, at(i, 1, 100 + i), true, true), 3u) << i;
  EXPECT_EQ(lock(4, at(5000, 1, 7), true, true), 2u);
  EXPECT_EQ(lock(4, at(5000, 1, 7), true, true, "10.0.0.3"), 3u);
  EXPECT_EQ(ctx_->lock_manager->blocked_count(), 1025u);
}

TEST_F(NlmTest, CancelRemovesTheBlockedRequest) {
  EXPECT_EQ(lock(1, at(0, 100)), 0u);
  EXPECT_EQ(lock(1, at(10, 10, 5), true, true, "10.0.0.3"), 3u);
  Bytes b;
  put_str(b, "ck");
  put32(b, 1);
  put32(b, 1);
  put_lock(b, 1, at(10, 99, 5));  // the length is not compared
  EXPECT_EQ(get32(call(NLM, 1, 3, b, "10.0.0.3"), 32), 0u);
  EXPECT_EQ(ctx_->lock_manager->blocked_count(), 0u);
  // Not queued: still 0.
  EXPECT_EQ(get32(call(NLM, 1, 3, b, "10.0.0.3"), 32), 0u);
}

TEST_F(NlmTest, FreeAllAndRebootNoticesDropLocksAndBlockedRequests) {
  struct Case {
    const char* what;
    uint32_t prog, vers, proc;
  } cases[] = {{"FREE_ALL", NLM, 4, 23}, {"SM_NOTIFY", NSM, 1, 6}, {"SM_SIMU_CRASH", NSM, 1, 5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(lock(4, at(0, 100), true, false, "10.0.0.3"), 0u);
    EXPECT_EQ(lock(4, at(200, 10), true, false, "10.0.0.2"), 0u);
    EXPECT_EQ(lock(4, at(200, 10, 4), true, true, "10.0.0.3"), 3u);
    Bytes args;
    put_str(args, "client");
    put32(args, 3);
    Bytes r = call(k.prog, k.vers, k.proc, args, "10.0.0.3");
    EXPECT_EQ(r.size(), 24u);
    EXPECT_EQ(ctx_->lock_manager->blocked_count(), 0u);
    EXPECT_EQ(ctx_->lock_table->holder_count(), 1u);
    // A later unlock of the other client grants nothing to the rebooted one.
    EXPECT_EQ(unlock(4, at(200, 10)), 0u);
    ctx_->lock_manager->retry_blocked();
    EXPECT_TRUE(queued(10).empty());
  }
  EXPECT_EQ(ctx_->rpc.stats.get(rpc::STAT_UNSHAREALL), 1u);
}

TEST_F(NlmTest, AsynchronousMessagesQueueResultsAndRepeatsResendThem) {
  // TEST_MSG: an empty reply and a TEST_RES.
  Bytes b;
  put_str(b, "t1");
  put32(b, 1);
  put_lock(b, 4, at(0, 10));
  Bytes r = call(NLM, 4, 6, b);
  EXPECT_EQ(r.size(), 24u);
  ASSERT_EQ(queued(11).size(), 1u);
  // LOCK_MSG: no reply, a LOCK_RES; its repeat takes no second lock.
  Bytes lm = lock_args(4, at(0, 10), true, false, false, "l1");
  EXPECT_TRUE(call(NLM, 4, 7, lm).empty());
  auto res = queued(12);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(get32(res[0].body, 0), 2u);
  EXPECT_EQ(get32(res[0].body, 8), 0u);  // granted
  EXPECT_TRUE(call(NLM, 4, 7, lm).empty());
  EXPECT_EQ(queued(12).size(), 1u);
  EXPECT_EQ(ctx_->rpc.stats.get(rpc::STAT_LOCK), 2u);
  {
    platform::CriticalSectionLock g(ctx_->lock_table->table_lock());
    auto* h = ctx_->lock_table->find_holder(platform::IpAddress::v4(inet_addr("10.0.0.2")), file_, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->range_count, 1u);
  }
  // UNLOCK_MSG and CANCEL_MSG likewise.
  Bytes um;
  put_str(um, "u1");
  put_lock(um, 4, at(0, 10));
  EXPECT_TRUE(call(NLM, 4, 9, um).empty());
  EXPECT_EQ(queued(14).size(), 1u);
  Bytes cm;
  put_str(cm, "c1");
  put32(cm, 0);
  put32(cm, 1);
  put_lock(cm, 4, at(0, 10));
  EXPECT_TRUE(call(NLM, 4, 8, cm).empty());
  EXPECT_EQ(queued(13).size(), 1u);
  EXPECT_EQ(ctx_->lock_table->holder_count(), 0u);
}

TEST_F(NlmTest, ShareReservationsFollowTheModeTable) {
  // Deny write from two clients: NT refuses the second's sharing.
  Bytes r = call(NLM, 4, 20, share_args(2, 1));
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(get32(r, 32), 0u);
  EXPECT_EQ(get32(r, 36), 1u);  // the first sequence number
  r = call(NLM, 4, 20, share_args(2, 3), "10.0.0.3");
  EXPECT_EQ(get32(r, 32), 1u);
  // A reader with deny none fits beside it.
  r = call(NLM, 4, 20, share_args(0, 1), "10.0.0.3");
  EXPECT_EQ(get32(r, 32), 0u);
  // Modes and accesses above 3 do not exist.
  EXPECT_EQ(get32(call(NLM, 4, 20, share_args(4, 1)), 32), 1u);
  EXPECT_EQ(get32(call(NLM, 4, 20, share_args(0, 7)), 32), 1u);
  // The sequence counts every SHARE and UNSHARE.
  r = call(NLM, 4, 21, share_args(2, 1));
  EXPECT_EQ(get32(r, 32), 0u);
  EXPECT_EQ(get32(r, 36), 6u);
  // Released: the deny-write share of the other client now fits.
  EXPECT_EQ(get32(call(NLM, 4, 20, share_args(2, 3, "w"), "10.0.0.3"), 32), 0u);
  EXPECT_EQ(ctx_->rpc.stats.get(rpc::STAT_SHARE), 6u);
}

// A repeated SHARE of one owner keeps one holder (and one open file); one
// client holds at most 256 holders, so that it cannot use up the server's
// open files.
TEST_F(NlmTest, SharesAreBoundedPerOwnerAndClient) {
  EXPECT_EQ(get32(call(NLM, 4, 20, share_args(0, 1, "again")), 32), 0u);
  EXPECT_EQ(get32(call(NLM, 4, 20, share_args(0, 1, "again")), 32), 0u);
  EXPECT_EQ(ctx_->lock_table->holder_count(), 1u);
  for (int i = 1; i < 256; ++i)
    ASSERT_EQ(get32(call(NLM, 4, 20, share_args(0, 1, "o" + std::to_string(i))), 32), 0u) << i;
  EXPECT_EQ(get32(call(NLM, 4, 20, share_args(0, 1, "one-more")), 32), 1u);
  EXPECT_EQ(ctx_->lock_table->holder_count(), 256u);
  EXPECT_EQ(get32(call(NLM, 4, 20, share_args(0, 1, "other"), "10.0.0.3"), 32), 0u);
}

TEST_F(NlmTest, UnshareReleasesTheOwnersLocks) {
  EXPECT_EQ(get32(call(NLM, 4, 20, share_args(0, 3, "1@client")), 32), 0u);
  EXPECT_EQ(lock(4, at(0, 10)), 0u);  // through the share holder's handle
  EXPECT_EQ(lock(4, at(0, 10), true, false, "10.0.0.3"), 1u);
  EXPECT_EQ(get32(call(NLM, 4, 21, share_args(0, 3, "1@client")), 32), 0u);
  EXPECT_EQ(ctx_->lock_table->holder_count(), 0u);
  EXPECT_EQ(lock(4, at(0, 10), true, false, "10.0.0.3"), 0u);
}

TEST_F(NlmTest, ProgramErrorsAndSmallProcedures) {
  // Version 2: PROG_MISMATCH 1 to 4.
  Bytes r = call(NLM, 2, 0, {});
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(get32(r, 20), 2u);
  EXPECT_EQ(get32(r, 24), 1u);
  EXPECT_EQ(get32(r, 28), 4u);
  for (uint32_t proc : {16u, 19u, 24u, 1000u}) EXPECT_EQ(get32(call(NLM, 4, proc, {}), 20), 3u) << proc;
  // GRANTED from a client: denied.
  r = call(NLM, 4, 5, lock_args(4, at(0, 1)));
  EXPECT_EQ(get32(r, 32), 1u);
  // Truncated arguments and a handle too short to be ours.
  Bytes cut = lock_args(4, at(0, 10));
  cut.resize(cut.size() - 12);
  EXPECT_EQ(get32(call(NLM, 4, 2, cut), 20), 4u);
  Bytes shortfh;
  put_str(shortfh, "ck");
  put32(shortfh, 0);
  put32(shortfh, 1);
  put_str(shortfh, "client");
  put_str(shortfh, "tiny");
  put_str(shortfh, "oh");
  put32(shortfh, 1);
  put64(shortfh, 0);
  put64(shortfh, 1);
  put32(shortfh, 0);
  put32(shortfh, 0);
  EXPECT_EQ(get32(call(NLM, 4, 2, shortfh), 20), 4u);
  EXPECT_EQ(ctx_->lock_table->holder_count(), 0u);
  // A directory locks without anything stored.
  Lock d = at(0, 10);
  d.fh = pub_;
  EXPECT_EQ(lock(4, d), 0u);
  EXPECT_EQ(ctx_->lock_table->holder_count(), 0u);
  // NLM NULL and NSM calls count nothing.
  for (auto& v : ctx_->rpc.stats.values) v = 0;
  EXPECT_EQ(call(NLM, 4, 0, {}).size(), 24u);
  EXPECT_EQ(call(NSM, 1, 0, {}).size(), 24u);
  for (auto& v : ctx_->rpc.stats.values) EXPECT_EQ(v.load(), 0u);
}

// The locks of a file are for the clients its export admits: another can
// neither lock, test nor share it.
TEST_F(NlmTest, ClientsTheExportDoesNotAdmitAreRefused) {
  Lock l = at(0, 10);
  l.fh = secret_;
  EXPECT_EQ(lock(4, l), 1u);
  EXPECT_EQ(ctx_->lock_table->holder_count(), 0u);
  Bytes r = test(4, l, true);
  EXPECT_EQ(get32(r, 32), 1u);
  EXPECT_EQ(get32(r, 40), 0u);  // no holder shown
  Bytes b;
  put_str(b, "ck");
  put_str(b, "pc");
  put_opaque(b, &secret_, sizeof secret_);
  put_str(b, "sh");
  put32(b, 3);
  put32(b, 3);
  put32(b, 0);
  EXPECT_EQ(get32(call(NLM, 4, 20, b), 32), 1u);
  EXPECT_EQ(ctx_->lock_table->holder_count(), 0u);
}

TEST_F(NlmTest, StatusMonitorProcedures) {
  Bytes r = call(NSM, 1, 3, {});
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(get32(r, 24), 1u);
  r = call(NSM, 1, 4, {});
  EXPECT_EQ(get32(r, 24), 1u);
  r = call(NSM, 1, 1, {});
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(get32(r, 24), 1u);  // STAT_FAIL
  EXPECT_EQ(get32(r, 28) & 1, 1u);
  r = call(NSM, 2, 0, {});
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(get32(r, 20), 2u);
  EXPECT_EQ(get32(r, 24), 1u);
  EXPECT_EQ(get32(r, 28), 1u);
  EXPECT_EQ(get32(call(NSM, 1, 7, {}), 20), 3u);
}

}  // namespace
