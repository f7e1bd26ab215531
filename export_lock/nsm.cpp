#include "export_lock/nsm.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/files/nt_file_system.h"
#include "platform/security/access_rights.h"
#include "platform/system_calls.h"
#include "rpc/program.h"
#include "rpc/rpc_server.h"

namespace export_lock {

namespace {

using Guard = platform::CriticalSectionLock;  // seen by the lock analysis

constexpr uint32_t PMAP_PROGRAM = 100000;
constexpr uint32_t PMAPPROC_GETPORT = 3;
constexpr uint32_t RPCBPROC_GETADDR = 3;  // version 3
constexpr uint32_t RPC_PROG_MISMATCH = 2;
constexpr uint32_t IPPROTO_UDP_NUMBER = 17;
constexpr size_t RECEIVE_LIMIT = 2048;
// A lock manager result that was sent once is kept this long (seconds), or
// while it is among the newest 100 messages, for a repeat of its request.
constexpr uint32_t RESULT_KEEP_SECONDS = 10;
constexpr size_t RESULT_KEEP_POSITION = 100;
constexpr uint32_t RESEND_SECONDS = 5;
// The messages one host may have waiting: a host that sends asynchronous
// lock requests and never lets their results arrive (no lock manager, or
// a flood of them) does not make the queue grow without end.
constexpr size_t MAX_QUEUED_PER_HOST = 256;
constexpr uint16_t SENDS_PER_PORT = 3;

enum NsmProc : uint32_t {
  SM_NULL = 0,
  SM_STAT = 1,
  SM_MON = 2,
  SM_UNMON = 3,
  SM_UNMON_ALL = 4,
  SM_SIMU_CRASH = 5,
  SM_NOTIFY_PROC = 6,
};
constexpr uint32_t STAT_FAIL = 1;

uint32_t now_seconds() { return static_cast<uint32_t>(time(nullptr)); }

// Whether a queued lock manager message to `host` of `procedure` has a body
// that begins with the cookie (its length word and bytes).
bool carries_cookie(const CallbackMessage& m, const platform::IpAddress& host, uint32_t procedure,
                    const uint8_t* cookie, uint32_t length) {
  if (m.program != NLM_PROGRAM || m.procedure != procedure || m.host != host) return false;
  if (m.body.size() < 4 + size_t{length} || rpc::xdr_get_long(m.body.data()) != length) return false;
  return length == 0 || memcmp(m.body.data() + 4, cookie, length) == 0;
}

// An address that a restart notice may go to: not 0 (or ::), not a
// broadcast or multicast address (a damaged or hostile stat.bak must not
// make the server send to a whole network).
bool notifiable(const platform::IpAddress& host) {
  if (host.is_v6()) {
    const in6_addr a = host.v6_address();
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_MULTICAST(&a);
  }
  uint32_t a = ntohl(host.v4_wire());
  return host.is_v4() && a != 0 && a != 0xFFFFFFFFu && (a >> 28) != 0xE && (a & 0xFF) != 0xFF;
}

// stat.dat holds one record per monitored host: an IPv4 host as its 4
// bytes (network order), an IPv6 host as the word FFFFFFFF (the IPv4
// broadcast address, never a client's) followed by its 16 bytes.
constexpr uint8_t IPV6_RECORD_MARK[4] = {0xFF, 0xFF, 0xFF, 0xFF};

std::vector<uint8_t> host_record(const platform::IpAddress& host) {
  std::vector<uint8_t> r;
  if (host.is_v6()) r.assign(IPV6_RECORD_MARK, IPV6_RECORD_MARK + 4);
  r.insert(r.end(), host.bytes(), host.bytes() + host.byte_count());
  return r;
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t w[4];
  rpc::xdr_put_long(w, v);
  b.insert(b.end(), w, w + 4);
}

}  // namespace

StatusMonitor::StatusMonitor(NsmEnv env) : env_(std::move(env)) {
  host_name_ = env_.host_name;
  if (host_name_.empty()) {
    // The zeroed buffer and the size less one keep the name terminated even if gethostname
    // truncates it. If the call fails, the name stays empty and notices carry an empty string.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) host_name_ = name;
  }
  if (host_name_.size() > 255) host_name_.resize(255);
}

StatusMonitor::~StatusMonitor() {
  stopping_.store(true);
  env_.sender_event.set();
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  if (socket_ >= 0) close(socket_);
  if (socket6_ >= 0) close(socket6_);
}

std::string StatusMonitor::state_path(const char* name) const { return env_.state_directory + "\\" + name; }

void StatusMonitor::start_status_monitor() {
  start_time_ = now_seconds();
  xid_counter_ = start_time_;
  pending_.store(true);

  // A service address (ServiceHostName, the floating address of a pair)
  // is the source of the calls to clients: a client's lock manager takes
  // a GRANTED callback only from the address it locked through, and
  // refuses one from the node's own. Bound even before the address has
  // come (IP_FREEBIND); elsewhere, whichever address routing picks.
  platform::IpAddress service;
  if (!platform::IpAddress::parse(env_.host_name, &service)) service = platform::IpAddress();
  for (int family : {AF_INET, AF_INET6}) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // A host without IPv6 calls its clients over IPv4 alone.
      if (family == AF_INET || errno != EAFNOSUPPORT)
        fprintf(stderr, "zrwinsvr: no %s socket for calls to clients: %s\n", family == AF_INET ? "IPv4" : "IPv6",
                platform::errno_text(errno).c_str());
      continue;
    }
    int one = 1;
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage st{};
    socklen_t len = 0;
    bool bound = false;
    if (service.family() == family) {
      len = service.to_socket_address(0, &st);
      const int freebind = family == AF_INET6 ? IPV6_FREEBIND : IP_FREEBIND;
      bound = setsockopt(fd, family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP, freebind, &one, sizeof one) == 0 &&
              bind(fd, reinterpret_cast<sockaddr*>(&st), len) == 0;
    }
    if (!bound) {
      st = sockaddr_storage{};
      st.ss_family = static_cast<sa_family_t>(family);
      len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (bind(fd, reinterpret_cast<sockaddr*>(&st), len) != 0) {
        fprintf(stderr, "zrwinsvr: no %s socket for calls to clients: %s\n", family == AF_INET ? "IPv4" : "IPv6",
                platform::errno_text(errno).c_str());
        close(fd);
        continue;
      }
    }
    (family == AF_INET ? socket_ : socket6_) = fd;
  }
  sender_ = std::thread([this] { sender_loop(); });
  receiver_ = std::thread([this] { receiver_loop(); });

  if (env_.state_directory.empty()) {
    pending_.store(false);
    fprintf(stderr, "zrwinsvr: no Installation Directory: no status monitor state, no restart notices\n");
    return;
  }
  Guard g(env_.sync.callback_lock);
  platform::NtFileSystem& nt = env_.nt;
  const std::string bak = state_path("stat.bak"), dat = state_path("stat.dat");
  const uint32_t rw = platform::GENERIC_READ | platform::GENERIC_WRITE;
  const uint32_t share = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
  platform::NtHandle b = nt.create_file(bak, rw, share, platform::OPEN_EXISTING, 0);
  if (b == platform::INVALID_HANDLE_VALUE) {
    nt.crt_rename(dat, bak);
    b = nt.create_file(bak, rw, share, platform::OPEN_EXISTING, 0);
    if (b == platform::INVALID_HANDLE_VALUE) pending_.store(false);
  }
  counter_ = 0;
  uint64_t pos = 0;
  if (b != platform::INVALID_HANDLE_VALUE) {
    uint8_t w[4];
    uint32_t n = 0;
    // A stat.bak too short for its counter counts as 0.
    if (nt.read_file(b, w, 4, &n, &pos) && n == 4) counter_ = w[0] | w[1] << 8 | w[2] << 16 | uint32_t{w[3]} << 24;
    pos = 4;
  }
  platform::NtHandle d = nt.create_file(dat, rw, share, platform::OPEN_ALWAYS, 0);
  if (d != platform::INVALID_HANDLE_VALUE) {
    // A stat.bak left by a run that ended within its grace period holds the
    // counter of the run before that one: the counter in stat.dat is then
    // newer, and the new one passes both, so that no state number (and no
    // write verifier) is used twice.
    uint8_t w0[4];
    uint32_t n0 = 0;
    uint64_t zero0 = 0;
    if (nt.read_file(d, w0, 4, &n0, &zero0) && n0 == 4) {
      uint32_t in_dat = w0[0] | w0[1] << 8 | w0[2] << 16 | uint32_t{w0[3]} << 24;
      if (in_dat > counter_) counter_ = in_dat;
    }
    uint32_t next = counter_ + 1;
    uint8_t w[4] = {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next >> 16),
                    static_cast<uint8_t>(next >> 24)};
    uint64_t zero = 0;
    uint32_t n = 0;
    // On disk before any reply carries the new verifier: a node that takes
    // over after this one's crash must not start at the same counter.
    if (nt.write_file(d, w, 4, &n, &zero) && n == 4 && nt.flush_file_buffers(d)) {
      counter_ = next;
      advanced_ = true;
    }
    nt.close_handle(d);
  }
  if (!advanced_) fprintf(stderr, "zrwinsvr: cannot write %s: the state counter stays at %u\n", dat.c_str(), counter_);

  size_t notices = 0;
  if (pending_.load() && b != platform::INVALID_HANDLE_VALUE) {
    for (;;) {
      uint8_t w[4];
      uint32_t n = 0;
      if (!nt.read_file(b, w, 4, &n, &pos) || n != 4) break;  // the end, or a torn last record
      pos += 4;
      platform::IpAddress host;
      if (memcmp(w, IPV6_RECORD_MARK, 4) == 0) {
        in6_addr a6;
        if (!nt.read_file(b, a6.s6_addr, 16, &n, &pos) || n != 16) break;
        pos += 16;
        host = platform::IpAddress::v6(a6);
      } else {
        uint32_t v4;
        memcpy(&v4, w, 4);
        host = platform::IpAddress::v4(v4);
      }
      if (!notifiable(host)) {
        fprintf(stderr, "zrwinsvr: stat.bak names %s: no restart notice sent there\n", host.text().c_str());
        continue;
      }
      CallbackMessage m;
      m.host = host;
      m.program = NSM_PROGRAM;
      m.version = 1;
      m.procedure = SM_NOTIFY;
      uint32_t len = static_cast<uint32_t>(host_name_.size());
      put32(m.body, len);
      m.body.insert(m.body.end(), host_name_.begin(), host_name_.end());
      m.body.resize(m.body.size() + (rpc::padded_length(len) - len), 0);
      put32(m.body, state_number());
      queue_.push_front(std::move(m));
      ++notices;
    }
  }
  if (b != platform::INVALID_HANDLE_VALUE) nt.close_handle(b);
  fprintf(stderr, "zrwinsvr: status monitor state %u%s, %zu restart notice(s)\n", state_number(),
          pending_.load() ? ", grace period" : "", notices);
  env_.sender_event.set();
}

