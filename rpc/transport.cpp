#include "rpc/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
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

// Connection threads need little stack: the request record is on the heap.
constexpr size_t kThreadStack = 256 * 1024;
// Calls of one TCP connection served at once (a thread and a request
// record each), and how long a thread beyond the first stays unneeded
// before it ends.
constexpr int kCallsPerConnection = 16;
constexpr std::chrono::seconds kSpareThreadIdle{5};
// Handing a connection's next call to another thread costs a wake-up and a
// thread switch, some microseconds: a connection whose calls take less on
// average is served by one thread, its pipelined calls in order from the
// bytes already received; from this average on, calls run side by side.
constexpr uint32_t kConcurrentFromNs = 40000;
// A client with one call in flight sends its next call as soon as the reply
// reaches it, often within some tens of microseconds. A thread that sleeps in
// poll or recv meanwhile takes about as long again to wake (36 us on a
// virtual machine), and the wake-up costs more CPU than the wait. So a thread
// whose last call came within kQuickGap of its wait tries its socket without
// sleeping for up to kSpinWindow first; one whose client has gone quiet
// sleeps at once, and one whose tries came to nothing tries again only after
// 1, 2, 4 ... 64 waits (SpinTries). At most a quarter of the cores try at any
// time, and none while more connections are quick than there are cores: then
// the cores are better spent on those clients' calls than on waiting for any
// one of them.
constexpr std::chrono::microseconds kSpinWindow{100};
constexpr std::chrono::microseconds kQuickGap{500};
// How long a connection may be quiet before the areas a large call grew
// go back.
constexpr std::chrono::seconds kKeepAreas{1};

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

// The bytes a connection has received but not yet taken: one recv usually
// brings a whole call (record mark and body), and pipelined calls arrive
// together, so a call costs one receive instead of two.
struct ConnectionBuffer {
  static constexpr size_t kSize = 16384;
  uint8_t data[kSize];
  size_t start = 0, end = 0;
};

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

// Waits until fd has bytes (or its end) to read; false once the deadline
// has passed, or on a failure of the wait.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Why a connection's read ended.
enum class ReadEnd { done, closed, timed_out };

// Reads exactly n bytes into p by the deadline. Bytes beyond the buffer's
// size go straight to p once the buffer is empty.
ReadEnd read_exact(int fd, ConnectionBuffer& b, uint8_t* p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (b.start == b.end) {
      b.start = b.end = 0;
      if (!wait_readable(fd, deadline)) return ReadEnd::timed_out;
      if (n >= ConnectionBuffer::kSize) {
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return ReadEnd::closed;
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      ssize_t r = recv(fd, b.data, ConnectionBuffer::kSize, MSG_DONTWAIT);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) return ReadEnd::closed;
      b.end = static_cast<size_t>(r);
    }
    size_t take = std::min(n, b.end - b.start);
    memcpy(p, b.data + b.start, take);
    b.start += take;
    p += take;
    n -= take;
  }
  return ReadEnd::done;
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
  if (quick_connections_.load(std::memory_order_relaxed) > cores_) return false;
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
      if (active_connections_ >= cap_) {
        close(c);
        refused_.fetch_add(1);
        continue;
      }
    }
    RpcRequest* req = new_request(rpc_);
    if (!req) {
      close(c);
      continue;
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
    req->socket = c;
    req->flags |= REQ_STREAM;
    {
      std::lock_guard<std::mutex> g(conn_mu_);
      connections_.insert(c);
      ++active_connections_;
    }
    if (!start_thread([this, c, client, req] { serve_connection(c, client, req); })) {
      std::lock_guard<std::mutex> g(conn_mu_);
      connections_.erase(c);
      --active_connections_;
      close(c);
      free_request(req);
    }
  }
}

