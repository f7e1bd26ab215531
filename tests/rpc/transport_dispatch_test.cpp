// The RPC spine on real loopback sockets: transports, record marking, the
// duplicate-request cache, dispatch errors and the status monitor.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "export_lock/export_rules.h"
#include "export_lock/exports.h"
#include "export_lock/mount.h"
#include "fs/attribute_cache.h"
#include "fs/fs_env.h"
#include "fs/handle_table.h"
#include "fs/lookup.h"
#include "fs/open_file_cache.h"
#include "identity/identity_maps.h"
#include "identity/pcnfsd.h"
#include "identity/security_mode.h"
#include "nfs/nfs2.h"
#include "platform/files/nt_file_system.h"
#include "platform/system/event_log.h"
#include "platform/system/messages.h"
#include "platform/system/registry.h"
#include "platform/system/rpcbind.h"
#include "rpc/rpc_server.h"
#include "tests/support/fake_rpcbind.h"
#include "tests/support/rpc_client.h"

using testrpc::Client;
using testrpc::get32;
using testrpc::make_call;
using testrpc::put32;

namespace {

std::atomic<int> g_runs{0};
std::mutex g_block_mu;
std::condition_variable g_block_cv;
bool g_release = false;
bool g_blocked = false;

// A transport owner that is never stopping and ignores listener failures.
struct QuietOwner final : rpc::TransportOwner {
  bool stop_in_progress() const override { return false; }
  void listener_failed() override {}
  void prepare_request(rpc::RpcRequest*) override {}
};

// MOUNT over an environment with nothing exported (the spine only reaches
// its NULL procedure and its version check).
struct EmptyExports {
  platform::Registry registry{"/nonexistent/registry.reg"};
  platform::EventLog event_log{registry, "test"};
  platform::LanguageModule language;
  platform::NtFileSystem nt{registry};
  platform::Gate handle_gate;
  fs::HandleTable handle_table{handle_gate};
  fs::VolumeFlags volume_flags{};
  platform::Gate export_gate;
  export_lock::ExportTable exports;
  std::string mount_log_path;
  export_lock::ExportEnv env{registry,     "",           event_log,   language, nt,
                             handle_table, volume_flags, export_gate, exports,  mount_log_path};
  // NFS 2 over the same tables (the spine reaches NULL and the table's end).
  fs::OpenFileCache open_files;
  fs::DirScanTable dir_scans;
  fs::NameMapTable name_map;
  fs::AttributeCache attribute_cache;
  fs::FsLocks fs_locks;
  uint32_t transfer_size = 8192, update_access_time = 0, check_hard_links = 0;
  fs::FsEnv fs_env{&nt,
                   registry,
                   "",
                   volume_flags,
                   &handle_table,
                   open_files,
                   dir_scans,
                   name_map,
                   attribute_cache,
                   fs_locks,
                   fs::FsSettings{transfer_size, update_access_time, check_hard_links},
                   nullptr,
                   nullptr};
  uint32_t attr_nt_style = 0;
  identity::IdentityLocks identity_locks;
  identity::IdentityMaps maps{registry, identity_locks};
  identity::SecurityEnv security{maps, volume_flags, identity_locks, attr_nt_style, nt};
  export_lock::ExportTableRules rules{env};
  identity::AccessPolicy policy{rules, security};
  std::atomic<uint32_t> nsm_state{1};
  std::atomic<uint32_t> failed_flushes{0};
  // NFS version 2 as the server serves it, over the empty tables.
  nfs::NfsEnv nfs_env{fs_env, env, security, policy, volume_flags, transfer_size, nsm_state, failed_flushes};
};

// A PCNFSD service over empty tables, for the program's version answers.
struct NoPrinters : identity::PrinterExports, identity::IdleOpenFiles {
  bool printer_allowed(const char*, const char*, const platform::IpAddress&) override { return false; }
  std::vector<std::string> printer_queues() override { return {}; }
  void close_idle_open_files() override {}
};
struct BarePcnfsd {
  platform::Registry registry{"/nonexistent/registry.reg"};
  identity::IdentityLocks identity_locks;
  identity::IdentityMaps maps{registry, identity_locks};
  platform::LogonAuthority authority{identity::LOGON_PAM_SERVICE, nullptr};
  identity::LogonProcess logon{registry, authority};
  platform::NtFileSystem files{registry};
  NoPrinters printers;
  identity::Pcnfsd service{identity::PcnfsdEnv{maps, logon, files, printers, printers, "c:\\spool"}};
};
BarePcnfsd& bare_pcnfsd() {
  static BarePcnfsd p;
  return p;
}
void test_pcnfsd1(const rpc::ProgramVersions&, const rpc::CallHeader& h, const platform::IpAddress* client,
                  rpc::RpcRequest* req) {
  identity::pcnfsd1_dispatch(bare_pcnfsd().service, h, client, req);
}
void test_pcnfsd2(const rpc::ProgramVersions&, const rpc::CallHeader& h, const platform::IpAddress* client,
                  rpc::RpcRequest* req) {
  identity::pcnfsd2_dispatch(bare_pcnfsd().service, h, client, req);
}
// A registration served by `serve` alone.
rpc::ProgramVersions served_by(uint32_t program, uint32_t low, uint32_t high, rpc::ServeCall serve) {
  rpc::ProgramVersions v;
  v.program = program;
  v.low = low;
  v.high = high;
  v.serve = serve;
  return v;
}

// The client ports of the calls of procedure 6000, in the order served.
std::mutex g_order_mu;
std::vector<uint16_t> g_order;

// Test program on NFS version 3. Procedure 1000+N answers N result bytes;
// 2000 waits until released; 3000 echoes one argument word; 4000 answers
// the caller's uid and gid; 5000 takes 10 ms to answer nothing; 6000 notes
// its caller's port in g_order and answers nothing.
void test_nfs3(const rpc::ProgramVersions&, const rpc::CallHeader& h, const platform::IpAddress* client,
               rpc::RpcRequest* req) {
  g_runs++;
  uint8_t* res = req->reply_area + rpc::REPLY_HEADER_SIZE;
  if (h.procedure >= 1000 && h.procedure < 2000) {
    uint32_t n = h.procedure - 1000;
    for (uint32_t i = 0; i < n; ++i) res[i] = static_cast<uint8_t>(i + g_runs);
    rpc::send_reply(req->socket, client, n, req);
  } else if (h.procedure == 2000) {
    std::unique_lock<std::mutex> g(g_block_mu);
    g_blocked = true;
    g_block_cv.notify_all();
    g_block_cv.wait_for(g, std::chrono::seconds(5), [] { return g_release; });
    rpc::xdr_put_long(res, 77);
    rpc::send_reply(req->socket, client, 4, req);
  } else if (h.procedure == 3000) {
    rpc::XdrReader r = rpc::args_reader(req, h);
    uint32_t v;
    if (!r.get(&v)) {
      rpc::send_garbage_args(client, req);
      return;
    }
    rpc::xdr_put_long(res, v);
    rpc::send_reply(req->socket, client, 4, req);
  } else if (h.procedure == 5000) {
    usleep(10000);
    rpc::send_reply(req->socket, client, 0, req);
  } else if (h.procedure == 6000) {
    {
      std::lock_guard<std::mutex> g(g_order_mu);
      g_order.push_back(req->peer.port());
    }
    rpc::send_reply(req->socket, client, 0, req);
  } else if (h.procedure == 4000) {
    rpc::xdr_put_long(res, req->credential.uid);
    rpc::xdr_put_long(res + 4, req->credential.gid);
    rpc::send_reply(req->socket, client, 8, req);
  } else {
    rpc::send_proc_unavail(client, req);
  }
}

class SpineTest : public ::testing::Test {
 protected:
  // TCP workers (0: the server's own choice).
  virtual int workers() const { return 0; }
  void SetUp() override {
    rpc_.transport.port = 0;  // ephemeral ports for both sockets
    rpc_.transport.stream_workers = workers();
    rpc_.programs.add(nfs::nfs2_program(empty_exports_.nfs_env));
    rpc_.programs.add(served_by(100003, 3, 3, &test_nfs3));
    for (const rpc::ProgramVersions& v : export_lock::mount_programs(empty_exports_.env)) rpc_.programs.add(v);
    rpc_.programs.add(served_by(150001, 2, 2, &test_pcnfsd2));
    rpc::ProgramVersions v1 = served_by(150001, 1, 1, &test_pcnfsd1);
    v1.answers_low = 0;
    v1.answers_high = UINT32_MAX;
    rpc_.programs.add(v1);
    rpc_.transport.open_udp_socket();
    rpc_.transport.start_server_threads();
    udp_port_ = rpc_.transport.udp_bound_port();
    tcp_port_ = rpc_.transport.tcp_bound_port();
    g_runs = 0;
    g_release = false;
    g_blocked = false;
  }
  void TearDown() override {
    rpc_.transport.close_udp_socket();
    rpc_.transport.close_tcp();
  }

