// The status monitor's state files across starts, its restart notices
// through a portmapper and a status monitor of the test's own on loopback,
// the grace period, and damaged state files.
#include "export_lock/nsm.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "rpc/xdr.h"
#include "tests/support/server_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket on 127.0.0.1 (or ::1) that the test answers from.
struct Peer {
  explicit Peer(bool six = false) {
    platform::IpAddress host;
    platform::IpAddress::parse(six ? "::1" : "127.0.0.1", &host);
    platform::SocketAddress a = platform::SocketAddress::of(host, 0);
    fd = socket(a.get()->sa_family, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(fd, a.get(), a.length), 0);
    getsockname(fd, a.get(), &a.length);
    port = a.port();
  }
  ~Peer() { close(fd); }
  // The next datagram within timeout_ms, with its sender.
  Bytes receive(platform::SocketAddress* from, int timeout_ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    Bytes b(2048);
    from->length = sizeof from->address;
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, from->get(), &from->length);
    b.resize(n > 0 ? n : 0);
    return b;
  }
  // An accepted reply to xid carrying `words`.
  void reply(const platform::SocketAddress& to, uint32_t xid, std::vector<uint32_t> words) {
    std::vector<uint32_t> all = {xid, 1, 0, 0, 0, 0};
    all.insert(all.end(), words.begin(), words.end());
    Bytes b(all.size() * 4);
    for (size_t i = 0; i < all.size(); ++i) rpc::xdr_put_long(b.data() + 4 * i, all[i]);
    sendto(fd, b.data(), b.size(), 0, to.get(), to.length);
  }
  int fd;
  uint16_t port;
};

uint32_t word(const Bytes& b, size_t off) { return off + 4 <= b.size() ? rpc::xdr_get_long(b.data() + off) : 0; }

