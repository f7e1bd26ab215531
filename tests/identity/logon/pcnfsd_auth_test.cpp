// PCNFSD NULL, INFO, AUTH and MAPID over a real UDP socket, with logons
// through pam_wrapper and pam_matrix and accounts through nss_wrapper
// (computer name FILESERV).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity_maps.h"
#include "identity/logon.h"
#include "identity/pcnfsd.h"
#include "platform/nt_errors.h"
#include "platform/security/logon.h"
#include "rpc/rpc_server.h"
#include "tests/identity/identity_fixture.h"
#include "tests/support/pam_wrapper.h"
#include "tests/support/rpc_client.h"

namespace identity_test {
namespace {

using testrpc::get32;
using testrpc::put32;

// alice: primary group alpha (300), then beta (200, mapped to gid 100) and
// gamma (400). bob: alpha only. carol: passes authentication, fails the
// account check (pam_matrix allows her another service). dave: a home off
// every drive. visitor: the PAM stack logs her on as guest. many: 20
// mapped groups.
std::string passwd_text(const std::string& root) {
  std::string t =
      "root:x:0:0:root:/root:/bin/sh\n"
      "alice:x:1000:300:Alice:" +
      root +
      "/c/home/alice:/bin/sh\n"
      "bob:x:1001:300:Bob:" +
      root +
      "/c/home/bob:/bin/sh\n"
      "carol:x:1002:300:Carol:" +
      root +
      "/c/home/carol:/bin/sh\n"
      "dave:x:1003:300:Dave:/var/empty/dave:/bin/sh\n"
      "visitor:x:1004:300:Visitor:" +
      root +
      "/c/home/visitor:/bin/sh\n"
      "guest:x:1500:500:Guest:" +
      root +
      "/c:/bin/sh\n"
      "many:x:1006:300:Many:" +
      root + "/c:/bin/sh\n";
  return t;
}
std::string group_text() {
  std::string t =
      "alpha:x:300:\n"
      "beta:x:200:alice\n"
      "gamma:x:400:alice\n"
      "guests:x:500:\n";
  for (int i = 0; i < 20; ++i) t += "g" + std::to_string(i) + ":x:" + std::to_string(600 + i) + ":many\n";
  return t;
}
constexpr char kPassdb[] =
    "alice:secret-a:zrwinsvr\n"
    "bob:secret-b:zrwinsvr\n"
    "carol:secret-c:otherservice\n"
    "dave:secret-d:zrwinsvr\n"
    "many:secret-m:zrwinsvr\n"
    "guest:unused:otherservice\n";
// visitor is handed to guest by pam_set_items (PAM_USER=guest in the
// environment) and let in by pam_permit; every other user meets
// pam_matrix. A failed authentication waits 0.4 s, as pam_unix's does.
constexpr char kService[] =
    "auth optional SYSTEM/pam_faildelay.so delay=400000\n"
    "auth [success=ignore default=2] SYSTEM/pam_succeed_if.so quiet user = visitor\n"
    "auth required SET_ITEMS\n"
    "auth sufficient SYSTEM/pam_permit.so\n"
    "auth required MATRIX passdb=PASSDB\n"
    "account required MATRIX passdb=PASSDB\n";

std::string root_dir() {
  const char* r = std::getenv("ZR_PCNFSD_ROOT");
  return r ? r : "";
}

// Runs the test body in a child under both wrappers over a root directory
// the parent made (the accounts name homes inside it).
// Without PAM (no_logons), the child runs under nss_wrapper alone, which
// the sanitizer builds can load too.
class Wrapped {
 public:
  bool child(bool no_logons = false) {
    if (std::getenv(nss_test::kChildMarker)) return true;
    root_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(root_->path() + "/c/home/alice");
    if (no_logons) {
      setenv("ZR_PCNFSD_ROOT", root_->path().c_str(), 1);
      return nss_test::under_nss_wrapper(passwd_text(root_->path()), group_text());
    }
    return pam_test::under_pam_wrapper(passwd_text(root_->path()), group_text(), "zrwinsvr", kService, kPassdb,
                                       {"ZR_PCNFSD_ROOT=" + root_->path(), "PAM_USER=guest"});
  }