bool StatusMonitor::in_grace_period() {
  if (!pending_.load()) return false;
  if (now_seconds() < start_time_ + GRACE_SECONDS) return true;
  Guard g(env_.sync.callback_lock);
  if (pending_.load()) {
    env_.nt.delete_file(state_path("stat.bak"));
    pending_.store(false);
  }
  return false;
}

namespace {
// A result of an asynchronous lock request (not a GRANTED callback): it
// matters only while its request might be repeated.
bool is_lock_result(const CallbackMessage& m) { return m.program == NLM_PROGRAM && m.procedure != NLMPROC_GRANTED_MSG; }
}  // namespace

void StatusMonitor::queue_callback(CallbackMessage m) {
  {
    Guard g(env_.sync.callback_lock);
    m.queued_at = now_seconds();
    size_t of_host = 0;
    auto oldest_result = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->host != m.host) continue;
      ++of_host;
      if (is_lock_result(*it)) oldest_result = it;  // the queue runs newest first
    }
    // A host at its bound loses its oldest lock result for the new message;
    // with none to lose, a new lock result is not kept.
    if (of_host >= MAX_QUEUED_PER_HOST) {
      if (oldest_result != queue_.end())
        queue_.erase(oldest_result);
      else if (is_lock_result(m))
        return;
    }
    queue_.push_front(std::move(m));
  }
  env_.sender_event.set();
}