  platform::CriticalSection lock_;
  EmptyExports empty_exports_;
  QuietOwner owner_;
  rpc::RpcServer rpc_{lock_, owner_};
  uint16_t udp_port_ = 0, tcp_port_ = 0;
};

uint32_t accept_stat(const std::vector<uint8_t>& r) { return get32(r, 20); }

TEST_F(SpineTest, NullOverUdpIsTheBare24ByteReply) {
  Client c(false, udp_port_);
  auto r = c.call(make_call(0x01020304, 100003, 2, 0));
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(get32(r, 0), 0x01020304u);
  EXPECT_EQ(get32(r, 4), 1u);   // REPLY
  EXPECT_EQ(get32(r, 8), 0u);   // MSG_ACCEPTED
  EXPECT_EQ(get32(r, 12), 0u);  // AUTH_NULL
  EXPECT_EQ(get32(r, 16), 0u);
  EXPECT_EQ(get32(r, 20), 0u);  // SUCCESS
  EXPECT_EQ(rpc_.stats.get(rpc::STAT_NULL), 1u);
}

TEST_F(SpineTest, NullOverTcpCarriesTheLastFragmentMark) {
  Client c(true, tcp_port_);
  ASSERT_TRUE(c.ok());
  auto r = c.call(make_call(9, 100003, 3, 0));
  EXPECT_EQ(c.last_mark(), 0x80000018u);
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(get32(r, 0), 9u);
}

// The server's end of a connection sends without Nagle's delay: otherwise
// the tail of a reply waits for the client's delayed ACK.
TEST_F(SpineTest, AcceptedConnectionsSendWithoutDelay) {
  Client c(true, tcp_port_);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.call(make_call(10, 100003, 3, 1000 + 900)).size(), 24u + 900u);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  int found = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (fd == c.fd() || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) continue;
    int nodelay = 0;
    socklen_t olen = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &olen), 0);
    EXPECT_NE(nodelay, 0);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(SpineTest, CacheStores248ByteRepliesButNot249) {
  Client c(false, udp_port_);
  auto first = c.call(make_call(50, 100003, 3, 1248));
  ASSERT_EQ(first.size(), 24u + 248);
  auto again = c.call(make_call(50, 100003, 3, 1248));
  EXPECT_EQ(again, first);  // the stored body, not a second run
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_EQ(rpc_.stats.get(rpc::STAT_FROM_CACHE), 1u);

  auto big = c.call(make_call(51, 100003, 3, 1249));
  ASSERT_EQ(big.size(), 24u + 249);
  auto big_again = c.call(make_call(51, 100003, 3, 1249));
  ASSERT_EQ(big_again.size(), 24u + 249);
  EXPECT_EQ(g_runs.load(), 3);  // served again
}

