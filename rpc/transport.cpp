#include "rpc/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>

#include "platform/system/rpcbind.h"
#include "rpc/dispatch.h"
#include "rpc/rpc_server.h"

namespace rpc {

namespace {

constexpr uint32_t REMOVED = 0xFFFFFFFFu;

struct RowInit {
  uint32_t program, version, protocol, port;
};
constexpr RowInit kRows[REGISTRATION_ROWS] = {
    {PROG_PORTMAP, 2, IPPROTO_UDP_NUM, 111}, {PROG_PORTMAP, 2, IPPROTO_TCP_NUM, 111},
    {PROG_MOUNT, 1, IPPROTO_UDP_NUM, 2049},  {PROG_MOUNT, 1, IPPROTO_TCP_NUM, 2049},
    {PROG_MOUNT, 3, IPPROTO_UDP_NUM, 2049},  {PROG_MOUNT, 3, IPPROTO_TCP_NUM, 2049},
    {PROG_NFS, 2, IPPROTO_UDP_NUM, 2049},    {PROG_NFS, 2, IPPROTO_TCP_NUM, 2049},
    {PROG_NFS, 3, IPPROTO_UDP_NUM, 2049},    {PROG_NFS, 3, IPPROTO_TCP_NUM, 2049},
    {PROG_NLM, 1, IPPROTO_UDP_NUM, 2049},    {PROG_NLM, 1, IPPROTO_TCP_NUM, 2049},
    {PROG_NLM, 3, IPPROTO_UDP_NUM, 2049},    {PROG_NLM, 3, IPPROTO_TCP_NUM, 2049},
    {PROG_NLM, 4, IPPROTO_UDP_NUM, 2049},    {PROG_NLM, 4, IPPROTO_TCP_NUM, 2049},
    {PROG_NSM, 1, IPPROTO_UDP_NUM, 2049},    {PROG_NSM, 1, IPPROTO_TCP_NUM, 2049},
    {PROG_PCNFSD, 1, IPPROTO_UDP_NUM, 2049}, {PROG_PCNFSD, 2, IPPROTO_UDP_NUM, 2049},
};

// Workers need little stack: the request record is on the heap.
constexpr size_t kThreadStack = 256 * 1024;
// Handing a connection's next call to another worker costs a wake-up and a
// thread switch, some microseconds: a connection whose calls take less on
// average has its pipelined calls served in order by the worker that holds
// its turn, from the bytes already received; from this average on, its next
// call goes to another worker while the first runs, so calls run side by
// side.
constexpr uint32_t kConcurrentFromNs = 40000;
// A client with one call in flight sends its next call as soon as the reply
// reaches it, often within some tens of microseconds. A thread that sleeps in
// epoll_wait or recv meanwhile takes about as long again to wake (36 us on a
// virtual machine), and the wake-up costs more CPU than the wait. So a worker
// whose connection's last call came within kQuickGap of its wait tries its
// socket without sleeping for up to kSpinWindow first; one whose client has
// gone quiet gives the connection back to epoll at once, and one whose tries
// came to nothing tries again only after 1, 2, 4 ... 64 waits (SpinTries).
// At most a quarter of the cores try at any time, and none while as many TCP
// workers are busy as there are cores: then the cores are better spent on
// calls than on waiting for any one client.
constexpr std::chrono::microseconds kSpinWindow{100};
constexpr std::chrono::microseconds kQuickGap{500};
// How long a worker may be idle before the areas a large call grew go back.
constexpr std::chrono::seconds kKeepAreas{1};
// What a worker receives into: one receive usually brings a whole call, or
// several pipelined ones, so a call costs one receive or less. A connection
// keeps bytes of its own only while it waits with part of a record (or
// with pipelined records behind a turn given up): an idle one holds none.
constexpr size_t kWorkerBuffer = 64 * 1024;
// The buffer a busy connection's turn takes along when it goes behind the
// others with whole records left.
constexpr size_t kTurnBuffer = 16 * 1024;

template <typename F>
bool start_thread(F&& f) {
  auto* fn = new (std::nothrow) std::function<void()>(std::forward<F>(f));
  if (!fn) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* g = static_cast<std::function<void()>*>(p);
        (*g)();
        delete g;
        return nullptr;
      },
      fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete fn;
    return false;
  }
  return true;
}

// A record the transport made, with any areas it grew.
void free_request(RpcRequest* req) {
  if (!req) return;
  release_areas(req);
  free(req);
}

RpcRequest* new_request(RpcServer& rpc) {
  auto* req = static_cast<RpcRequest*>(calloc(1, sizeof(RpcRequest)));
  if (!req) return nullptr;
  rpc.bind(req);
  return req;
}

using Clock = std::chrono::steady_clock;

// Calls receive (a recv with MSG_DONTWAIT) until it brings bytes, the
// socket's end or a failure, or kSpinWindow has passed; its last result.
template <typename Receive>
ssize_t receive_spinning(Receive receive) {
  const Clock::time_point until = Clock::now() + kSpinWindow;
  for (;;) {
    ssize_t r = receive();
    if (r >= 0 || (errno != EAGAIN && errno != EINTR) || Clock::now() >= until) return r;
  }
}

}  // namespace

int raise_descriptor_limit() {
  struct rlimit r {};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    struct rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  return r.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(r.rlim_cur);
}