void StatusMonitor::rearm_callback(const platform::IpAddress& host) {
  Guard g(env_.sync.callback_lock);
  for (PortCacheEntry& e : port_cache_)
    if (e.host == host) e.port = 0;
}

PortCacheEntry* StatusMonitor::find_port(const platform::IpAddress& host, uint32_t program) {
  for (PortCacheEntry& e : port_cache_)
    if (e.host == host && e.program == program) return &e;
  return nullptr;
}

void StatusMonitor::record_monitored_host(const platform::IpAddress& host) {
  if (env_.state_directory.empty()) return;
  // Appended (under the callback lock, the only writer) and on disk before
  // the lock is granted: the node that takes over notifies the hosts it
  // finds here, and a host it does not tell loses its locks.
  platform::NtFileSystem& nt = env_.nt;
  platform::NtHandle f =
      nt.create_file(state_path("stat.dat"), platform::GENERIC_READ | platform::GENERIC_WRITE,
                     platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_ALWAYS, 0);
  bool written = false;
  if (f != platform::INVALID_HANDLE_VALUE) {
    uint64_t end = 0;
    uint32_t n = 0;
    const std::vector<uint8_t> record = host_record(host);
    const uint32_t size = static_cast<uint32_t>(record.size());
    written = nt.get_file_size(f, &end) && nt.write_file(f, record.data(), size, &n, &end) && n == size &&
              nt.flush_file_buffers(f);
    nt.close_handle(f);
  }
  if (!written) fprintf(stderr, "zrwinsvr: cannot record %s in stat.dat\n", host.text().c_str());
}