// A cached reply answers only its own call: the same xid from the same
// host, to the same program, version and procedure, with the same
// credential and arguments; the port is not part of the key.
TEST_F(SpineTest, CacheAnswersOnlyTheSameCall) {
  Client a(false, udp_port_), b(false, udp_port_);
  auto r1 = a.call(make_call(60, 100003, 3, 1008));
  auto r2 = b.call(make_call(60, 100003, 3, 1008));  // other port, same host: a retransmission
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(g_runs.load(), 1);
  // Same xid, another call: each is served, none gets the cached body.
  struct Case {
    const char* what;
    std::vector<uint8_t> call;
  } cases[] = {
      {"another procedure", make_call(60, 100003, 3, 1012)},
      {"another argument", make_call(60, 100003, 3, 3000, {0, 0, 0, 7})},
      {"another uid", make_call(60, 100003, 3, 1008, {}, 1000)},
      {"another version", make_call(60, 100003, 2, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = a.call(c.call);
    ASSERT_GE(r.size(), 24u);
    EXPECT_NE(r, r1);
  }
  EXPECT_EQ(g_runs.load(), 4);  // procedure, argument and uid ran (version 2 is not the test program)
  // The argument call again: answered from the cache with its own reply.
  auto again = a.call(make_call(60, 100003, 3, 3000, {0, 0, 0, 7}));
  ASSERT_EQ(again.size(), 28u);
  EXPECT_EQ(get32(again, 24), 7u);
  EXPECT_EQ(g_runs.load(), 4);
  // Same xid to another program is a different call.
  auto m = a.call(make_call(60, 100005, 3, 0));
  ASSERT_EQ(m.size(), 24u);
  EXPECT_EQ(rpc_.stats.get(rpc::STAT_NULL), 2u);  // NFS 2's NULL above, and MOUNT's
}

TEST_F(SpineTest, RetransmissionWhileInProgressGetsNoReplyOfItsOwn) {
  Client c(false, udp_port_);
  c.send_raw(make_call(70, 100003, 3, 2000));
  {
    std::unique_lock<std::mutex> g(g_block_mu);
    ASSERT_TRUE(g_block_cv.wait_for(g, std::chrono::seconds(3), [] { return g_blocked; }));
  }
  c.send_raw(make_call(70, 100003, 3, 2000));
  EXPECT_TRUE(c.receive(300).empty());
  {
    std::lock_guard<std::mutex> g(g_block_mu);
    g_release = true;
  }
  g_block_cv.notify_all();
  auto r = c.receive();
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(get32(r, 24), 77u);
  EXPECT_TRUE(c.receive(300).empty());  // only the one reply
  EXPECT_EQ(g_runs.load(), 1);
}

TEST_F(SpineTest, TcpCallsAreServedEveryTime) {
  Client c(true, tcp_port_);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.call(make_call(80, 100003, 3, 1004)).size(), 28u);
  EXPECT_EQ(g_runs.load(), 3);
}

// A thread whose client answered quickly tries its socket for a while
// before it sleeps: calls back to back, a record whose second half comes
// while it tries and its last byte after it has slept, a call after a quiet
// spell, and a close while it tries are each handled once.
TEST_F(SpineTest, CallsQuickSlowOrInPiecesAreEachAnsweredOnce) {
  Client u(false, udp_port_);
  for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(get32(u.call(make_call(100 + i, 100003, 3, 1004)), 0), 100 + i);
  usleep(300000);
  ASSERT_EQ(get32(u.call(make_call(199, 100003, 3, 1004)), 0), 199u);

  Client c(true, tcp_port_);
  for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(get32(c.call(make_call(200 + i, 100003, 3, 1004)), 0), 200 + i);
  auto msg = make_call(300, 100003, 3, 1004);
  std::vector<uint8_t> wire;
  put32(wire, 0x80000000u | static_cast<uint32_t>(msg.size()));
  wire.insert(wire.end(), msg.begin(), msg.end());
  c.send_bytes(std::vector<uint8_t>(wire.begin(), wire.begin() + 10));
  usleep(50);
  c.send_bytes(std::vector<uint8_t>(wire.begin() + 10, wire.end() - 1));
  usleep(20000);
  c.send_bytes(std::vector<uint8_t>(wire.end() - 1, wire.end()));
  auto r = c.receive();
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(get32(r, 0), 300u);
  usleep(300000);
  ASSERT_EQ(get32(c.call(make_call(301, 100003, 3, 1004)), 0), 301u);
  EXPECT_TRUE(c.receive(200).empty());
  EXPECT_EQ(g_runs.load(), 51 + 52);
  {
    Client quick(true, tcp_port_);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(quick.call(make_call(400 + i, 100003, 3, 1004)).size(), 28u);
  }  // closed at once after a reply
  for (int i = 0; i < 200 && rpc_.transport.open_connections() > 1; ++i) usleep(10000);
  EXPECT_EQ(rpc_.transport.open_connections(), 1);
}

TEST_F(SpineTest, ThreeFragmentsMakeOneCall) {
  Client c(true, tcp_port_);
  auto msg = make_call(90, 100003, 3, 1004);
  std::vector<uint8_t> wire;
  size_t cut1 = 10, cut2 = 30;
  put32(wire, static_cast<uint32_t>(cut1));
  wire.insert(wire.end(), msg.begin(), msg.begin() + cut1);
  put32(wire, static_cast<uint32_t>(cut2 - cut1));
  wire.insert(wire.end(), msg.begin() + cut1, msg.begin() + cut2);
  put32(wire, 0x80000000u | static_cast<uint32_t>(msg.size() - cut2));
  wire.insert(wire.end(), msg.begin() + cut2, msg.end());
  c.send_bytes(wire);
  auto r = c.receive();
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(get32(r, 0), 90u);
  EXPECT_TRUE(c.receive(200).empty());
  EXPECT_EQ(g_runs.load(), 1);
}

// A record as large as the receive area is served (an 8192-byte WRITE with
// the largest credential and verifier fills it); one byte more closes the
// connection.
TEST_F(SpineTest, RecordAsLargeAsTheReceiveAreaIsServedAndOneMoreClosesTheConnection) {
  static_assert(rpc::RECEIVE_AREA_SIZE == 9120);
  for (size_t size : {size_t{8376}, size_t{8628}, rpc::RECEIVE_AREA_SIZE, rpc::RECEIVE_AREA_SIZE + 1}) {
    Client c(true, tcp_port_);
    auto msg = make_call(100, 100003, 3, 3000);
    put32(msg, 4242);
    msg.resize(size, 0);  // trailing bytes after the arguments are ignored
    auto r = c.call(msg);
    if (size <= rpc::RECEIVE_AREA_SIZE) {
      ASSERT_EQ(r.size(), 28u) << size;
      EXPECT_EQ(get32(r, 24), 4242u);
    } else {
      EXPECT_TRUE(r.empty());
      EXPECT_TRUE(c.closed());
    }
  }
}

// Calls sent together on a connection whose calls take long (six in a row)
// are served at once: each gets its own whole reply (matched by xid, in whatever order
// they end), and a call that waits holds up none of those behind it.
TEST_F(SpineTest, PipelinedCallsAreServedConcurrentlyEachWithItsWholeReply) {
  Client c(true, tcp_port_);
  for (uint32_t i = 0; i < 6; ++i)
    ASSERT_EQ(c.call(make_call(490 + i, 100003, 3, 5000)).size(), 24u);  // slow ones first
  std::vector<uint8_t> wire;
  auto add = [&wire](const std::vector<uint8_t>& m) {
    put32(wire, 0x80000000u | static_cast<uint32_t>(m.size()));
    wire.insert(wire.end(), m.begin(), m.end());
  };
  add(make_call(500, 100003, 3, 2000));  // waits until released
  constexpr uint32_t kQuick = 40;
  for (uint32_t i = 1; i <= kQuick; ++i) add(make_call(500 + i, 100003, 3, 1000 + 4 * (i % 9)));
  c.send_bytes(wire);
  std::set<uint32_t> answered;
  for (uint32_t i = 0; i < kQuick; ++i) {
    auto r = c.receive();
    ASSERT_GE(r.size(), 24u) << i;
    uint32_t xid = get32(r, 0);
    ASSERT_TRUE(xid > 500 && xid <= 500 + kQuick) << xid;  // not the waiting call
    EXPECT_EQ(r.size(), 24u + 4 * ((xid - 500) % 9)) << xid;
    EXPECT_TRUE(answered.insert(xid).second) << "twice: " << xid;
  }
  {
    std::lock_guard<std::mutex> g(g_block_mu);
    EXPECT_TRUE(g_blocked);
    g_release = true;
  }
  g_block_cv.notify_all();
  auto last = c.receive();
  ASSERT_EQ(last.size(), 28u);
  EXPECT_EQ(get32(last, 0), 500u);
  EXPECT_EQ(get32(last, 24), 77u);
  EXPECT_TRUE(c.receive(200).empty());
  EXPECT_EQ(g_runs.load(), static_cast<int>(kQuick) + 7);
}

// A client that closes while calls of its connection are still running:
// they end, the connection is counted gone, and the transport serves on.
TEST_F(SpineTest, ConnectionClosedWithCallsInFlightEndsCleanly) {
  {
    Client c(true, tcp_port_);
    ASSERT_EQ(c.call(make_call(599, 100003, 3, 5000)).size(), 24u);
    std::vector<uint8_t> wire;
    for (uint32_t i = 0; i < 3; ++i) {
      auto m = make_call(600 + i, 100003, 3, i == 0 ? 2000 : 1008);
      put32(wire, 0x80000000u | static_cast<uint32_t>(m.size()));
      wire.insert(wire.end(), m.begin(), m.end());
    }
    c.send_bytes(wire);
    std::unique_lock<std::mutex> g(g_block_mu);
    ASSERT_TRUE(g_block_cv.wait_for(g, std::chrono::seconds(3), [] { return g_blocked; }));
  }  // closed with the waiting call in progress
  {
    std::lock_guard<std::mutex> g(g_block_mu);
    g_release = true;
  }
  g_block_cv.notify_all();
  for (int i = 0; i < 200 && rpc_.transport.open_connections() > 0; ++i) usleep(10000);
  EXPECT_EQ(rpc_.transport.open_connections(), 0);
  Client again(true, tcp_port_);
  EXPECT_EQ(again.call(make_call(700, 100003, 3, 1004)).size(), 28u);
}

// Idle connections cost no thread: the workers serve them all.
TEST_F(SpineTest, IdleConnectionsHoldNoThread) {
  auto threads = [] {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  };
  const size_t before = threads();
  std::vector<std::unique_ptr<Client>> idle;
  for (uint32_t i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(true, tcp_port_));
    ASSERT_EQ(idle.back()->call(make_call(800 + i, 100003, 3, 0)).size(), 24u) << i;
  }
  EXPECT_EQ(rpc_.transport.open_connections(), 200);
  EXPECT_EQ(threads(), before);
  EXPECT_GE(rpc_.transport.running_stream_workers(), 1);
}