int Transport::connection_cap() const {
  struct rlimit r {};
  long long limit =
      getrlimit(RLIMIT_NOFILE, &r) == 0 ? static_cast<long long>(std::min<rlim_t>(r.rlim_cur, INT_MAX)) : 1024;
  long long cap = std::min<long long>(max_connections, limit - DESCRIPTOR_RESERVE);
  return cap < 1 ? 1 : static_cast<int>(cap);
}

int Transport::open_connections() {
  std::lock_guard<std::mutex> g(conn_mu_);
  return active_connections_;
}

Transport::Transport(RpcServer& rpc, TransportOwner& owner) : rpc_(rpc), owner_(owner) {
  cores_ = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  max_spinners_ = std::max(1, cores_ / 4);
  for (int i = 0; i < REGISTRATION_ROWS; ++i)
    rows_[i] = PortRegistration{htonl(kRows[i].program), htonl(kRows[i].version), htonl(kRows[i].protocol),
                                htonl(kRows[i].port)};
  portmapper.sin_family = AF_INET;
  portmapper.sin_port = htons(111);
  portmapper.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

Transport::~Transport() {
  close_udp_socket();
  close_tcp();
}

bool host_has_ipv6() {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno != EAFNOSUPPORT;
  close(fd);
  return true;
}

namespace {

// A socket of `family` bound to every local address at `port`; IPv6 only
// for IPv6 (the IPv4 socket serves IPv4). -1 with errno set when it cannot
// be made or bound.
int bound_socket(int family, int type, uint16_t port) {
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage st{};
  socklen_t len;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    memcpy(&st, &a, sizeof a);
    len = sizeof a;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    memcpy(&st, &a, sizeof a);
    len = sizeof a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&st), len) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Gives m one control message of `level` and `type` carrying `info`, in
// `control` (room for it, aligned for cmsghdr).
template <typename Info>
void put_control(msghdr* m, char* control, int level, int type, const Info& info) {
  m->msg_control = control;
  m->msg_controllen = CMSG_SPACE(sizeof info);
  cmsghdr* c = CMSG_FIRSTHDR(m);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof info);
  memcpy(CMSG_DATA(c), &info, sizeof info);
}

uint16_t bound_port(int fd) {
  if (fd < 0) return 0;
  platform::SocketAddress a;
  a.length = sizeof a.address;
  if (getsockname(fd, a.get(), &a.length) != 0) return 0;
  return a.port();
}

}  // namespace