void StatusMonitor::ensure_port_entry(const platform::IpAddress& host, uint32_t program) {
  Guard g(env_.sync.callback_lock);
  if (find_port(host, program)) return;
  port_cache_.push_front({host, program, 0});
  if (program == NLM_PROGRAM) record_monitored_host(host);
}

bool StatusMonitor::resend_result(const platform::IpAddress& host, uint32_t procedure, const uint8_t* cookie,
                                  uint32_t cookie_length) {
  {
    Guard g(env_.sync.callback_lock);
    CallbackMessage* found = nullptr;
    for (CallbackMessage& m : queue_) {
      if (!carries_cookie(m, host, procedure, cookie, cookie_length)) continue;
      found = &m;
      break;
    }
    if (!found) return false;
    found->port = 0;
    found->last_sent = 0;
    for (PortCacheEntry& e : port_cache_)
      if (e.host == host) e.port = 0;
  }
  env_.sender_event.set();
  return true;
}

void StatusMonitor::drop_granted(const platform::IpAddress& host, const uint8_t* cookie, uint32_t cookie_length) {
  Guard g(env_.sync.callback_lock);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!carries_cookie(*it, host, NLMPROC_GRANTED_MSG, cookie, cookie_length)) continue;
    queue_.erase(it);
    return;
  }
}

std::vector<CallbackMessage> StatusMonitor::queued() {
  Guard g(env_.sync.callback_lock);
  return {queue_.begin(), queue_.end()};
}

std::vector<PortCacheEntry> StatusMonitor::port_cache() {
  Guard g(env_.sync.callback_lock);
  return {port_cache_.begin(), port_cache_.end()};
}