// With one worker for every connection, a client with one call at a time
// beside one that pipelines many: each time both have calls waiting, the
// first is served within the pipelining client's next call, not behind all
// of them. Counted in calls served, not timed: the single worker is held in
// a call until both clients' calls have reached the server's sockets.
class OneWorkerTest : public SpineTest {
 protected:
  int workers() const override { return 1; }
};

TEST_F(OneWorkerTest, ACallAtATimeIsNotQueuedBehindAPipeline) {
  Client pipelined(true, tcp_port_), single(true, tcp_port_);
  ASSERT_TRUE(pipelined.ok() && single.ok());
  ASSERT_EQ(single.call(make_call(900, 100003, 3, 0)).size(), 24u);
  auto port_of = [](const Client& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return a.sin_port;
  };
  // The server's end of a client's connection (the server runs in this
  // process).
  auto server_end = [](uint16_t port) {
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
          peer.sin_port == port && getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
          peer.sin_port != port)
        return fd;
    }
    return -1;
  };
  const int pipelined_end = server_end(port_of(pipelined)), single_end = server_end(port_of(single));
  ASSERT_GE(pipelined_end, 0);
  ASSERT_GE(single_end, 0);
  const uint16_t single_port = ntohs(port_of(single));
  constexpr int kPipelined = 64;
  for (uint32_t round = 0; round < 5; ++round) {
    {
      std::lock_guard<std::mutex> g(g_block_mu);
      g_blocked = g_release = false;
    }
    {
      std::lock_guard<std::mutex> g(g_order_mu);
      g_order.clear();
    }
    const uint32_t base = 1000 + round * 100;
    pipelined.send_raw(make_call(base, 100003, 3, 2000));  // holds the worker
    {
      std::unique_lock<std::mutex> g(g_block_mu);
      ASSERT_TRUE(g_block_cv.wait_for(g, std::chrono::seconds(5), [] { return g_blocked; }));
    }
    std::vector<uint8_t> wire;
    for (uint32_t i = 1; i <= kPipelined; ++i) {
      auto m = make_call(base + i, 100003, 3, 6000);
      put32(wire, 0x80000000u | static_cast<uint32_t>(m.size()));
      wire.insert(wire.end(), m.begin(), m.end());
    }
    pipelined.send_bytes(wire);
    auto call = make_call(base + 99, 100003, 3, 6000);
    single.send_raw(call);
    // Both clients' bytes are in the server's sockets before the worker
    // goes on.
    auto waiting = [](int fd) {
      int n = 0;
      ioctl(fd, FIONREAD, &n);
      return static_cast<size_t>(n);
    };
    for (int i = 0; i < 500 && (waiting(pipelined_end) < wire.size() || waiting(single_end) < call.size() + 4); ++i)
      usleep(10000);
    ASSERT_EQ(waiting(pipelined_end), wire.size());
    ASSERT_EQ(waiting(single_end), call.size() + 4);
    {
      std::lock_guard<std::mutex> g(g_block_mu);
      g_release = true;
    }
    g_block_cv.notify_all();
    auto r = single.receive(5000);
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(get32(r, 0), base + 99);
    for (int i = 0; i <= kPipelined; ++i) ASSERT_GE(pipelined.receive(5000).size(), 24u) << i;
    std::lock_guard<std::mutex> g(g_order_mu);
    ASSERT_EQ(g_order.size(), size_t{kPipelined + 1});
    const size_t at = std::find(g_order.begin(), g_order.end(), single_port) - g_order.begin();
    EXPECT_LE(at, 1u) << "round " << round << ": behind " << at << " pipelined calls";
  }
}