void Transport::open_udp_socket() {
  int fd = bound_socket(AF_INET, SOCK_DGRAM, port);
  if (fd < 0) {
    udp_errno_ = errno;
  } else {
    int one = 1;
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // Each call's destination address comes with it: the reply's source.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    udp_errno_ = 0;
    udp_[0].fd.store(fd);
  }
  // IPv6 on the same port (the one the IPv4 socket got when any port was
  // asked for).
  const uint16_t port6 = port == 0 && fd >= 0 ? bound_port(fd) : port;
  int fd6 = bound_socket(AF_INET6, SOCK_DGRAM, port6);
  if (fd6 < 0) {
    ipv6_errno_ = errno;
    return;
  }
  int one = 1;
  int buf = 4 << 20;
  setsockopt(fd6, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  udp_[1].fd.store(fd6);
}

uint16_t Transport::udp_bound_port() const { return bound_port(udp_[0].fd.load()); }

void Transport::close_udp_socket() {
  int fd = udp_[0].fd.exchange(-1);
  int fd6 = udp_[1].fd.exchange(-1);
  if (fd < 0 && fd6 < 0) return;
  closing_.store(true);
  // shutdown wakes the workers blocked in recvmsg; they see closing_ and end.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (fd6 >= 0) shutdown(fd6, SHUT_RDWR);
  for (int i = 0; i < 200 && udp_running_.load() > 0; ++i) usleep(5000);
  if (fd >= 0) close(fd);
  if (fd6 >= 0) close(fd6);
}

int Transport::open_listener(int family, uint16_t on_port) {
  int fd = bound_socket(family, SOCK_STREAM, on_port);
  if (fd < 0) return -1;
  // The system's largest backlog: a storm of connects is not dropped.
  if (listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void Transport::start_udp_workers(UdpSocket* udp) {
  if (udp->fd.load() < 0) return;
  for (int i = 0; i < UDP_WORKERS; ++i) {
    RpcRequest* req = new_request(rpc_);
    if (!req) continue;  // a worker without a record is not started
    udp_running_.fetch_add(1);
    if (!start_thread([this, udp, req] { udp_worker(udp, req); })) {
      udp_running_.fetch_sub(1);
      free_request(req);
    }
  }
}

void Transport::start_server_threads() {
  // The listeners bind before their threads start, so that a caller that
  // returns from here can connect at once.
  int fd = open_listener(AF_INET, port);
  if (fd < 0) {
    tcp_errno_ = errno;
  } else {
    tcp_port_.store(bound_port(fd));
  }
  const uint16_t port6 = port == 0 && fd >= 0 ? tcp_port_.load() : port;
  int fd6 = open_listener(AF_INET6, port6);
  if (fd6 < 0) {
    if (!ipv6_errno_) ipv6_errno_ = errno;
  } else {
    tcp6_port_.store(bound_port(fd6));
  }
  listen_fd_.store(fd);
  listen6_fd_.store(fd6);
  start_stream_workers();
  cap_ = connection_cap();
  if (!start_thread([this, fd] { tcp_listener(fd, true); })) {
    if (fd >= 0) close(listen_fd_.exchange(-1));
  }
  if (fd6 >= 0 && !start_thread([this, fd6] { tcp_listener(fd6, false); })) {
    close(listen6_fd_.exchange(-1));
    tcp6_port_.store(0);
  }
  start_udp_workers(&udp_[0]);
  start_udp_workers(&udp_[1]);
}

bool SpinTries::due() {
  if (!quick) return false;
  if (skip == 0) return true;
  --skip;
  return false;
}

void SpinTries::tried(bool came) {
  backoff = came ? 0 : static_cast<uint8_t>(backoff == 0 ? 1 : std::min(64, backoff * 2));
  skip = backoff;
}

bool Transport::take_spinner() {
  if (busy_workers_.load(std::memory_order_relaxed) >= cores_) return false;
  if (spinners_.fetch_add(1, std::memory_order_relaxed) < max_spinners_) return true;
  spinners_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

template <typename Receive>
ssize_t Transport::receive_trying(SpinTries& spin, Receive receive) {
  if (!spin.due() || !take_spinner()) return -1;
  ssize_t r = receive_spinning(receive);
  spinners_.fetch_sub(1, std::memory_order_relaxed);
  spin.tried(r > 0);
  return r;
}

void Transport::udp_worker(UdpSocket* udp, RpcRequest* req) {
  for (;;) {
    int fd = udp->fd.load();
    if (fd < 0 || closing_.load()) break;
    req->socket = fd;
    platform::SocketAddress client;
    // MSG_TRUNC returns the datagram's real length, so one that does not
    // fit is recognised and not served.
    // With the address the datagram was sent to (IP_PKTINFO, IPV6_PKTINFO),
    // the source of its reply.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo))];
    auto receive = [&](int flags) {
      iovec iov{req->receive_area, MAX_DATAGRAM_CALL};
      msghdr m{};
      m.msg_name = client.get();
      m.msg_namelen = sizeof client.address;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t r = recvmsg(fd, &m, MSG_TRUNC | flags);
      client.length = m.msg_namelen;
      req->local_address = platform::IpAddress();
      req->local_interface = 0;
      if (r > 0)
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            // The kernel's local address for the call: its destination when
            // that is one of the node's, the receiving interface's own for a
            // broadcast (which no reply may come from).
            req->local_address = platform::IpAddress::v4(info.ipi_spec_dst.s_addr);
          } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            // A call to a multicast group is answered from the interface's
            // own address, which the kernel picks.
            if (!IN6_IS_ADDR_MULTICAST(&info.ipi6_addr)) {
              req->local_address = platform::IpAddress::v6(info.ipi6_addr);
              req->local_interface = info.ipi6_ifindex;
            }
          }
        }
      return r;
    };
    // The socket's calls go to whichever worker the kernel wakes, so how
    // quickly its clients call is the socket's: one worker at a time tries
    // it, while a call came within kQuickGap (udp->spin is that worker's).
    // A call already waiting is taken at once, without a word shared.
    ssize_t n = receive(MSG_DONTWAIT);
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (n < 0 && errno == EAGAIN && Clock::duration(now - udp->last_call.load(std::memory_order_relaxed)) < kQuickGap &&
        !udp->trying.load(std::memory_order_relaxed) && !udp->trying.exchange(true, std::memory_order_acquire)) {
      n = receive_trying(udp->spin, [&] { return receive(MSG_DONTWAIT); });
      udp->trying.store(false, std::memory_order_release);
    }
    if (n < 0) n = receive(0);
    if (n > 0) {
      // Stamped at most every 25 us, so that workers busy on many clients'
      // calls do not all write the one word for every call.
      const Clock::rep came = Clock::now().time_since_epoch().count();
      if (Clock::duration(came - udp->last_call.load(std::memory_order_relaxed)) > kSpinWindow / 4)
        udp->last_call.store(came, std::memory_order_relaxed);
    }
    if (n <= 0) {
      if (closing_.load()) break;
      if (n < 0 && errno != EINTR && errno != EAGAIN) usleep(1000);
      continue;
    }
    if (static_cast<size_t>(n) > MAX_DATAGRAM_CALL || client.host().empty()) continue;
    req->receive_length = static_cast<uint32_t>(n);
    dispatch_call(req->receive_area, &client, req);
  }
  free_request(req);
  udp_running_.fetch_sub(1);
}

void Transport::tcp_listener(int fd, bool primary) {
  auto failed = [this, primary] {
    bool stopping = closing_.load() || owner_.stop_in_progress();
    // The IPv6 listener failing leaves IPv4 served.
    if (!stopping && primary) owner_.listener_failed();
  };
  if (fd < 0) {
    failed();
    return;
  }
  for (;;) {
    platform::SocketAddress client;
    client.length = sizeof client.address;
    int c = accept4(fd, client.get(), &client.length, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED) usleep(10000);
        if (!closing_.load()) continue;
      }
      failed();
      return;
    }
    {
      // Past the cap a connection is closed at once: the client hears of it
      // now rather than waiting on a connection nobody serves.
      std::lock_guard<std::mutex> g(conn_mu_);
      if (active_connections_ >= cap_ || epoll_fd_ < 0) {
        close(c);
        refused_.fetch_add(1);
        continue;
      }
    }
    // A client that reads no replies holds a send no longer than a record.
    timeval tv{static_cast<time_t>(record_timeout.count() / 1000),
               static_cast<suseconds_t>(record_timeout.count() % 1000 * 1000)};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A reply leaves at once: with Nagle's algorithm the tail of a record
    // waits for the client's delayed ACK of the segments before it (40 ms
    // for a client with one call in flight).
    const int nodelay = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    add_connection(c, client);
  }
}