 private:
  std::unique_ptr<TempDir> root_;
};

struct NoPrinters : identity::PrinterExports, identity::IdleOpenFiles {
  bool printer_allowed(const char*, const char*, const platform::IpAddress&) override { return false; }
  std::vector<std::string> printer_queues() override { return {}; }
  void close_idle_open_files() override {}
};

// A transport owner that is never stopping and ignores listener failures.
struct QuietOwner final : rpc::TransportOwner {
  bool stop_in_progress() const override { return false; }
  void listener_failed() override {}
  void prepare_request(rpc::RpcRequest*) override {}
};

identity::Pcnfsd* g_service = nullptr;
void pcnfsd1(const rpc::ProgramVersions&, const rpc::CallHeader& h, const platform::IpAddress* c, rpc::RpcRequest* r) {
  identity::pcnfsd1_dispatch(*g_service, h, c, r);
}
void pcnfsd2(const rpc::ProgramVersions&, const rpc::CallHeader& h, const platform::IpAddress* c, rpc::RpcRequest* r) {
  identity::pcnfsd2_dispatch(*g_service, h, c, r);
}
rpc::ProgramVersions served_by(uint32_t version, rpc::ServeCall serve) {
  rpc::ProgramVersions v;
  v.program = rpc::PROG_PCNFSD;
  v.low = v.high = version;
  v.serve = serve;
  return v;
}

// The server side: registry (drive C over root/c, the maps), identity
// maps, the logon client and the PCNFSD service on a UDP and a TCP port.
class PcnfsdServer {
 public:
  explicit PcnfsdServer(identity::PcnfsdLimits limits = {}) {
    std::string root = root_dir();
    std::string body = "[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" + root +
                       "/c\"\n\"FileSystem\"=\"NTFS\"\n\n" + key_line(UID_MAPPING_KEY) +
                       mapping_line("alice", 1000, "S-1-22-1-1000") + "\n" + key_line(GID_MAPPING_KEY) +
                       mapping_line("beta", 100, "S-1-22-2-200");
    for (int i = 0; i < 20; ++i)
      body += mapping_line("g" + std::to_string(i), 10 + i, ("S-1-22-2-" + std::to_string(600 + i)).c_str());
    registry = registry_file(root + "/registry.reg", body);
    maps = std::make_unique<IdentityMaps>(*registry, lock);
    maps->load_default_user();
    maps->load_identity_maps();
    files = std::make_unique<platform::NtFileSystem>(*registry);
    authority = std::make_unique<platform::LogonAuthority>(
        identity::LOGON_PAM_SERVICE, [this](const std::string& dir) { return files->volumes().nt_path_of(dir); });
    logon = std::make_unique<identity::LogonProcess>(*registry, *authority);
    logon->register_logon_process();
    service = std::make_unique<identity::Pcnfsd>(
        identity::PcnfsdEnv{*maps, *logon, *files, printers, printers, "c:\\spool"}, limits);
    g_service = service.get();
    rpc.transport.port = 0;
    rpc::ProgramVersions v1 = served_by(1, &pcnfsd1);
    v1.answers_low = 0;  // and every version 2 does not take
    v1.answers_high = UINT32_MAX;
    rpc.programs.add(v1);
    rpc.programs.add(served_by(2, &pcnfsd2));
    rpc.transport.open_udp_socket();
    rpc.transport.start_server_threads();
  }
  ~PcnfsdServer() {
    rpc.transport.close_udp_socket();
    rpc.transport.close_tcp();
    service->drain();
    g_service = nullptr;
  }
  uint16_t udp_port() const { return rpc.transport.udp_bound_port(); }
  uint16_t tcp_port() const { return rpc.transport.tcp_bound_port(); }