TEST_F(SpineTest, MismatchThenSuccessInTheSameRecord) {
  Client c(true, tcp_port_);
  auto r = c.call(make_call(5, 100003, 4, 0));
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(accept_stat(r), 2u);
  EXPECT_EQ(get32(r, 24), 2u);
  EXPECT_EQ(get32(r, 28), 3u);
  r = c.call(make_call(6, 100003, 3, 1004));
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(accept_stat(r), 0u);
}

TEST_F(SpineTest, DispatchErrorsByProgramAndVersion) {
  struct Case {
    uint32_t prog, vers, proc;
    uint32_t stat, low, high;
  } cases[] = {
      {200000, 1, 0, 1, 0, 0},                            // unknown program: PROG_UNAVAIL
      {100003, 4, 0, 2, 2, 3},                            // NFS 4
      {100005, 2, 0, 2, 1, 3},                            // MOUNT 2
      {100021, 4, 0, 1, 0, 0},                            // NLM without a lock manager: PROG_UNAVAIL
      {150001, 3, 0, 2, 1, 1},                            // PCNFSD 3 reaches the version 1 handler
      {150001, 0, 0, 2, 1, 1}, {100003, 2, 18, 3, 0, 0},  // past the last NFS 2 procedure
  };
  Client c(false, udp_port_);
  uint32_t xid = 1000;
  for (const auto& k : cases) {
    auto r = c.call(make_call(xid++, k.prog, k.vers, k.proc));
    ASSERT_GE(r.size(), 24u) << k.prog << " v" << k.vers;
    EXPECT_EQ(accept_stat(r), k.stat) << k.prog << " v" << k.vers;
    if (k.stat == 2) {
      ASSERT_EQ(r.size(), 32u);
      EXPECT_EQ(get32(r, 24), k.low);
      EXPECT_EQ(get32(r, 28), k.high);
    } else {
      EXPECT_EQ(r.size(), 24u);
    }
  }
  // A duplicate of an error reply is served again, not answered SUCCESS.
  auto dup = c.call(make_call(1001, 100003, 4, 0));
  EXPECT_EQ(accept_stat(dup), 2u);
}