// One TCP connection: its socket, and the bytes received and not yet taken
// while no worker holds its turn. It costs a few hundred bytes while idle:
// no thread, no request record, and no buffer unless part of a record is
// waiting for the rest. Its turn is one of three places at any time: held
// by a worker, armed one-shot in epoll, or in the queue of turns. The turn
// is a reference, and so is every call of it served apart from the turn
// (calls that take long run side by side); the last reference closes the
// socket, so a descriptor number is never reused under a call of the old
// connection.
struct StreamConnection {
  int fd = -1;
  platform::SocketAddress client;
  std::mutex send_mu;  // one record on the socket at a time
  std::atomic<int> refs{1};
  // No more calls: set by the turn's holder, or by the time-outs and the
  // stop (which shut the socket down, so that the turn comes to a worker).
  std::atomic<bool> ended{false};
  std::atomic<bool> timed_out{false};
  std::atomic<int> serving{0};  // calls being served
  // Steady clock ticks: the last bytes received, and the beginning of a
  // record not yet whole (0: none).
  std::atomic<int64_t> last_bytes{0}, record_began{0};
  // A running average of the time its calls take (nanoseconds, weight 1/8).
  std::atomic<uint32_t> call_ns{0};
  // Bumped by each holder as it gives the turn to epoll, read by the next
  // as it takes the turn from there: the kernel orders the two, and this
  // makes the order one the thread sanitizer sees too.
  std::atomic<uint32_t> handovers{0};
  // The turn's holder's: bytes kept while the connection waits for a turn.
  uint8_t* pending = nullptr;
  size_t pending_start = 0, pending_end = 0, pending_capacity = 0;
  SpinTries spin;
  StreamConnection* next_turn = nullptr;              // in the queue of turns
  StreamConnection *prev = nullptr, *next = nullptr;  // open connections, under conn_mu_
  ~StreamConnection() { free(pending); }
};

namespace {

void drop_pending(StreamConnection* c) {
  free(c->pending);
  c->pending = nullptr;
  c->pending_start = c->pending_end = c->pending_capacity = 0;
}

}  // namespace

namespace {

int64_t ticks() { return Clock::now().time_since_epoch().count(); }

// Where a whole record lies in bytes received: `used` bytes from the start
// make it (record marks included) and `length` bytes its body; `used` is 0
// while it is not whole (`wanted`: the bytes it needs at least), and
// `too_large` when its fragments exceed `limit`.
struct RecordScan {
  size_t used = 0, length = 0, wanted = 0;
  bool too_large = false;
};

RecordScan scan_record(const uint8_t* p, size_t n, size_t limit) {
  RecordScan s;
  size_t at = 0, total = 0;
  for (;;) {
    if (n - at < 4) {
      s.wanted = at + 4;
      return s;
    }
    uint32_t mark = xdr_get_long(p + at);
    uint32_t frag = mark & 0x7FFFFFFFu;
    if (total + frag > limit) {
      s.too_large = true;
      return s;
    }
    if (n - at - 4 < frag) {
      s.wanted = at + 4 + frag;
      return s;
    }
    at += 4 + frag;
    total += frag;
    if (mark & 0x80000000u) {
      s.used = at;
      s.length = total;
      return s;
    }
  }
}

// Copies the record's body out of its fragments into req's receive area
// (grown to hold it): false when no memory is left.
bool take_record(const uint8_t* p, const RecordScan& s, RpcRequest* req) {
  if (!grow_receive_area(req, std::max<size_t>(s.length, 1), 0)) return false;
  size_t at = 0, total = 0;
  while (at < s.used) {
    uint32_t frag = xdr_get_long(p + at) & 0x7FFFFFFFu;
    memcpy(req->receive_area + total, p + at + 4, frag);
    total += frag;
    at += 4 + frag;
  }
  req->receive_length = static_cast<uint32_t>(total);
  return true;
}

}  // namespace

// A TCP worker: its request record, and the buffer it receives into while it
// holds a turn (the held connection's own bytes when it brought some).
struct Transport::StreamWorker {
  RpcRequest* req = nullptr;
  uint8_t* data = nullptr;
  size_t start = 0, end = 0;
  bool own_bytes = false;  // receiving into the connection's pending bytes
  bool queue_first = false;
  // The bytes being read: the worker's or the held connection's.
  uint8_t* bytes(StreamConnection& c) { return own_bytes ? c.pending : data; }
};

void Transport::add_connection(int fd, const platform::SocketAddress& client) {
  auto* c = new (std::nothrow) StreamConnection;
  if (!c) {
    close(fd);
    return;
  }
  c->fd = fd;
  c->client = client;
  c->last_bytes.store(ticks(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    c->next = connections_;
    if (connections_) connections_->prev = c;
    connections_ = c;
    ++active_connections_;
    open_count_.store(active_connections_, std::memory_order_relaxed);
  }
  // The turn goes to epoll: the first bytes bring it to a worker.
  armed_.fetch_add(1, std::memory_order_relaxed);
  c->handovers.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = c;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) end_connection(c);
}