class StatusMonitorTest : public ServerFixture {
 protected:
  std::unique_ptr<export_lock::StatusMonitor> start(uint16_t portmapper_port = 9) {
    export_lock::NsmEnv env{*ctx_->nt, "c:\\zrwinsvr", lock_, event_, *ctx_->lock_table, portmapper_port, "server1"};
    auto m = std::make_unique<export_lock::StatusMonitor>(std::move(env));
    m->start_status_monitor();
    return m;
  }
  Bytes file(const char* name) {
    std::ifstream in(linux_path(std::string("c/zrwinsvr/") + name), std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return Bytes(s.begin(), s.end());
  }
  void put_file(const char* name, const Bytes& b) {
    std::ofstream(linux_path(std::string("c/zrwinsvr/") + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  static Bytes le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
  static Bytes host(const char* dotted) {
    uint32_t a = inet_addr(dotted);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
    return {p[0], p[1], p[2], p[3]};
  }
  // An IPv6 host's record: the mark and the 16 bytes.
  static Bytes six(const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    Bytes b(20, 0xFF);
    std::copy(a.s6_addr, a.s6_addr + 16, b.begin() + 4);
    return b;
  }
  static Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  fs::OpenFileCache open_files_;
  export_lock::LockSync lock_{open_files_};
  platform::Event event_{false, false};
};

TEST_F(StatusMonitorTest, StateFilesAcrossThreeStarts) {
  // First start in an empty directory: the counter 1, nobody to notify, no
  // grace period.
  {
    auto m = start();
    EXPECT_EQ(file("stat.dat"), le(1));
    EXPECT_EQ(m->state_number(), 3u);
    EXPECT_TRUE(m->counter_advanced());
    EXPECT_FALSE(m->in_grace_period());
    EXPECT_TRUE(m->queued().empty());
    // A host that locks is recorded once per run.
    m->ensure_port_entry(platform::IpAddress::v4(inet_addr("127.0.0.1")), export_lock::NLM_PROGRAM);
    m->ensure_port_entry(platform::IpAddress::v4(inet_addr("127.0.0.1")), export_lock::NLM_PROGRAM);
    m->ensure_port_entry(platform::IpAddress::v4(inet_addr("127.0.0.1")), export_lock::NSM_PROGRAM);
    EXPECT_EQ(file("stat.dat"), cat({le(1), host("127.0.0.1")}));
    // An IPv6 host, and an IPv4 one as an IPv6 socket shows it
    // (::ffff:127.0.0.1 is 127.0.0.1, recorded already).
    platform::IpAddress v6, mapped;
    ASSERT_TRUE(platform::IpAddress::parse("::1", &v6));
    ASSERT_TRUE(platform::IpAddress::parse("::ffff:127.0.0.1", &mapped));
    m->ensure_port_entry(v6, export_lock::NLM_PROGRAM);
    m->ensure_port_entry(mapped, export_lock::NLM_PROGRAM);
    EXPECT_EQ(file("stat.dat"), cat({le(1), host("127.0.0.1"), six("::1")}));
  }
  // Second start: stat.dat moves to stat.bak, the new one holds 2, the host
  // is to be notified with state 5, in the grace period.
  {
    auto m = start();
    EXPECT_EQ(file("stat.bak"), cat({le(1), host("127.0.0.1"), six("::1")}));
    EXPECT_EQ(file("stat.dat"), le(2));
    EXPECT_EQ(m->state_number(), 5u);
    EXPECT_TRUE(m->in_grace_period());
    auto q = m->queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].host.text(), "::1");
    q.erase(q.begin());
    EXPECT_EQ(q[0].program, 100024u);
    EXPECT_EQ(q[0].procedure, 6u);
    // mon_name "server1", then the state.
    EXPECT_EQ(word(q[0].body, 0), 7u);
    EXPECT_EQ(std::string(q[0].body.begin() + 4, q[0].body.begin() + 11), "server1");
    EXPECT_EQ(word(q[0].body, 12), 5u);
    m->ensure_port_entry(platform::IpAddress::v4(inet_addr("127.0.0.9")), export_lock::NLM_PROGRAM);
  }
  // Third start while stat.bak is still there (the previous run ended in
  // its grace period): its hosts are notified again, stat.dat keeps its
  // records, and the counter still grows.
  {
    auto m = start();
    EXPECT_EQ(file("stat.bak"), cat({le(1), host("127.0.0.1"), six("::1")}));
    EXPECT_EQ(file("stat.dat"), cat({le(3), host("127.0.0.9")}));
    EXPECT_EQ(m->state_number(), 7u);
    EXPECT_EQ(m->queued().size(), 2u);
  }
}

TEST_F(StatusMonitorTest, GracePeriodEndsByDeletingStatBak) {
  put_file("stat.dat", cat({le(4), host("127.0.0.1")}));
  auto m = start();
  EXPECT_TRUE(m->in_grace_period());
  EXPECT_TRUE(m->notification_pending());
  sleep(export_lock::GRACE_SECONDS + 1);
  EXPECT_FALSE(m->in_grace_period());
  EXPECT_FALSE(m->notification_pending());
  EXPECT_TRUE(file("stat.bak").empty());
  EXPECT_EQ(file("stat.dat"), le(5));
}

TEST_F(StatusMonitorTest, DamagedStateFilesAreReadSafely) {
  // A stat.bak too short for its counter, a torn last record, and records
  // naming no host that may be sent to.
  put_file("stat.bak", Bytes{1, 2});
  {
    auto m = start();
    EXPECT_EQ(m->counter(), 1u);
    EXPECT_TRUE(m->queued().empty());
  }
  // IPv6 hosts are the mark FFFFFFFF and 16 bytes: the unspecified and a
  // multicast address are no hosts either, and a torn IPv6 record ends the
  // file as a torn IPv4 one does.
  put_file("stat.bak", cat({le(9), host("0.0.0.0"), host("10.0.0.255"), host("224.0.0.1"), six("::"), six("ff02::1"),
                            host("127.0.0.1"), six("::1"), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x20}}));
  auto m = start();
  EXPECT_EQ(m->counter(), 10u);
  auto q = m->queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].host.text(), "::1");  // newest first
  EXPECT_EQ(q[1].host, platform::IpAddress::v4(inet_addr("127.0.0.1")));
}

TEST_F(StatusMonitorTest, NoInstallationDirectoryMeansNoStateAndNoGrace) {
  export_lock::NsmEnv env{*ctx_->nt, "", lock_, event_, *ctx_->lock_table, 9, "server1"};
  export_lock::StatusMonitor m(std::move(env));
  m.start_status_monitor();
  EXPECT_FALSE(m.counter_advanced());
  EXPECT_FALSE(m.in_grace_period());
  EXPECT_EQ(m.state_number(), 1u);
}