TEST_F(SpineTest, CredentialGivesTheCallerIdentity) {
  Client c(false, udp_port_);
  auto r = c.call(make_call(1, 100003, 3, 4000, {}, 501, 20));
  EXPECT_EQ(get32(r, 24), 501u);
  EXPECT_EQ(get32(r, 28), 20u);
  r = c.call(make_call(2, 100003, 3, 4000));  // AUTH_NULL
  EXPECT_EQ(get32(r, 24), 65534u);
  EXPECT_EQ(get32(r, 28), 65534u);
}

TEST_F(SpineTest, TruncatedCallsAreDroppedAndShortArgumentsAreGarbage) {
  Client c(true, tcp_port_);
  // A long call first, so that stale bytes of it lie in the record.
  auto full = make_call(1, 100003, 3, 4000, {}, 501, 20, std::string(200, 'm'));
  ASSERT_EQ(c.call(full).size(), 32u);
  // Every prefix of a call too short for its header, credential or
  // verifier is dropped without a reply.
  for (size_t n = 0; n < full.size(); n += 13) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
    c.send_raw(cut);
    EXPECT_TRUE(c.receive(40).empty()) << n;
    ASSERT_FALSE(c.closed());
  }
  // Arguments missing: GARBAGE_ARGS, and the slot is free for a retry.
  Client u(false, udp_port_);
  auto g = u.call(make_call(7, 100003, 3, 3000));
  EXPECT_EQ(accept_stat(g), 4u);
  auto g2 = u.call(make_call(7, 100003, 3, 3000));
  EXPECT_EQ(accept_stat(g2), 4u);
  EXPECT_EQ(g_runs.load(), 3);
  // Replies are ignored.
  auto reply_msg = make_call(8, 100003, 3, 0);
  reply_msg[7] = 1;
  u.send_raw(reply_msg);
  EXPECT_TRUE(u.receive(200).empty());
}