void Transport::release(StreamConnection* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Notified under the lock: once close_tcp sees the count at 0 and leaves,
  // this thread no longer touches the transport.
  std::lock_guard<std::mutex> g(conn_mu_);
  if (c->prev) c->prev->next = c->next;
  if (c->next) c->next->prev = c->prev;
  if (connections_ == c) connections_ = c->next;
  --active_connections_;
  open_count_.store(active_connections_, std::memory_order_relaxed);
  close(c->fd);
  delete c;
  conn_cv_.notify_all();
}

void Transport::end_connection(StreamConnection* c) {
  c->ended.store(true);
  // Out of epoll before the socket closes (it closes with the last holder).
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
  release(c);
}

void Transport::rearm(StreamConnection* c) {
  armed_.fetch_add(1, std::memory_order_relaxed);
  c->handovers.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = c;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
}

void Transport::append_turn(StreamConnection* c) {
  c->next_turn = nullptr;
  if (queue_tail_)
    queue_tail_->next_turn = c;
  else
    queue_head_ = c;
  queue_tail_ = c;
}

StreamConnection* Transport::first_turn() {
  StreamConnection* c = queue_head_;
  if (!c) return nullptr;
  queue_head_ = c->next_turn;
  if (!queue_head_) queue_tail_ = nullptr;
  c->next_turn = nullptr;
  return c;
}

