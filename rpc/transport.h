// The transports: a UDP socket and a TCP listener on port 2049 for IPv4,
// and another pair for IPv6 (IPV6_V6ONLY: IPv4 keeps its own), eight UDP
// workers on each UDP socket, TCP connections with RPC record marking
// served by a fixed set of workers over epoll (no thread per connection: a
// worker takes a connection whose turn it is, serves one call of it, and
// the connection goes behind the others that wait for a turn), and the
// registration of the server's programs with the portmapper on 127.0.0.1
// port 111. TCP connections are bounded: at most connection_cap() at once
// (one past it is closed as soon as it is accepted), each closed when it
// has sent no call for idle_timeout or has sent part of a record and not
// the rest within record_timeout, so that descriptors stay for files.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/ip_address.h"

namespace platform {
class Rpcbind;
}

namespace rpc {

struct RpcRequest;
struct StreamConnection;
class RpcServer;

constexpr int UDP_WORKERS = 8;
constexpr int REGISTRATION_ROWS = 20;
constexpr uint32_t IPPROTO_UDP_NUM = 17;
constexpr uint32_t IPPROTO_TCP_NUM = 6;
// Descriptors kept from TCP connections for open files, the state files,
// directory scans and the server's own sockets.
constexpr int DESCRIPTOR_RESERVE = 512;
constexpr int DEFAULT_MAX_CONNECTIONS = 16384;

// The netids a row is registered under, by the row's protocol. A row of
// protocol P goes to rpcbind once for every netid of P listed here.
struct RegistrationNetid {
  uint32_t protocol;
  const char* netid;
};
// The IPv6 netids are registered only where the host has IPv6.
constexpr RegistrationNetid REGISTRATION_NETIDS[] = {
    {IPPROTO_UDP_NUM, "udp"},
    {IPPROTO_TCP_NUM, "tcp"},
    {IPPROTO_UDP_NUM, "udp6"},
    {IPPROTO_TCP_NUM, "tcp6"},
};
inline bool ipv6_netid(const char* netid) {
  const std::string n(netid);
  return n.size() > 1 && n.back() == '6';
}

// Whether this host can make IPv6 sockets at all (false when the kernel
// has no IPv6: socket fails with EAFNOSUPPORT).
bool host_has_ipv6();

// Raises the soft descriptor limit to the hard one; returns the limit now
// in force.
int raise_descriptor_limit();

// One row of the registration table, words in wire order.
struct PortRegistration {
  uint32_t program;  // 0xFFFFFFFF: removed
  uint32_t version;
  uint32_t protocol;
  uint32_t port;
};

// Whether a thread tries its socket before it sleeps, from how its client
// has sent so far (see kSpinWindow in transport.cpp).
struct SpinTries {
  bool quick = false;  // the last call came within kQuickGap
  uint8_t skip = 0;    // waits left before the next try
  uint8_t backoff = 0;
  bool due();
  // After a try: when nothing came, the next 1, 2, 4 ... 64 waits sleep.
  void tried(bool came);
};

// What the transport asks of the server that owns it.
class TransportOwner {
 public:
  virtual ~TransportOwner() = default;
  // True once a stop is in progress: listener failures are then expected.
  virtual bool stop_in_progress() const = 0;
  // listen or accept failed outside a stop (the owner stops the service).
  virtual void listener_failed() = 0;
  // Gives a record bound to this server what the serving subsystems find
  // in it (their environments); called once per record, after init_request.
  virtual void prepare_request(RpcRequest* req) = 0;
};

class Transport {
 public:
  Transport(RpcServer& rpc, TransportOwner& owner);
  ~Transport();

  // The port served (2049) and the portmapper address (127.0.0.1:111);
  // tests change them before starting.
  uint16_t port = 2049;
  sockaddr_in portmapper{};
  // Who registrations go to: the system's rpcbind at `portmapper` when
  // none is set (tests set one of their own).
  platform::Rpcbind* rpcbind = nullptr;
  // Bounds of TCP connections; start-up sets them from the settings before
  // start_server_threads.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(6)};
  std::chrono::milliseconds record_timeout{std::chrono::seconds(30)};
  int max_connections = DEFAULT_MAX_CONNECTIONS;
  // Workers serving TCP connections; 0: four times the cores, 16 to 64.
  // Tests set it before start_server_threads.
  int stream_workers = 0;