// One TCP connection: its socket, the bytes received and not yet taken,
// and the threads serving its calls. One thread at a time holds the read
// side and takes the next record; the others run the calls they took, so a
// slow call does not hold up the calls behind it. Replies leave whole, one
// at a time, in the order the calls end (RPC matches them by xid).
struct StreamConnection {
  int fd = -1;
  platform::SocketAddress client;
  std::mutex send_mu;  // one record on the socket at a time
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;  // a thread holds the read side
  bool ended = false;    // no more calls: closed, timed out or broken
  int threads = 0;       // threads serving this connection
  int waiting = 0;       // of them, those waiting for the read side
  // A running average of the time its calls take (nanoseconds, weight 1/8).
  std::atomic<uint32_t> call_ns{0};
  ConnectionBuffer buf;  // touched only by the holder of the read side
  SpinTries spin;        // read side; spin.quick through set_quick
};

void Transport::serve_connection(int fd, const platform::SocketAddress& client, RpcRequest* req) {
  auto* conn = new (std::nothrow) StreamConnection;
  if (!conn) {
    free_request(req);
    end_connection(fd);
    return;
  }
  conn->fd = fd;
  conn->client = client;
  conn->threads = 1;
  serve_calls(conn, req);
}

void Transport::set_quick(StreamConnection* conn, bool quick) {
  if (conn->spin.quick == quick) return;
  conn->spin.quick = quick;
  quick_connections_.fetch_add(quick ? 1 : -1, std::memory_order_relaxed);
}

Transport::ReadOutcome Transport::read_call(StreamConnection* conn, RpcRequest* req) {
  ConnectionBuffer& buf = conn->buf;
  const int fd = conn->fd;
  // Between calls the connection may stay quiet for idle_timeout; once a
  // record has begun, all of it must come within record_timeout.
  if (buf.start == buf.end) {
    buf.start = buf.end = 0;
    const Clock::time_point waited_from = Clock::now();
    ssize_t r = receive_trying(conn->spin, [&] { return recv(fd, buf.data, ConnectionBuffer::kSize, MSG_DONTWAIT); });
    // The socket's end or a failure: the wait below and the reads report it.
    const bool came = r > 0;
    if (came) buf.end = static_cast<size_t>(r);
    // Areas grown for large calls are kept while the client goes on; once
    // it has been quiet for a moment they go back.
    const Clock::time_point idle_until = waited_from + idle_timeout;
    bool ready = came || (areas_grown(req) && wait_readable(fd, std::min(idle_until, waited_from + kKeepAreas)));
    if (!ready) {
      release_areas(req);
      if (!wait_readable(fd, idle_until)) {
        if (!closing_.load()) closed_idle_.fetch_add(1);
        return ReadOutcome::ended;
      }
    }
    set_quick(conn, Clock::now() - waited_from < kQuickGap);
  }
  const Clock::time_point deadline = Clock::now() + record_timeout;
  // NFS 3 may send WRITEs of the stream transfer size; other calls stay
  // within the record's own area (the dispatch refuses larger ones).
  const size_t max_record =
      rpc_.stream_transfer_size > LARGEST_TRANSFER
          ? std::min(MAX_TCP_RECORD, CALL_HEADER_MAX + WRITE3_FIELDS + size_t{rpc_.stream_transfer_size})
          : RECEIVE_AREA_SIZE;
  size_t total = 0;
  ReadEnd end = ReadEnd::done;
  for (;;) {
    uint8_t hdr[4];
    if ((end = read_exact(fd, buf, hdr, 4, deadline)) != ReadEnd::done) break;
    uint32_t mark = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
    uint32_t frag = mark & 0x7FFFFFFFu;
    if (total + frag > max_record) {
      end = ReadEnd::closed;
      break;
    }
    // The receive area grows with what arrives, never ahead of it by more
    // than its own size: a record mark alone holds no memory.
    uint32_t left = frag;
    while (left > 0 && end == ReadEnd::done) {
      if (total == req->receive_capacity &&
          !grow_receive_area(req, std::min<size_t>(max_record, size_t{req->receive_capacity} * 2), total)) {
        end = ReadEnd::closed;
        break;
      }
      size_t take = std::min<size_t>(left, req->receive_capacity - total);
      end = read_exact(fd, buf, req->receive_area + total, take, deadline);
      total += take;
      left -= static_cast<uint32_t>(take);
    }
    if (end != ReadEnd::done) break;
    if (mark & 0x80000000u) break;
  }
  if (end == ReadEnd::timed_out && !closing_.load()) closed_in_record_.fetch_add(1);
  if (end != ReadEnd::done) return ReadOutcome::ended;
  req->receive_length = static_cast<uint32_t>(total);
  return ReadOutcome::call;
}