void Transport::queue_turn(StreamConnection* c) {
  {
    std::lock_guard<std::mutex> g(queue_mu_);
    append_turn(c);
    queued_.fetch_add(1);
  }
  // A worker asleep is woken only when one is: the others take the queue
  // in turn with epoll as they finish their calls. queued_ is counted before
  // sleepers_ is read, as a worker counts itself asleep before it reads
  // queued_ (both sequentially consistent), so no turn is left unseen.
  if (sleepers_.load() > 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

StreamConnection* Transport::pop_turn() {
  if (queued_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> g(queue_mu_);
  StreamConnection* c = first_turn();
  if (c) queued_.fetch_sub(1);
  return c;
}

size_t Transport::max_record() const {
  // NFS 3 may send WRITEs of the stream transfer size; other calls stay
  // within the record's own area (the dispatch refuses larger ones).
  return rpc_.stream_transfer_size > LARGEST_TRANSFER
             ? std::min(MAX_TCP_RECORD, CALL_HEADER_MAX + WRITE3_FIELDS + size_t{rpc_.stream_transfer_size})
             : RECEIVE_AREA_SIZE;
}

Transport::Take Transport::take_call(StreamWorker& w, StreamConnection& c, bool patient) {
  const size_t limit = max_record();
  for (;;) {
    uint8_t* p = w.bytes(c);
    size_t& start = w.own_bytes ? c.pending_start : w.start;
    size_t& end = w.own_bytes ? c.pending_end : w.end;
    RecordScan s = scan_record(p + start, end - start, limit);
    if (s.too_large) return Take::ended;
    if (s.used) {
      if (!take_record(p + start, s, w.req)) return Take::ended;
      start += s.used;
      if (start == end) start = end = 0;
      if (w.own_bytes && c.pending_capacity > kWorkerBuffer && end - start <= kWorkerBuffer) {
        // A large record taken: the rest goes back to the worker's buffer,
        // and the connection's large one goes.
        memcpy(w.data, c.pending + start, end - start);
        w.start = 0;
        w.end = end - start;
        drop_pending(&c);
        w.own_bytes = false;
      }
      c.record_began.store(0, std::memory_order_relaxed);
      return Take::call;
    }
    const size_t have = end - start;
    if (have > 0 && c.record_began.load(std::memory_order_relaxed) == 0)
      c.record_began.store(ticks(), std::memory_order_relaxed);
    // Room for more: the worker's buffer while the record fits in it;
    // beyond, the connection's own, grown with what arrives (doubling, never
    // ahead of the bytes by more than its own size) up to the largest record.
    size_t capacity = w.own_bytes ? c.pending_capacity : kWorkerBuffer;
    if (start > 0 && (start == end || capacity - end < std::min(s.wanted, capacity) - have)) {
      memmove(p, p + start, have);
      start = 0;
      end = have;
    }
    if (end == capacity) {
      size_t grown = std::min(capacity * 2, limit + kWorkerBuffer);
      if (grown <= capacity) return Take::ended;
      auto* q = static_cast<uint8_t*>(w.own_bytes ? realloc(c.pending, grown) : malloc(grown));
      if (!q) return Take::ended;
      if (!w.own_bytes) {
        memcpy(q, w.data, have);
        w.start = w.end = 0;
        free(c.pending);
        c.pending_start = 0;
        c.pending_end = have;
        w.own_bytes = true;
      }
      c.pending = q;
      c.pending_capacity = grown;
      continue;
    }
    auto receive = [&] { return recv(c.fd, p + end, capacity - end, MSG_DONTWAIT); };
    ssize_t r = receive();
    if (r < 0 && errno == EAGAIN && patient && have == 0) {
      // Its client called a moment ago: while cores are idle, the socket is
      // tried for a while before the turn goes back to epoll.
      c.spin.quick = Clock::duration(ticks() - c.last_bytes.load(std::memory_order_relaxed)) < kQuickGap;
      ssize_t tried = receive_trying(c.spin, receive);
      if (tried != -1 || errno != EAGAIN) r = tried;
    }
    patient = false;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return Take::none;
    if (r <= 0) return Take::ended;
    c.last_bytes.store(ticks(), std::memory_order_relaxed);
    end += static_cast<size_t>(r);
  }
}

StreamConnection* Transport::give_back(StreamWorker& w, StreamConnection* c, bool take_next) {
  const size_t have = w.own_bytes ? c->pending_end - c->pending_start : w.end - w.start;
  const RecordScan s = have == 0
                           ? RecordScan{}
                           : scan_record(w.bytes(*c) + (w.own_bytes ? c->pending_start : w.start), have, max_record());
  const bool whole = s.used || s.too_large;
  if (!w.own_bytes && have > 0) {
    // What is left in the worker's buffer goes with the turn: room for
    // the calls that follow while the connection is busy, only what is
    // left while it waits for the rest of a record.
    const size_t size = whole ? std::max(have, kTurnBuffer) : have;
    auto* q = static_cast<uint8_t*>(malloc(size));
    if (!q) {
      // No room to keep them: the connection ends (its next holder ends it).
      c->ended.store(true);
      shutdown(c->fd, SHUT_RDWR);
    } else {
      memcpy(q, w.data + w.start, have);
      free(c->pending);
      c->pending = q;
      c->pending_start = 0;
      c->pending_end = have;
      c->pending_capacity = size;
    }
  } else if (have == 0) {
    drop_pending(c);  // an idle connection holds no buffer
  } else if (!whole && c->pending_capacity > 2 * have + kTurnBuffer) {
    // Waiting for the rest of a record: what arrived, and no more.
    memmove(c->pending, c->pending + c->pending_start, have);
    c->pending_start = 0;
    c->pending_end = have;
    if (auto* q = static_cast<uint8_t*>(realloc(c->pending, have))) {
      c->pending = q;
      c->pending_capacity = have;
    }
  }
  w.start = w.end = 0;
  w.own_bytes = false;
  // An ended connection goes to epoll too: its socket is shut down, so the
  // next holder comes at once and ends it (the giver may still be serving a
  // call of it).
  if (!whole || c->ended.load()) {
    rearm(c);
    return take_next ? pop_turn() : nullptr;
  }
  if (!take_next) {
    queue_turn(c);
    return nullptr;
  }
  // Behind the turns that wait, and the first of them taken, at once: the
  // queue is as long as before, so nobody needs waking.
  std::lock_guard<std::mutex> g(queue_mu_);
  append_turn(c);
  return first_turn();
}

StreamConnection* Transport::waiting_in_epoll() {
  // While a worker sleeps in epoll it takes what comes there; while there
  // are no more connections than workers, none can wait for one.
  if (sleepers_.load(std::memory_order_relaxed) > 0 || open_count_.load(std::memory_order_relaxed) <= worker_count_ ||
      armed_.load(std::memory_order_relaxed) <= 0)
    return nullptr;
  epoll_event ev{};
  if (epoll_wait(epoll_fd_, &ev, 1, 0) != 1) return nullptr;
  if (ev.data.ptr == nullptr) {
    // The wake-up, meant for a worker asleep: this one takes the turn (or
    // passes the stop on).
    uint64_t v;
    (void)!read(wake_fd_, &v, sizeof v);
    if (workers_stop_.load()) {
      uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
    }
    return pop_turn();
  }
  armed_.fetch_sub(1, std::memory_order_relaxed);
  auto* c = static_cast<StreamConnection*>(ev.data.ptr);
  (void)c->handovers.load(std::memory_order_acquire);
  return c;
}

StreamConnection* Transport::serve_turn(StreamWorker& w, StreamConnection* c) {
  w.own_bytes = c->pending != nullptr;
  if (!w.own_bytes) w.start = w.end = 0;
  RpcRequest* req = w.req;
  for (int round = 1;; ++round) {
    if (c->ended.load(std::memory_order_relaxed)) {
      w.start = w.end = 0;
      w.own_bytes = false;
      end_connection(c);
      return nullptr;
    }
    if (round > 1) {
      // One call per connection per turn: while other turns wait, the
      // connection goes behind them. Otherwise this worker goes on with it,
      // as a hand-over would cost a wake-up. The queue and epoll are looked
      // at in alternation, so that neither waits behind the other.
      w.queue_first = !w.queue_first;
      const bool queued = queued_.load(std::memory_order_relaxed) > 0;
      if (!queued || !w.queue_first)
        if (StreamConnection* other = waiting_in_epoll()) {
          give_back(w, c, false);
          return other;
        }
      if (queued) return give_back(w, c, true);
    }
    Take got = take_call(w, *c, round > 1);
    if (got == Take::ended) {
      w.start = w.end = 0;
      w.own_bytes = false;
      end_connection(c);
      return nullptr;
    }
    if (got == Take::none) return give_back(w, c, false);
    // Calls that take long on average: the connection's turn goes on
    // without this worker while it serves this call, so the next call may
    // run beside it.
    const bool concurrent = c->call_ns.load(std::memory_order_relaxed) >= kConcurrentFromNs;
    if (concurrent) c->refs.fetch_add(1, std::memory_order_relaxed);
    c->serving.fetch_add(1, std::memory_order_relaxed);
    if (concurrent) give_back(w, c, false);
    req->socket = c->fd;
    req->stream = c;
    const Clock::time_point began = Clock::now();
    dispatch_call(req->receive_area, &c->client, req);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    // A sample counts at most twice the threshold: six slow calls in a row
    // make the next ones run side by side, and quick ones preempted on a
    // busy machine (or stopped in a throttled group) do not, as handing
    // each call to another worker costs a wake-up.
    uint32_t ns = static_cast<uint32_t>(std::min<long long>(took, 2 * kConcurrentFromNs));
    uint32_t avg = c->call_ns.load(std::memory_order_relaxed);
    c->call_ns.store(avg - avg / 8 + ns / 8, std::memory_order_relaxed);
    c->serving.fetch_sub(1, std::memory_order_relaxed);
    req->stream = nullptr;
    if (concurrent) {
      release(c);
      return nullptr;
    }
  }
}

StreamConnection* Transport::next_turn(StreamWorker& w) {
  for (;;) {
    if (workers_stop_.load()) return nullptr;
    // Turns waiting in the queue and connections epoll reports ready are
    // taken in alternation, so that neither waits behind the other.
    w.queue_first = !w.queue_first;
    if (w.queue_first)
      if (StreamConnection* c = pop_turn()) return c;
    // Counted asleep before the queue is looked at, as queue_turn looks at
    // the count after it has queued.
    epoll_event ev{};
    int n = 0, timeout = 0;
    if (queued_.load() > 0) {
      n = epoll_wait(epoll_fd_, &ev, 1, 0);
    } else {
      sleepers_.fetch_add(1);
      timeout = queued_.load() > 0 ? 0 : areas_grown(w.req) ? static_cast<int>(kKeepAreas.count() * 1000) : -1;
      n = epoll_wait(epoll_fd_, &ev, 1, timeout);
      sleepers_.fetch_sub(1);
    }
    if (n == 1 && ev.data.ptr != nullptr) {
      armed_.fetch_sub(1, std::memory_order_relaxed);
      auto* c = static_cast<StreamConnection*>(ev.data.ptr);
      (void)c->handovers.load(std::memory_order_acquire);
      return c;
    }
    if (n == 1) {
      if (workers_stop_.load()) {
        // The next worker hears of the stop too.
        uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
        return nullptr;
      }
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof v);
    }
    if (n == 0 && timeout > 0) release_areas(w.req);  // idle for a while
    if (StreamConnection* c = pop_turn()) {
      // More turns than this one wait while others sleep: wake one more.
      if (queued_.load() > 0 && sleepers_.load() > 0) {
        uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
      }
      return c;
    }
  }
}

void Transport::stream_worker(StreamWorker* w) {
  w->req->flags |= REQ_STREAM;
  StreamConnection* c = nullptr;
  for (;;) {
    if (!c) c = next_turn(*w);
    if (!c) break;
    busy_workers_.fetch_add(1, std::memory_order_relaxed);
    c = serve_turn(*w, c);
    busy_workers_.fetch_sub(1, std::memory_order_relaxed);
  }
  free(w->data);
  free_request(w->req);
  delete w;
  std::lock_guard<std::mutex> g(conn_mu_);
  --workers_running_;
  conn_cv_.notify_all();
}

void Transport::start_stream_workers() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  // Edge-triggered: one write wakes one sleeper.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    return;
  }
  const int workers = stream_workers > 0 ? std::min(stream_workers, 1024) : std::clamp(4 * cores_, 16, 64);
  for (int i = 0; i <= workers; ++i) {
    // The last thread keeps the connections' time-outs.
    StreamWorker* w = nullptr;
    if (i < workers) {
      w = new (std::nothrow) StreamWorker;
      if (!w) continue;
      w->req = new_request(rpc_);
      w->data = static_cast<uint8_t*>(malloc(kWorkerBuffer));
      if (!w->req || !w->data) {
        free_request(w->req);
        free(w->data);
        delete w;
        continue;  // a worker without its record is not started
      }
    }
    {
      std::lock_guard<std::mutex> g(conn_mu_);
      ++workers_running_;
      if (w) ++worker_count_;
    }
    bool started = w ? start_thread([this, w] { stream_worker(w); }) : start_thread([this] { housekeeping(); });
    if (!started) {
      if (w) {
        free(w->data);
        free_request(w->req);
        delete w;
      }
      std::lock_guard<std::mutex> g(conn_mu_);
      --workers_running_;
      if (w) --worker_count_;
    }
  }
}