  identity::IdentityLocks lock;
  platform::CriticalSection cache_lock;
  std::unique_ptr<platform::Registry> registry;
  std::unique_ptr<IdentityMaps> maps;
  std::unique_ptr<platform::NtFileSystem> files;
  std::unique_ptr<platform::LogonAuthority> authority;
  std::unique_ptr<identity::LogonProcess> logon;
  NoPrinters printers;
  std::unique_ptr<identity::Pcnfsd> service;
  QuietOwner owner;
  rpc::RpcServer rpc{cache_lock, owner};
};

void put_string(std::vector<uint8_t>& b, const std::string& s, bool scramble = false) {
  put32(b, static_cast<uint32_t>(s.size()));
  for (char c : s) b.push_back(static_cast<uint8_t>(scramble ? c ^ 0x5B : c));
  while (b.size() % 4) b.push_back(0);
}

std::string get_string(const std::vector<uint8_t>& r, size_t* at) {
  uint32_t n = get32(r, *at);
  if (n > 1024 || *at + 4 + n > r.size()) return "<bad>";
  std::string s(reinterpret_cast<const char*>(r.data() + *at + 4), n);
  *at += 4 + ((n + 3) & ~3u);
  return s;
}

std::vector<uint8_t> auth_args(uint32_t version, const std::string& user, const std::string& password) {
  std::vector<uint8_t> a;
  if (version == 2) put_string(a, "pc1");
  put_string(a, user, true);
  put_string(a, password, true);
  if (version == 2) put_string(a, "");
  return a;
}

struct AuthReply {
  bool answered = false;
  uint32_t status = 0xFFFFFFFF, uid = 0, gid = 0, umask = 0;
  std::vector<uint32_t> extra;
  std::string home;
};

AuthReply parse_auth(uint32_t version, const std::vector<uint8_t>& r) {
  AuthReply a;
  if (r.size() < 28 || get32(r, 20) != 0) return a;
  a.answered = true;
  a.status = get32(r, 24);
  if (a.status != 0) return a;
  a.uid = get32(r, 28);
  a.gid = get32(r, 32);
  if (version == 1) return a;
  uint32_t n = get32(r, 36);
  size_t at = 40;
  for (uint32_t i = 0; i < n && i < 64; ++i, at += 4) a.extra.push_back(get32(r, at));
  a.home = get_string(r, &at);
  a.umask = get32(r, at);
  return a;
}

AuthReply auth(uint16_t port, uint32_t version, const std::string& user, const std::string& password,
               bool tcp = false) {
  static uint32_t xid = 7000;
  testrpc::Client c(tcp, port);
  uint32_t proc = version == 1 ? identity::PCNFSD_AUTH : identity::PCNFSD2_AUTH;
  return parse_auth(
      version,
      c.call(testrpc::make_call(xid++, rpc::PROG_PCNFSD, version, proc, auth_args(version, user, password)), 10000));
}

TEST(PcnfsdAuth, LogonsAnswerByPasswordAccountCheckAndDomain) {
  Wrapped w;
  if (!w.child()) return;
  PcnfsdServer s;
  ASSERT_TRUE(s.logon->registered());
  struct Case {
    const char* user;
    const char* password;
    uint32_t status;
    uint32_t uid;  // version 2 answer on success
    const char* home;
  } cases[] = {
      {"alice", "secret-a", 0, 1000, "/C/home/alice"},            // interactive logon, mapped uid
      {"alice", "wrong", 2, 0, ""},                               // wrong password
      {"alice", "", 2, 0, ""},                                    // empty password
      {"nobody-here", "secret-a", 2, 0, ""},                      // unknown account
      {"carol", "secret-c", 0, 65533, ""},                        // fails the account check: network logon, no home
      {"dave", "secret-d", 0, 65533, ""},                         // home on no drive
      {"FILESERV\\alice", "secret-a", 0, 1000, "/C/home/alice"},  // this computer as domain
      {"\\\\fileserv\\alice", "secret-a", 0, 1000, "/C/home/alice"},
      {"OTHER\\alice", "secret-a", 2, 0, ""},  // a domain out of reach
      {"ALICE", "secret-a", 2, 0, ""},         // PAM compares names exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    AuthReply a = auth(s.udp_port(), 2, c.user, c.password);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 0) continue;
    EXPECT_EQ(a.uid, c.uid);
    EXPECT_EQ(a.home, c.home);
    EXPECT_EQ(a.umask, 63u);
    // Automatic ids are handed out once per SID.
    s.maps->load_identity_maps();
  }
  AuthReply v1 = auth(s.udp_port(), 1, "alice", "secret-a");
  EXPECT_EQ(v1.status, 0u);
  EXPECT_EQ(v1.uid, 1000u);
  EXPECT_EQ(auth(s.udp_port(), 1, "alice", "nope").status, 2u);
  // TCP waits for the logon on the connection's own thread.
  EXPECT_EQ(auth(s.tcp_port(), 2, "alice", "secret-a", true).uid, 1000u);
  EXPECT_EQ(s.rpc.stats.get(rpc::STAT_AUTH), std::size(cases) + 3);
}

TEST(PcnfsdAuth, GroupRulesOfBothVersions) {
  Wrapped w;
  if (!w.child()) return;
  struct Case {
    const char* user;
    const char* password;
    uint32_t version;
    uint32_t gid;
    std::vector<uint32_t> extra;
  } cases[] = {
      // Token groups alpha (unmapped), beta (gid 100), gamma (unmapped).
      {"alice", "secret-a", 1, 100, {}},              // the first mapped group below 0x8000
      {"alice", "secret-a", 2, 100, {65533, 65532}},  // alpha's and gamma's automatic ids, alpha's first
      {"bob", "secret-b", 1, 65534, {}},              // no mapped group
      {"bob", "secret-b", 2, 65533, {}},              // alpha's automatic id
      // alpha's automatic id gives way to g0's 10; 17 groups are taken.
      {"many", "secret-m", 2, 10, {65533, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " v" + std::to_string(c.version));
    PcnfsdServer s;  // fresh maps: automatic ids from 65533
    AuthReply a = auth(s.udp_port(), c.version, c.user, c.password);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.gid, c.gid);
    EXPECT_EQ(a.extra, c.extra);
  }
}

TEST(PcnfsdAuth, GuestLogonAnswersTheGuestNotTheNameSent) {
  Wrapped w;
  if (!w.child()) return;
  PcnfsdServer s;
  const char* pw = "anything";
  // The logon client: the interactive logon fails the guest's account
  // check; the network logon reports the guest.
  uint32_t status = 0;
  identity::LogonProfilePtr profile;
  EXPECT_EQ(s.logon->logon_interactive("visitor", 7, "", pw, std::strlen(pw), &profile, &status), nullptr);
  EXPECT_EQ(status, platform::STATUS_ACCOUNT_DISABLED);  // the sub-status of the account restriction
  EXPECT_EQ(profile, nullptr);
  bool guest = false;
  identity::LogonTokenPtr token =
      s.logon->logon_network_cleartext("visitor", 7, "", pw, std::strlen(pw), &guest, &profile, &status);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(guest);
  EXPECT_EQ(token->user.to_string(), "S-1-22-1-1500");
  // An ordinary network logon is no guest.
  token = s.logon->logon_network_cleartext("carol", 5, "", "secret-c", 8, &guest, nullptr, &status);
  ASSERT_NE(token, nullptr);
  EXPECT_FALSE(guest);
  // AUTH answers the guest's automatic uid and group, not visitor's.
  AuthReply a = auth(s.udp_port(), 2, "visitor", pw);
  ASSERT_EQ(a.status, 0u);
  platform::CriticalSectionLock g(s.maps->lock());
  EXPECT_EQ(a.uid, s.maps->uid_for_sid(platform::linux_user_sid(1500)));
  EXPECT_EQ(s.maps->uid_for_sid(platform::linux_user_sid(1004)), NO_ID);
  EXPECT_EQ(a.home, "");
}

TEST(PcnfsdAuth, TokenHoldsSessionPrimarySupplementaryAndEveryoneInOrder) {
  Wrapped w;
  if (!w.child()) return;
  PcnfsdServer s;
  identity::LogonProfilePtr profile;
  uint32_t status = 1;
  identity::LogonTokenPtr t = s.logon->logon_interactive("alice", 5, "", "secret-a", 8, &profile, &status);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(t->groups.size(), 5u);
  EXPECT_EQ(t->groups[0].to_string().rfind("S-1-5-5-0-", 0), 0u);
  EXPECT_EQ(t->groups[1].to_string(), "S-1-22-2-300");
  EXPECT_EQ(t->groups[2].to_string(), "S-1-22-2-200");
  EXPECT_EQ(t->groups[3].to_string(), "S-1-22-2-400");
  EXPECT_EQ(t->groups[4].to_string(), "S-1-1-0");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->home_directory, "C:\\home\\alice");
  identity::LogonTokenPtr again = s.logon->logon_interactive("alice", 5, "", "secret-a", 8, nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->groups[0], t->groups[0]);  // a fresh logon session
  // Names of 128 bytes and more are refused before anything is asked.
  uint32_t id = 9;
  EXPECT_EQ(s.logon->lsa_connect(std::string(128, 'x')), platform::STATUS_NAME_TOO_LONG);
  EXPECT_EQ(s.logon->lsa_lookup_package(std::string(128, 'x'), &id), platform::STATUS_NAME_TOO_LONG);
  EXPECT_EQ(s.logon->lsa_connect(std::string(127, 'x')), platform::STATUS_SUCCESS);
  EXPECT_EQ(s.logon->deregister_logon_process(), 1);
  EXPECT_EQ(s.logon->logon_interactive("alice", 5, "", "secret-a", 8, nullptr, &status), nullptr);
  EXPECT_EQ(status, platform::STATUS_NO_LOGON_SERVERS);
}

TEST(PcnfsdAuth, PasswordsLeaveNoTraceInTheCallRecords) {
  Wrapped w;
  if (!w.child()) return;
  PcnfsdServer s;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "TCP record" : "UDP record");
    // A record served directly, as a worker would, answering a client
    // socket of the test's own.
    int fds[2] = {-1, -1};
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof client;
    if (stream) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      fds[0] = socket(AF_INET, SOCK_DGRAM, 0);
      fds[1] = socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_EQ(bind(fds[1], reinterpret_cast<sockaddr*>(&client), sizeof client), 0);
      ASSERT_EQ(getsockname(fds[1], reinterpret_cast<sockaddr*>(&client), &len), 0);
    }
    int sv[2] = {fds[0], fds[1]};
    auto req = std::make_unique<rpc::RpcRequest>();
    req->rpc = &s.rpc;
    rpc::init_request(req.get());
    req->socket = sv[0];
    if (stream) req->flags |= rpc::REQ_STREAM;
    std::vector<uint8_t> call =
        testrpc::make_call(42, rpc::PROG_PCNFSD, 2, identity::PCNFSD2_AUTH, auth_args(2, "alice", "secret-a"));
    std::memcpy(req->receive_area, call.data(), call.size());
    req->receive_length = static_cast<uint32_t>(call.size());
    rpc::CallHeader h = rpc::parse_call_header(req.get());
    ASSERT_TRUE(h.valid);
    // The reply goes to the record's peer, as the dispatch sets it.
    memcpy(&req->peer.address, &client, sizeof client);
    req->peer.length = sizeof client;
    req->client_address = req->peer.host();
    identity::pcnfsd2_dispatch(*s.service, h, &req->client_address, req.get());
    s.service->drain();
    std::string area(reinterpret_cast<const char*>(req->receive_inline), sizeof req->receive_inline);
    std::string scrambled = "secret-a";
    for (char& c : scrambled) c ^= 0x5B;
    EXPECT_EQ(area.find("secret-a"), std::string::npos);
    EXPECT_EQ(area.find(scrambled), std::string::npos);
    uint8_t buf[512];
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_GT(n, stream ? 28 : 24);
    close(sv[0]);
    close(sv[1]);
  }
}