// The restart notice goes out through the host's portmapper: a GETPORT for
// the status monitor, then SM_NOTIFY to the port it gave, until answered.
// A portmapper answering 0 is asked again. A host recorded twice gets two.
TEST_F(StatusMonitorTest, RestartNoticesAskThePortmapperAndAreSentUntilAnswered) {
  Peer portmapper, statd;
  put_file("stat.dat", cat({le(1), host("127.0.0.1")}));
  auto m = start(portmapper.port);
  ASSERT_EQ(m->queued().size(), 1u);
  platform::SocketAddress from;
  Bytes q = portmapper.receive(&from);
  ASSERT_EQ(q.size(), 56u);
  EXPECT_EQ(word(q, 12), 100000u);
  EXPECT_EQ(word(q, 20), 3u);       // GETPORT
  EXPECT_EQ(word(q, 40), 100024u);  // the status monitor
  EXPECT_EQ(word(q, 44), 1u);
  EXPECT_EQ(word(q, 48), 17u);  // UDP
  EXPECT_EQ(from.port(), m->callback_port());
  // Answer 0: it stays without a port and asks again (5 to 10 s later).
  portmapper.reply(from, word(q, 0), {0});
  Bytes q2 = portmapper.receive(&from, 12000);
  ASSERT_EQ(q2.size(), 56u);
  portmapper.reply(from, word(q2, 0), {statd.port});
  Bytes notice = statd.receive(&from);
  ASSERT_GE(notice.size(), 40u + 16u);
  EXPECT_EQ(word(notice, 12), 100024u);
  EXPECT_EQ(word(notice, 20), 6u);  // SM_NOTIFY
  EXPECT_EQ(word(notice, 40), 7u);  // "server1"
  EXPECT_EQ(word(notice, 52), 5u);  // the new counter 2: state 5
  // A reply from another address than the host's would be ignored; the
  // host's own removes the message.
  statd.reply(from, word(notice, 0), {});
  for (int i = 0; i < 100 && !m->queued().empty(); ++i) usleep(20000);
  EXPECT_TRUE(m->queued().empty());
}

// An IPv6 host is called over IPv6, its port asked of its rpcbind for
// netid udp6 (RPCBPROC_GETADDR, version 3); where that names none, of its
// portmapper in version 2 at once.
TEST_F(StatusMonitorTest, AnIpv6HostIsAskedForItsUdp6AddressThenInVersion2) {
  if (!rpc::host_has_ipv6()) GTEST_SKIP() << "this machine has no IPv6";
  Peer portmapper(true), statd(true);
  put_file("stat.dat", cat({le(1), six("::1")}));
  auto m = start(portmapper.port);
  platform::SocketAddress from;
  Bytes q = portmapper.receive(&from);
  ASSERT_EQ(q.size(), 40u + 8u + 8u + 8u);
  EXPECT_EQ(from.host().text(), "::1");
  EXPECT_EQ(word(q, 12), 100000u);
  EXPECT_EQ(word(q, 16), 3u);  // version 3
  EXPECT_EQ(word(q, 20), 3u);  // GETADDR
  EXPECT_EQ(word(q, 40), 100024u);
  EXPECT_EQ(word(q, 44), 1u);
  EXPECT_EQ(word(q, 48), 4u);
  EXPECT_EQ(std::string(q.begin() + 52, q.begin() + 56), "udp6");
  portmapper.reply(from, word(q, 0), {0});  // the empty universal address
  Bytes q2 = portmapper.receive(&from, 2000);
  ASSERT_EQ(q2.size(), 56u);
  EXPECT_EQ(word(q2, 16), 2u);  // GETPORT of version 2
  EXPECT_EQ(word(q2, 20), 3u);
  portmapper.reply(from, word(q2, 0), {statd.port});
  Bytes notice = statd.receive(&from);
  ASSERT_GE(notice.size(), 40u + 16u);
  EXPECT_EQ(word(notice, 20), 6u);  // SM_NOTIFY over IPv6
  statd.reply(from, word(notice, 0), {});
  for (int i = 0; i < 100 && !m->queued().empty(); ++i) usleep(20000);
  EXPECT_TRUE(m->queued().empty());
}

}  // namespace