int Transport::running_stream_workers() {
  std::lock_guard<std::mutex> g(conn_mu_);
  return worker_count_;
}

void Transport::housekeeping() {
  const auto period = std::clamp(std::min(idle_timeout, record_timeout) / 4, std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(1000));
  int trimmed_at = 0;
  std::unique_lock<std::mutex> g(conn_mu_);
  while (!tcp_closing_.load()) {
    housekeeper_cv_.wait_for(g, period, [this] { return tcp_closing_.load(); });
    if (tcp_closing_.load()) break;
    // Connections quiet past idle_timeout, or with a record begun and not
    // finished within record_timeout, are shut down: their turn then comes
    // to a worker, which ends them.
    const int64_t now = ticks();
    const int64_t idle = std::chrono::duration_cast<Clock::duration>(idle_timeout).count();
    const int64_t in_record = std::chrono::duration_cast<Clock::duration>(record_timeout).count();
    for (StreamConnection* c = connections_; c; c = c->next) {
      if (c->ended.load(std::memory_order_relaxed) || c->timed_out.load(std::memory_order_relaxed)) continue;
      int64_t began = c->record_began.load(std::memory_order_relaxed);
      bool late = began != 0 && now - began > in_record;
      bool quiet = began == 0 && c->serving.load(std::memory_order_relaxed) == 0 &&
                   now - c->last_bytes.load(std::memory_order_relaxed) > idle;
      if (!late && !quiet) continue;
      (late ? closed_in_record_ : closed_idle_).fetch_add(1);
      c->timed_out.store(true);
      c->ended.store(true);
      shutdown(c->fd, SHUT_RDWR);
    }
    // Many connections gone: what they and their calls took from the
    // allocator goes back to the system.
    if (active_connections_ == 0 ? trimmed_at > 0 : active_connections_ < trimmed_at / 2) {
      g.unlock();
      malloc_trim(0);
      g.lock();
      trimmed_at = active_connections_;
    } else {
      trimmed_at = std::max(trimmed_at, active_connections_);
    }
  }
  --workers_running_;
  conn_cv_.notify_all();
}