TEST(PcnfsdAuth, LogonsBeyondTheBoundAreRefusedAtOnceAndEveryCallIsAnswered) {
  Wrapped w;
  if (!w.child()) return;
  identity::PcnfsdLimits limits;
  limits.logon_threads = 1;
  limits.logons_in_flight = 2;
  PcnfsdServer s(limits);
  // Six clients at once: each gets exactly one answer, also those the
  // bound turned away.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0}, succeeded{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      AuthReply a = auth(s.udp_port(), 1, "alice", i % 3 ? "wrong" : "secret-a");
      if (a.answered) ++answered;
      if (a.answered && a.status == 0) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 6);
  EXPECT_LE(s.service->logons().peak_running(), 1);
  EXPECT_LE(succeeded.load(), 3);
}

// One host sending wrong passwords as fast as it can: its failures wait
// their delay without holding a logon slot or thread, it has only its own
// share of slots, and a correct logon from another host is answered at once.
TEST(PcnfsdAuth, WrongPasswordsFromOneHostDoNotBlockAnotherHostsLogon) {
  Wrapped w;
  if (!w.child()) return;
  PcnfsdServer s;
  // A failure's answer waits the delay the PAM stack asks for (0.4 s, which
  // PAM varies by a random part).
  auto t_fail = std::chrono::steady_clock::now();
  AuthReply wrong = auth(s.udp_port(), 1, "alice", "wrong");
  EXPECT_TRUE(wrong.answered);
  EXPECT_NE(wrong.status, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t_fail, std::chrono::milliseconds(200));
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flood;
  for (int i = 0; i < 12; ++i) {
    flood.emplace_back([&] {
      for (int n = 0; n < 100 && flooding; ++n) auth(s.udp_port(), 1, "alice", "wrong");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The other hosts: a socket of 127.0.0.2, and one of ::1 (its own slots,
  // and the logon thread answers over udp6) where the machine has IPv6.
  auto other_host = [&](const platform::IpAddress& host, uint32_t xid) {
    const platform::SocketAddress from = platform::SocketAddress::of(host, 0);
    const platform::SocketAddress to = platform::SocketAddress::of(
        host.is_v6() ? host : platform::IpAddress::v4(htonl(INADDR_LOOPBACK)), s.udp_port());
    int fd = socket(from.get()->sa_family, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(fd, from.get(), from.length), 0);
    auto msg = testrpc::make_call(xid, rpc::PROG_PCNFSD, 1, identity::PCNFSD_AUTH, auth_args(1, "alice", "secret-a"));
    auto t0 = std::chrono::steady_clock::now();
    sendto(fd, msg.data(), msg.size(), 0, to.get(), to.length);
    pollfd pf{fd, POLLIN, 0};
    std::vector<uint8_t> reply(65536);
    ssize_t n = poll(&pf, 1, 5000) == 1 ? recv(fd, reply.data(), reply.size(), 0) : -1;
    auto waited = std::chrono::steady_clock::now() - t0;
    close(fd);
    SCOPED_TRACE(host.text());
    EXPECT_GT(n, 0) << "no answer while the other host floods";
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    AuthReply a = parse_auth(1, reply);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.uid, 1000u);
    // Not behind the flood's delays (generous: the machine may be busy).
    EXPECT_LT(waited, std::chrono::seconds(3));
  };
  other_host(platform::IpAddress::v4(htonl(0x7F000002)), 4242);
  platform::IpAddress six;
  if (rpc::host_has_ipv6() && platform::IpAddress::parse("::1", &six)) other_host(six, 4243);
  flooding = false;
  for (auto& t : flood) t.join();
}

std::vector<uint8_t> call_v2(uint16_t port, uint32_t proc, const std::vector<uint8_t>& args, uint32_t version = 2) {
  static uint32_t xid = 9000;
  testrpc::Client c(false, port);
  return c.call(testrpc::make_call(xid++, rpc::PROG_PCNFSD, version, proc, args));
}

TEST(PcnfsdProgram, NullInfoVersionsAndProcedures) {
  Wrapped w;
  if (!w.child(true)) return;
  PcnfsdServer s;
  auto r = call_v2(s.udp_port(), 0, {});
  EXPECT_EQ(r.size(), 24u);
  r = call_v2(s.udp_port(), 0, {}, 1);
  EXPECT_EQ(r.size(), 24u);
  EXPECT_EQ(s.rpc.stats.get(rpc::STAT_NULL), 2u);
  r = call_v2(s.udp_port(), identity::PCNFSD2_INFO, {});
  ASSERT_EQ(r.size(), 24u + 72);
  EXPECT_EQ(get32(r, 24), 0u);
  EXPECT_EQ(get32(r, 28), 0u);
  EXPECT_EQ(get32(r, 32), 15u);
  const int32_t want[15] = {100, 100, 100, 2000, 100, 2000, 100, -1, -1, -1, -1, -1, 2000, 100, -1};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(static_cast<int32_t>(get32(r, 36 + 4 * i)), want[i]) << i;
  struct Bad {
    uint32_t version, proc, stat;
  } bad[] = {{3, 0, 2}, {1, 4, 3}, {2, 15, 3}};
  for (const Bad& b : bad) {
    r = call_v2(s.udp_port(), b.proc, {}, b.version);
    ASSERT_GE(r.size(), 24u);
    EXPECT_EQ(get32(r, 20), b.stat) << b.version << "/" << b.proc;
    if (b.stat == 2) {
      EXPECT_EQ(get32(r, 24), 1u);
      EXPECT_EQ(get32(r, 28), 1u);
    }
  }
  // The printer procedures that change nothing: status and an empty
  // comment, whatever the arguments.
  struct Fixed {
    uint32_t proc, status;
  } fixed[] = {{7, 0}, {8, 0}, {9, 0}, {10, 2}, {11, 2}, {14, 1}};
  for (const Fixed& f : fixed) {
    r = call_v2(s.udp_port(), f.proc, {0, 0, 0, 1, 'x', 0, 0, 0});
    ASSERT_EQ(r.size(), 24u + 8) << f.proc;
    EXPECT_EQ(get32(r, 24), f.status) << f.proc;
    EXPECT_EQ(get32(r, 28), 0u) << f.proc;
  }
  // A truncated AUTH is garbage, not a logon.
  r = call_v2(s.udp_port(), identity::PCNFSD2_AUTH, {0, 0, 0, 3});
  ASSERT_GE(r.size(), 24u);
  EXPECT_EQ(get32(r, 20), 4u);
}

TEST(PcnfsdProgram, MapidAnswersInRequestOrder) {
  Wrapped w;
  if (!w.child(true)) return;
  PcnfsdServer s;
  auto r = call_v2(s.udp_port(), identity::PCNFSD2_MAPID, {0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(r.size(), 24u + 8);  // empty comment, end of list
  EXPECT_EQ(get32(r, 28), 0u);

  std::vector<uint8_t> a;
  put_string(a, "");
  auto item = [&](uint32_t kind, uint32_t id, const std::string& name) {
    put32(a, 1);
    put32(a, kind);
    put32(a, id);
    put_string(a, name);
  };
  item(MAP_REQ_UID, 1000, "");
  item(MAP_REQ_UNAME, 0, "alice");
  item(MAP_REQ_GID, 4242, "");
  item(MAP_REQ_GNAME, 0, "FILESERV\\beta");
  item(9, 5, "x");
  put32(a, 0);
  r = call_v2(s.udp_port(), identity::PCNFSD2_MAPID, a);
  size_t at = 24;
  EXPECT_EQ(get_string(r, &at), "");
  struct Want {
    uint32_t kind, status, id;
    const char* name;
  } want[] = {
      {0, 0, 1000, "alice"}, {2, 0, 1000, "alice"}, {1, 1, 4242, ""}, {3, 0, 100, "FILESERV\\beta"}, {9, 1, 5, "x"}};
  for (const Want& wnt : want) {
    EXPECT_EQ(get32(r, at), 1u);
    EXPECT_EQ(get32(r, at + 4), wnt.kind);
    EXPECT_EQ(get32(r, at + 8), wnt.status) << wnt.kind;
    EXPECT_EQ(get32(r, at + 12), wnt.id) << wnt.kind;
    at += 16;
    EXPECT_EQ(get_string(r, &at), wnt.name);
  }
  EXPECT_EQ(get32(r, at), 0u);
  EXPECT_EQ(at + 4, r.size());
}

TEST(PcnfsdHome, DriveLettersAndSharesBecomeSlashPaths) {
  struct Case {
    const char* nt;
    const char* sent;
  } cases[] = {
      {"H:\\users\\kim", "/H/users/kim"},
      {"C:\\", "/C/"},
      {"\\\\srv\\home\\kim", "//srv/home/kim"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(identity::pcnfsd_home_directory(c.nt), c.sent) << c.nt;
  EXPECT_EQ(identity::pcnfsd_home_directory("C:\\" + std::string(300, 'a')).size(), 255u);
}

}  // namespace
}  // namespace identity_test