uint16_t StatusMonitor::callback_port() const {
  platform::SocketAddress a;
  a.length = sizeof a.address;
  if (socket_ < 0 || getsockname(socket_, a.get(), &a.length) != 0) return 0;
  return a.port();
}

// Skips 0 on wrap-around because 0 marks a message that has no xid yet.
uint32_t StatusMonitor::next_xid() {
  if (++xid_counter_ == 0) xid_counter_ = 1;
  return xid_counter_;
}

namespace {

// The port of a universal address (h.h.h.h.p1.p2, or an IPv6 address
// with .p1.p2): 0 when it is empty or not one.
uint16_t universal_address_port(const uint8_t* text, uint32_t length) {
  std::string s(reinterpret_cast<const char*>(text), length);
  size_t low = s.rfind('.');
  if (low == std::string::npos || low == 0) return 0;
  size_t high = s.rfind('.', low - 1);
  if (high == std::string::npos) return 0;
  auto octet = [](const std::string& t) {
    if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos) return -1;
    int v = 0;
    for (char c : t) v = v * 10 + (c - '0');
    return v <= 255 ? v : -1;
  };
  int p1 = octet(s.substr(high + 1, low - high - 1)), p2 = octet(s.substr(low + 1));
  return p1 < 0 || p2 < 0 ? 0 : static_cast<uint16_t>(p1 << 8 | p2);
}

}  // namespace

void StatusMonitor::send_getport(CallbackMessage& m, uint32_t now) {
  m.last_sent = now;
  if (m.host.is_v6() && !m.getport_v2) {
    // RPCBPROC_GETADDR of rpcbind version 3: the udp6 address of the
    // program (version 1 for every program, as below), owner and address
    // left empty.
    std::vector<uint8_t> call(40);
    uint32_t words[10] = {m.xid, rpc::RPC_CALL, 2, PMAP_PROGRAM, 3, RPCBPROC_GETADDR, 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) rpc::xdr_put_long(call.data() + 4 * i, words[i]);
    put32(call, m.program);
    put32(call, 1);
    put32(call, 4);
    call.insert(call.end(), {'u', 'd', 'p', '6'});
    put32(call, 0);  // r_addr
    put32(call, 0);  // r_owner
    send_to(m.host, env_.portmapper_port, call.data(), call.size());
    return;
  }
  uint8_t call[56];
  uint32_t words[14] = {m.xid, rpc::RPC_CALL, 2, PMAP_PROGRAM, 2, PMAPPROC_GETPORT, 0, 0, 0, 0,
                        // Version 1 is asked for every program.
                        m.program, 1, IPPROTO_UDP_NUMBER, 0};
  for (int i = 0; i < 14; ++i) rpc::xdr_put_long(call + 4 * i, words[i]);
  send_to(m.host, env_.portmapper_port, call, sizeof call);
}

void StatusMonitor::send_call(const CallbackMessage& m, uint32_t now) {
  (void)now;
  std::vector<uint8_t> call(40);
  uint32_t words[10] = {m.xid, rpc::RPC_CALL, 2, m.program, m.version, m.procedure, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) rpc::xdr_put_long(call.data() + 4 * i, words[i]);
  call.insert(call.end(), m.body.begin(), m.body.end());
  send_to(m.host, m.port, call.data(), call.size());
}

void StatusMonitor::send_to(const platform::IpAddress& host, uint16_t port, const uint8_t* data, size_t length) {
  const int fd = socket_for(host);
  sockaddr_storage to;
  const socklen_t len = host.to_socket_address(port, &to);
  if (fd >= 0 && len) sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), len);
}