void Transport::serve_calls(StreamConnection* conn, RpcRequest* req) {
  req->socket = conn->fd;
  req->flags |= REQ_STREAM;
  req->stream = conn;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(conn->mu);
      ++conn->waiting;
      bool spare = false;
      while (!conn->ended && conn->reading) {
        // A thread the connection has not needed for a while goes.
        if (conn->cv.wait_for(g, kSpareThreadIdle) == std::cv_status::timeout && !conn->ended && conn->reading) {
          spare = true;
          break;
        }
      }
      --conn->waiting;
      if (spare || conn->ended) break;
      conn->reading = true;
    }
    ReadOutcome got = read_call(conn, req);
    bool spawn = false;
    {
      std::lock_guard<std::mutex> g(conn->mu);
      conn->reading = false;
      if (got != ReadOutcome::call) {
        conn->ended = true;
        conn->cv.notify_all();
        break;
      }
      if (conn->call_ns.load(std::memory_order_relaxed) < kConcurrentFromNs) {
        // Quick calls: this thread serves the next one too.
      } else if (conn->waiting > 0) {
        conn->cv.notify_one();  // the next record goes to a thread at hand
      } else if (conn->buf.start != conn->buf.end && conn->threads < kCallsPerConnection) {
        // The client has sent more calls than there are threads to take
        // them: one more thread for this connection.
        ++conn->threads;
        spawn = true;
      }
    }
    if (spawn) add_connection_thread(conn);
    const Clock::time_point began = Clock::now();
    dispatch_call(req->receive_area, &conn->client, req);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    uint32_t ns = static_cast<uint32_t>(std::min<long long>(took, 1000000000));
    uint32_t avg = conn->call_ns.load(std::memory_order_relaxed);
    conn->call_ns.store(avg - avg / 8 + ns / 8, std::memory_order_relaxed);
  }
  free_request(req);
  bool last = false;
  {
    std::lock_guard<std::mutex> g(conn->mu);
    last = --conn->threads == 0;
  }
  if (!last) return;
  // The last thread of the connection: no call of it is in progress, so the
  // socket can go.
  set_quick(conn, false);
  int fd = conn->fd;
  delete conn;
  end_connection(fd);
}

void Transport::add_connection_thread(StreamConnection* conn) {
  RpcRequest* extra = new_request(rpc_);
  if (extra && start_thread([this, conn, extra] { serve_calls(conn, extra); })) return;
  free_request(extra);
  // Never the last thread: the caller still serves the connection.
  std::lock_guard<std::mutex> g(conn->mu);
  --conn->threads;
}

void Transport::end_connection(int fd) {
  // Notified under the lock: once close_tcp sees the count at 0 and leaves,
  // this thread no longer touches the transport, which may then go away.
  bool last = false;
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    if (connections_.erase(fd)) close(fd);
    last = --active_connections_ == 0;
    conn_cv_.notify_all();
  }
  // The last connection gone: what the connections' threads took from the
  // allocator goes back to the system (it keeps per-thread arenas).
  if (last) malloc_trim(0);
}

void Transport::close_tcp() {
  closing_.store(true);
  int fd = listen_fd_.exchange(-1);
  int fd6 = listen6_fd_.exchange(-1);
  // shutdown wakes accept
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (fd6 >= 0) shutdown(fd6, SHUT_RDWR);
  std::unique_lock<std::mutex> g(conn_mu_);
  for (int c : connections_) shutdown(c, SHUT_RDWR);
  // Connection threads end once their receive fails; wait for them (bounded).
  conn_cv_.wait_for(g, std::chrono::seconds(2), [this] { return active_connections_ == 0; });
  for (int c : connections_) close(c);
  connections_.clear();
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