  // The connections served at once: max_connections, and no more than the
  // descriptor limit leaves after DESCRIPTOR_RESERVE (at least 1).
  int connection_cap() const;
  // Connections open now, and those closed for each reason since start.
  int open_connections();
  uint64_t closed_idle() const { return closed_idle_.load(); }
  uint64_t closed_in_record() const { return closed_in_record_.load(); }
  uint64_t refused_connections() const { return refused_.load(); }

  // Creates the UDP sockets (IPv4, then IPv6 on the same port) and binds
  // them; failures are not reported (udp_socket() stays -1; udp6_socket()
  // too, with ipv6_error() saying why).
  void open_udp_socket();
  // Wakes the UDP workers (they end) and closes the sockets.
  void close_udp_socket();
  int udp_socket() const { return udp_[0].fd.load(); }
  int udp6_socket() const { return udp_[1].fd.load(); }
  // errno of the failed UDP bind and TCP listen, 0 when they succeeded.
  int udp_error() const { return udp_errno_; }
  int tcp_error() const { return tcp_errno_; }
  // errno of the first IPv6 socket that could not be made or bound (the
  // UDP or the TCP one), 0 when both serve; EAFNOSUPPORT: no IPv6 here.
  int ipv6_error() const { return ipv6_errno_; }
  // Whether the IPv6 sockets serve (both the UDP and the TCP one).
  bool serves_ipv6() const { return udp6_socket() >= 0 && tcp6_bound_port() != 0; }

  // Starts the TCP listener threads (IPv4, IPv6), then eight UDP workers
  // per UDP socket. When the IPv4 listen or an accept fails, the owner
  // hears of it unless it is stopping.
  void start_server_threads();
  // Stops accepting and closes the listeners and every connection (used
  // at stop and by tests).
  void close_tcp();
  uint16_t tcp_bound_port() const { return tcp_port_.load(); }
  uint16_t tcp6_bound_port() const { return tcp6_port_.load(); }
  uint16_t udp_bound_port() const;

  // Sends `length` bytes of the reply: one datagram on UDP; on TCP the
  // record mark followed by the reply in one send.
  // The datagram goes to req->peer.
  static void send_record(RpcRequest* req, size_t length);

  // Registers every row that is not removed and not the portmapper's own,
  // under each netid of its protocol, reading every answer, and remembers
  // what rpcbind accepted. Returns what went wrong, for the log: one line
  // when rpcbind does not answer (nothing more is sent to it), one per
  // registration it refused; empty when all were accepted.
  std::vector<std::string> register_programs();
  // Unregisters exactly what register_programs of this process registered,
  // and forgets it; a second call sends nothing.
  void unregister_programs();
  // Takes back what is registered under `netid` (an IPv6 socket that
  // could not be made after all), and forgets it.
  void unregister_netid(const char* netid);
  // What is registered now: "program version netid" per registration.
  std::vector<std::string> registered() const;
  // Marks every row of `program_wire` (wire order) removed.
  void drop_registration(uint32_t program_wire);
  const PortRegistration* rows() const { return rows_; }

  // Workers serving TCP connections now (0 before start and after close_tcp).
  int running_stream_workers();