// Every served row under the netids of its protocol, each answer read: a
// refusal is told and not taken back at the stop, and the stop takes back
// only what was registered. Nothing answering stops the registration.
TEST(Registration, SetsEveryServedRowReadsEveryAnswerAndUnsetsOnlyItsOwn) {
  platform::CriticalSection lock;
  QuietOwner owner;
  rpc::RpcServer rpc(lock, owner);
  test_support::FakeRpcbind rpcbind;
  rpc.transport.rpcbind = &rpcbind;
  // NFS 3 over UDP is another's.
  rpcbind.answer = [](const test_support::FakeRpcbind::Call& c) {
    return c.set && c.m.program == 100003 && c.m.version == 3 && c.m.netid == "udp" ? platform::RpcbindAnswer::refused
                                                                                    : platform::RpcbindAnswer::accepted;
  };
  // Each row also under the IPv6 netid of its protocol, where the host has
  // IPv6 (udp, udp6, tcp, tcp6).
  const size_t netids = rpc::host_has_ipv6() ? 2 : 1;
  std::vector<std::string> problems = rpc.transport.register_programs();
  std::vector<std::string> set = rpcbind.take();
  ASSERT_EQ(set.size(), 18u * netids);
  EXPECT_EQ(set.front(), "SET 100005 1 udp 2049");
  EXPECT_EQ(set.back(), netids == 2 ? "SET 150001 2 udp6 2049" : "SET 150001 2 udp 2049");  // PCNFSD on UDP only
  if (netids == 2) {
    EXPECT_NE(std::find(set.begin(), set.end(), "SET 100003 3 tcp6 2049"), set.end());
    EXPECT_NE(std::find(set.begin(), set.end(), "SET 100005 3 udp6 2049"), set.end());
    EXPECT_EQ(std::find(set.begin(), set.end(), "SET 150001 1 tcp6 2049"), set.end());
  }
  for (const std::string& c : set) EXPECT_EQ(c.find("100000"), std::string::npos);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "program 100003 version 3 udp not registered: told so by the test");
  EXPECT_EQ(rpc.transport.registered().size(), 18u * netids - 1);
  // A second registration sends nothing for what is registered already.
  rpc.transport.register_programs();
  EXPECT_EQ(rpcbind.take(), std::vector<std::string>{"SET 100003 3 udp 2049"});

  rpc.transport.unregister_programs();
  std::vector<std::string> unset = rpcbind.take();
  ASSERT_EQ(unset.size(), 18u * netids - 1);
  for (const std::string& c : unset) {
    EXPECT_EQ(c.rfind("UNSET ", 0), 0u);
    EXPECT_NE(c, "UNSET 100003 3 udp 2049");  // not ours
  }
  rpc.transport.unregister_programs();
  EXPECT_TRUE(rpcbind.take().empty());

  // DisableLockD: NLM is neither registered nor taken back.
  rpcbind.answer = nullptr;
  rpc.transport.drop_registration(htonl(100021));
  rpc.transport.register_programs();
  set = rpcbind.take();
  EXPECT_EQ(set.size(), 12u * netids);
  for (const std::string& c : set) EXPECT_EQ(c.find(" 100021 "), std::string::npos);
  rpc.transport.unregister_programs();
  EXPECT_EQ(rpcbind.take().size(), 12u * netids);

  // No rpcbind: one line, and nothing more is sent.
  rpcbind.answer = [](const test_support::FakeRpcbind::Call&) { return platform::RpcbindAnswer::absent; };
  problems = rpc.transport.register_programs();
  EXPECT_EQ(rpcbind.take().size(), 1u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("nothing is registered"), std::string::npos);
  rpc.transport.unregister_programs();
  EXPECT_TRUE(rpcbind.take().empty());
}