void StatusMonitor::send_pass(uint32_t now) {
  size_t position = 0;
  for (auto it = queue_.begin(); it != queue_.end();) {
    CallbackMessage& m = *it;
    ++position;
    // A lock result that never found its host's lock manager goes when a
    // sent one would: it was only kept for a repeat of its request.
    if (m.port == 0 && is_lock_result(m) && now > m.queued_at + RESULT_KEEP_SECONDS) {
      it = queue_.erase(it);
      continue;
    }
    if (m.port == 0) {
      if (now < m.last_sent + RESEND_SECONDS) {
        ++it;
        continue;
      }
      PortCacheEntry* e = find_port(m.host, m.program);
      if (e) {
        m.port = e->port;
      } else {
        port_cache_.push_front({m.host, m.program, 0});
        if (m.program == NLM_PROGRAM) record_monitored_host(m.host);
        m.last_sent = 0;
      }
      if (m.xid == 0) m.xid = next_xid();
      if (m.port == 0) {
        send_getport(m, now);
        ++it;
        continue;
      }
    } else if (m.last_sent != 0) {
      if (is_lock_result(m)) {
        // Sent once; kept only for a repeat of its request.
        if (position > RESULT_KEEP_POSITION || now > m.last_sent + RESULT_KEEP_SECONDS) {
          it = queue_.erase(it);
          continue;
        }
        ++it;
        continue;
      }
      if (now < m.last_sent + RESEND_SECONDS) {
        ++it;
        continue;
      }
    }
    // Send, or after three sends to one port ask for the port again.
    if (++m.send_count > SENDS_PER_PORT) {
      m.port = 0;
      m.send_count = 0;
      for (auto pe = port_cache_.begin(); pe != port_cache_.end(); ++pe)
        if (pe->host == m.host) {
          port_cache_.erase(pe);
          break;
        }
      m.xid = next_xid();
      send_getport(m, now);
    } else {
      send_call(m, now);
      m.last_sent = now;
    }
    ++it;
  }
}

void StatusMonitor::sender_loop() {
  while (!stopping_.load()) {
    bool empty;
    {
      Guard g(env_.sync.callback_lock);
      empty = queue_.empty();
    }
    // Unlimited when idle: every queueing sets the event (and so does the
    // destructor).
    env_.sender_event.wait(empty ? -1 : 10000);
    if (stopping_.load()) break;
    Guard g(env_.sync.callback_lock);
    send_pass(now_seconds());
  }
}

void StatusMonitor::receiver_loop() {
  uint8_t buf[RECEIVE_LIMIT];
  while (!stopping_.load()) {
    if (socket_ < 0 && socket6_ < 0) return;
    pollfd p[2] = {{socket_, POLLIN, 0}, {socket6_, POLLIN, 0}};  // poll skips -1
    if (poll(p, 2, 500) <= 0) continue;
    for (const pollfd& q : p) {
      if (q.fd < 0 || !(q.revents & POLLIN)) continue;
      platform::SocketAddress from;
      from.length = sizeof from.address;
      ssize_t n = recvfrom(q.fd, buf, sizeof buf, MSG_DONTWAIT, from.get(), &from.length);
      if (n < 4) continue;
      handle_reply(buf, static_cast<size_t>(n), from.host());
    }
  }
}

void StatusMonitor::handle_reply(const uint8_t* data, size_t length, const platform::IpAddress& from) {
  rpc::XdrReader r(data, length);
  uint32_t xid = 0, type = 0, reply_stat = 0, accept = 0;
  r.get(&xid);
  r.get(&type);
  r.get(&reply_stat);
  if (!r.ok() || type != rpc::RPC_REPLY) return;
  Guard g(env_.sync.callback_lock);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    CallbackMessage& m = *it;
    if (m.xid != xid) continue;
    // Only the host called may answer (a forged reply from elsewhere must
    // neither cancel a callback nor redirect it).
    if (from != m.host) return;
    if (m.port == 0) {
      // The portmapper's answer: an accepted reply carries the port (an
      // IPv6 host's rpcbind: the universal address of udp6).
      uint32_t port = 0;
      if (reply_stat != 0 || !r.get(&port) || !r.skip_opaque(400) || !r.get(&accept)) return;
      if (m.host.is_v6() && !m.getport_v2) {
        const uint8_t* text = nullptr;
        uint32_t n = 0;
        if (accept == 0 && r.get_opaque(&text, &n, 128)) port = universal_address_port(text, n);
        if (port == 0 && (accept == RPC_PROG_MISMATCH || (accept == 0 && r.ok()))) {
          // No udp6 address there (or no version 3): version 2 is asked at
          // once.
          m.getport_v2 = true;
          m.last_sent = 0;
          env_.sender_event.set();
          return;
        }
      } else if (accept != 0 || !r.get(&port)) {
        return;
      }
      if (port > 0xFFFF) return;
      PortCacheEntry* e = find_port(m.host, m.program);
      if (e) e->port = static_cast<uint16_t>(port);
      if (port != 0) {
        m.port = static_cast<uint16_t>(port);
        m.last_sent = 0;
        m.send_count = 0;
        env_.sender_event.set();
      }
      return;
    }
    queue_.erase(it);  // the call is answered
    return;
  }
}