 private:
  struct StreamWorker;
  enum class Take { call, none, ended };
  // A connection's turn is held by one worker at a time, or waits in epoll
  // (armed one-shot) or in the queue of turns; its holder alone reads its
  // socket and its bytes.
  void add_connection(int fd, const platform::SocketAddress& client);
  void start_stream_workers();
  // The largest TCP record served.
  size_t max_record() const;
  // The next record of the held connection into the worker's request
  // (call), none yet (its socket has no more bytes now), or ended (closed,
  // broken, too large). patient: its socket may be tried for a while.
  Take take_call(StreamWorker& w, StreamConnection& c, bool patient);
  // Serves the turn of c; returns a turn the worker took meanwhile (to be
  // served next), or null.
  StreamConnection* serve_turn(StreamWorker& w, StreamConnection* c);
  // The worker gives c's turn back: c's bytes left over go with it, and c
  // waits in the queue (a whole record is at hand) or in epoll.
  // take_next: c goes behind the turns that wait, and the first of them is
  // returned (null when none waits).
  StreamConnection* give_back(StreamWorker& w, StreamConnection* c, bool take_next);
  void rearm(StreamConnection* c);
  void queue_turn(StreamConnection* c);
  StreamConnection* pop_turn();
  // The queue's two ends, under queue_mu_.
  void append_turn(StreamConnection* c);
  StreamConnection* first_turn();
  // A connection that waits in epoll while no worker sleeps there, or null.
  StreamConnection* waiting_in_epoll();
  // The next turn to serve (sleeping when there is none), or null once the
  // workers stop.
  StreamConnection* next_turn(StreamWorker& w);
  void stream_worker(StreamWorker* w);
  // The turn's holder ends c: no more calls; it goes with its last holder.
  void end_connection(StreamConnection* c);
  void release(StreamConnection* c);
  // Closes connections past their time-outs; gives memory back once many
  // connections have gone.
  void housekeeping();
  // The UDP sockets, IPv4 (0) and IPv6 (1), each with its workers' state.
  struct UdpSocket {
    std::atomic<int> fd{-1};
    // When the socket's last call came (steady clock ticks), whether a
    // worker is trying it, and that worker's tries (quick: the gate is
    // last_call).
    std::atomic<int64_t> last_call{0};
    std::atomic<bool> trying{false};
    SpinTries spin{true};
  };
  void udp_worker(UdpSocket* udp, RpcRequest* req);
  // Accepts on `fd` (the IPv4 or the IPv6 listener); `primary`: the IPv4
  // one, whose failure the owner hears of.
  void tcp_listener(int fd, bool primary);
  // Makes one listening TCP socket of `family` on `port`; -1 (errno set)
  // when it cannot.
  int open_listener(int family, uint16_t port);
  void start_udp_workers(UdpSocket* udp);
  platform::Rpcbind& rpcbind_client();

  RpcServer& rpc_;
  TransportOwner& owner_;
  PortRegistration rows_[REGISTRATION_ROWS];
  int udp_errno_ = 0;
  int tcp_errno_ = 0;
  int ipv6_errno_ = 0;
  UdpSocket udp_[2];
  std::atomic<int> listen_fd_{-1}, listen6_fd_{-1};
  std::atomic<uint16_t> tcp_port_{0}, tcp6_port_{0};
  std::atomic<bool> closing_{false};
  std::atomic<int> udp_running_{0};
  // Threads trying their socket for a while before they sleep, and how many
  // may; take_spinner counts one more when that many do not yet and fewer
  // TCP workers are busy than there are cores (polling only while cores are
  // idle).
  bool take_spinner();
  // The socket tried through receive when spin says so and a place is free:
  // what receive last returned, or -1 when it was not tried.
  template <typename Receive>
  ssize_t receive_trying(SpinTries& spin, Receive receive);
  std::atomic<int> spinners_{0};
  int max_spinners_ = 1, cores_ = 1;
  std::mutex conn_mu_;
  // The open connections (a list through the connections themselves).
  StreamConnection* connections_ = nullptr;
  int active_connections_ = 0;
  std::atomic<int> open_count_{0};
  int workers_running_ = 0;  // TCP workers and the housekeeper
  int cap_ = 1;
  std::atomic<uint64_t> closed_idle_{0}, closed_in_record_{0}, refused_{0};
  std::condition_variable_any conn_cv_, housekeeper_cv_;
  // TCP: the epoll set of the connections waiting for data (and the
  // wake-up), the turns waiting in the queue, and how the workers stand.
  int epoll_fd_ = -1, wake_fd_ = -1;
  int worker_count_ = 0;
  std::atomic<bool> tcp_closing_{false}, workers_stop_{false};
  std::mutex queue_mu_;
  StreamConnection *queue_head_ = nullptr, *queue_tail_ = nullptr;
  std::atomic<int> queued_{0}, sleepers_{0}, busy_workers_{0};
  // Turns armed in epoll (taken there when waiting_in_epoll looks).
  std::atomic<int> armed_{0};
  // Registrations: the system's client when none is given, and what this
  // process registered.
  struct Registered {
    uint32_t program, version;  // host order
    const char* netid;
    uint16_t port;
  };
  std::unique_ptr<platform::Rpcbind> own_rpcbind_;
  std::vector<Registered> registered_;
  mutable std::mutex pmap_mu_;
};

}  // namespace rpc