void Transport::close_tcp() {
  tcp_closing_.store(true);
  closing_.store(true);
  int fd = listen_fd_.exchange(-1);
  int fd6 = listen6_fd_.exchange(-1);
  // shutdown wakes accept
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (fd6 >= 0) shutdown(fd6, SHUT_RDWR);
  std::unique_lock<std::mutex> g(conn_mu_);
  housekeeper_cv_.notify_all();
  // Every connection's turn comes to a worker, which ends it; calls in
  // progress end first (bounded wait).
  for (StreamConnection* c = connections_; c; c = c->next) {
    c->ended.store(true);
    shutdown(c->fd, SHUT_RDWR);
  }
  if (epoll_fd_ >= 0) conn_cv_.wait_for(g, std::chrono::seconds(2), [this] { return active_connections_ == 0; });
  workers_stop_.store(true);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  conn_cv_.wait_for(g, std::chrono::seconds(5), [this] { return workers_running_ == 0; });
  const bool all_ended = workers_running_ == 0;
  if (all_ended) {
    // Turns no worker took: their connections go now.
    std::vector<StreamConnection*> left;
    for (StreamConnection* c = connections_; c; c = c->next) left.push_back(c);
    connections_ = nullptr;
    for (StreamConnection* c : left) {
      close(c->fd);
      delete c;
    }
    active_connections_ = 0;
    open_count_.store(0);
    queue_head_ = queue_tail_ = nullptr;
    queued_.store(0);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    worker_count_ = 0;
  }
  g.unlock();
  if (fd >= 0 || fd6 >= 0) {
    usleep(20000);  // let the listeners leave accept before the numbers are reused
    if (fd >= 0) close(fd);
    if (fd6 >= 0) close(fd6);
  }
}

void Transport::send_record(RpcRequest* req, size_t length) {
  if (length > req->reply_capacity) length = req->reply_capacity;
  if (req->socket < 0) return;
  if (req->flags & REQ_STREAM) {
    xdr_put_long(&req->record_mark, static_cast<uint32_t>(length) | 0x80000000u);
    std::unique_lock<std::mutex> whole;
    if (req->stream) whole = std::unique_lock<std::mutex>(req->stream->send_mu);
    // The record mark and the reply leave in one system call.
    iovec iov[2] = {{&req->record_mark, 4}, {req->reply_area, length}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    size_t left = length + 4;
    while (left > 0) {
      ssize_t n = sendmsg(req->socket, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      left -= static_cast<size_t>(n);
      // A partial send: what is left of the two pieces.
      while (n > 0 && m.msg_iovlen > 0) {
        size_t step = std::min<size_t>(static_cast<size_t>(n), m.msg_iov[0].iov_len);
        m.msg_iov[0].iov_base = static_cast<uint8_t*>(m.msg_iov[0].iov_base) + step;
        m.msg_iov[0].iov_len -= step;
        n -= static_cast<ssize_t>(step);
        if (m.msg_iov[0].iov_len == 0) {
          ++m.msg_iov;
          --m.msg_iovlen;
        }
      }
    }
    return;
  }
  const platform::SocketAddress& to = req->peer;
  if (to.host().empty()) return;
  iovec iov{req->reply_area, length};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to.get());
  m.msg_namelen = to.length;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // From the address the call went to (a floating address moves between
  // nodes; the socket is bound to every address). The family is the
  // socket's: an IPv4 client of the IPv6 socket (none while it is IPv6
  // only) would be answered without it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  const int family = to.get()->sa_family;
  if (family == AF_INET && req->local_address.is_v4()) {
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = req->local_address.v4_wire();
    put_control(&m, control, IPPROTO_IP, IP_PKTINFO, info);
  } else if (family == AF_INET6 && req->local_address.is_v6()) {
    in6_pktinfo info{};
    info.ipi6_addr = req->local_address.v6_address();
    info.ipi6_ifindex = req->local_interface;
    put_control(&m, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
  sendmsg(req->socket, &m, 0);
}

void Transport::drop_registration(uint32_t program_wire) {
  std::lock_guard<std::mutex> g(pmap_mu_);
  for (auto& row : rows_)
    if (row.program == program_wire) row.program = REMOVED;
}

}  // namespace rpc