// A portmapper of version 2 only, over TCP: version 4 calls are answered
// PROG_MISMATCH (2 to 2), version 2 SET and UNSET accepted. Serves
// `connections` connections of one call each and records what it was asked.
class OldPortmapper {
 public:
  explicit OldPortmapper(int connections) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = a.sin_port;
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c);
        close(c);
      }
    });
  }
  ~OldPortmapper() {
    finish();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Once its connections are served: "version procedure" per call, and the
  // mapping's four words after a version 2 call's.
  std::vector<std::string> finish() {
    if (thread_.joinable()) thread_.join();
    return asked;
  }

 private:
  std::vector<std::string> asked;
  static bool read_all(int c, uint8_t* p, size_t n) {
    while (n) {
      ssize_t r = recv(c, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void serve(int c) {
    uint8_t mark[4];
    if (!read_all(c, mark, 4)) return;
    uint32_t n = (uint32_t{mark[0]} << 24 | mark[1] << 16 | mark[2] << 8 | mark[3]) & 0x7FFFFFFF;
    if (n > 4096) return;
    std::vector<uint8_t> call(n);
    if (!read_all(c, call.data(), n)) return;
    uint32_t version = get32(call, 16), procedure = get32(call, 20);
    std::vector<uint32_t> words = {get32(call, 0), 1, 0, 0, 0};
    if (version != 2) {
      asked.push_back(std::to_string(version) + " " + std::to_string(procedure));
      words.insert(words.end(), {2, 2, 2});  // PROG_MISMATCH, low 2, high 2
    } else {
      asked.push_back("2 " + std::to_string(procedure) + " " + std::to_string(get32(call, 40)) + " " +
                      std::to_string(get32(call, 44)) + " " + std::to_string(get32(call, 48)) + " " +
                      std::to_string(get32(call, 52)));
      words.insert(words.end(), {0, 1});  // SUCCESS, TRUE
    }
    std::vector<uint8_t> reply(4 + 4 * words.size());
    uint32_t len = static_cast<uint32_t>(4 * words.size()) | 0x80000000u;
    for (int i = 0; i < 4; ++i) reply[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    for (size_t w = 0; w < words.size(); ++w)
      for (int i = 0; i < 4; ++i) reply[4 + 4 * w + i] = static_cast<uint8_t>(words[w] >> (24 - 8 * i));
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// rpcbind of version 2 only: the SET is asked in version 4, then made in
// version 2 with the protocol number; a netid version 2 has no number for
// is refused without asking.
TEST(Registration, AVersionTwoPortmapperGetsVersionTwoCalls) {
  OldPortmapper old(4);
  auto v2 = platform::system_rpcbind(old.port(), 2000);
  std::string why;
  EXPECT_EQ(v2->set({100003, 3, "tcp", 2049}, &why), platform::RpcbindAnswer::accepted) << why;
  EXPECT_EQ(v2->unset({100003, 3, "tcp", 2049}, &why), platform::RpcbindAnswer::accepted) << why;
  EXPECT_EQ(old.finish(), (std::vector<std::string>{"4 1", "2 1 100003 3 6 2049", "4 2", "2 2 100003 3 6 2049"}));
  OldPortmapper pm(1);
  auto client = platform::system_rpcbind(pm.port(), 2000);
  std::string detail;
  EXPECT_EQ(client->set({100003, 3, "udp6", 2049}, &detail), platform::RpcbindAnswer::refused);
  EXPECT_NE(detail.find("only version 2"), std::string::npos) << detail;
}

// The system's rpcbind client where nothing listens: absent at once.
TEST(Registration, NoRpcbindIsAbsentWithoutWaiting) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);  // bound once, now nobody's
  auto client = platform::system_rpcbind(a.sin_port, 2000);
  std::string detail;
  EXPECT_EQ(client->set({100003, 3, "udp", 2049}, &detail), platform::RpcbindAnswer::absent);
  EXPECT_NE(detail.find("cannot be reached"), std::string::npos) << detail;
}

}  // namespace