namespace {

StatusMonitor& monitor_of(rpc::ProcedureCall& c) { return *static_cast<StatusMonitor*>(c.env); }

// SM_STAT and SM_MON: the server monitors no host on behalf of others.
struct StatRes {
  uint32_t result = STAT_FAIL;
  uint32_t state = 0;
};
void encode_stat(rpc::XdrWriter& w, const StatRes& r) {
  w.put(r.result);
  w.put(r.state);
}
bool stat_or_mon(rpc::ProcedureCall& c, const rpc::NoArgs&, StatRes& r) {
  r.state = monitor_of(c).state_number();
  return true;
}

// SM_UNMON and SM_UNMON_ALL: the state 1.
struct UnmonRes {
  uint32_t state = 1;
};
void encode_unmon(rpc::XdrWriter& w, const UnmonRes& r) { w.put(r.state); }
bool unmon(rpc::ProcedureCall&, const rpc::NoArgs&, UnmonRes&) { return true; }

// SM_NOTIFY and SM_SIMU_CRASH: the caller's address, not the host name in
// the arguments (which are not read), names the client whose locks go.
bool release_caller(rpc::ProcedureCall& c, const rpc::NoArgs&, rpc::NoRes&) {
  fprintf(stderr, "zrwinsvr: %s from %s: releasing its locks\n",
          c.h.procedure == SM_NOTIFY_PROC ? "SM_NOTIFY" : "SM_SIMU_CRASH", c.client->text().c_str());
  if (ClientRelease* release = monitor_of(c).client_release()) release->release_client(*c.client);
  return true;
}

constexpr size_t ST = 4;  // one word
using rpc::decode_no_args;
using rpc::NoArgs;
using rpc::NoRes;
// NSM calls are not counted.
constexpr rpc::Procedure kNsm1[] = {
    rpc::null_procedure(rpc::NO_STAT),
    rpc::procedure<NoArgs, StatRes, decode_no_args, stat_or_mon, encode_stat>(rpc::NO_STAT, ST + ST),
    rpc::procedure<NoArgs, StatRes, decode_no_args, stat_or_mon, encode_stat>(rpc::NO_STAT, ST + ST),
    rpc::procedure<NoArgs, UnmonRes, decode_no_args, unmon, encode_unmon>(rpc::NO_STAT, ST),
    rpc::procedure<NoArgs, UnmonRes, decode_no_args, unmon, encode_unmon>(rpc::NO_STAT, ST),
    rpc::procedure<NoArgs, NoRes, decode_no_args, release_caller, rpc::encode_no_res>(rpc::NO_STAT, 0),
    rpc::procedure<NoArgs, NoRes, decode_no_args, release_caller, rpc::encode_no_res>(rpc::NO_STAT, 0),
};
static_assert(sizeof kNsm1 / sizeof kNsm1[0] == SM_NOTIFY_PROC + 1);

}  // namespace

rpc::ProgramVersions nsm_program(StatusMonitor& monitor) {
  return rpc::one_version(rpc::PROG_NSM, 1, kNsm1, SM_NOTIFY_PROC + 1, &monitor);
}

}  // namespace export_lock
