// The status monitor: the state counter kept in stat.dat and stat.bak across
// restarts, the restart notices to the hosts that held locks here, the NSM
// procedures that reach the server, and the callback client that carries
// every call the server makes to clients (lock-granted callbacks, the lock
// manager's asynchronous results, restart notices), each to a port it first
// asks of the client's portmapper.
//
// Locks: the callback lock guards the queue, the port cache and the state
// files; the sender and receiver threads meet only through them.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "export_lock/lock_table.h"
#include "platform/system/ip_address.h"
#include "platform/system/sync.h"
#include "rpc/program.h"
#include "rpc/request.h"

namespace platform {
class NtFileSystem;
}

namespace export_lock {

constexpr uint32_t NSM_PROGRAM = 100024;
constexpr uint32_t NLM_PROGRAM = 100021;
constexpr uint32_t SM_NOTIFY = 6;
constexpr uint32_t NLMPROC_GRANTED_MSG = 10;
// How long after a start with hosts to notify lock requests that are no
// reclaims, and unlocks, are refused (seconds).
constexpr uint32_t GRACE_SECONDS = 4;

// One queued outgoing call.
struct CallbackMessage {
  platform::IpAddress host;   // IPv4 or IPv6: the call goes by that family
  std::vector<uint8_t> body;  // the call's XDR arguments
  uint32_t last_sent = 0;     // seconds; 0: never, or due now
  uint32_t xid = 0;           // 0: none yet
  uint32_t procedure = 0, version = 0, program = 0;
  uint16_t port = 0;  // host order; 0: not known
  uint16_t send_count = 0;
  uint32_t queued_at = 0;  // seconds
  // An IPv6 host's port is asked of its rpcbind for netid udp6
  // (RPCBPROC_GETADDR); set when that named none, so that PMAPPROC_GETPORT
  // (version 2, which answers the udp port) is asked instead.
  bool getport_v2 = false;
};

struct PortCacheEntry {
  platform::IpAddress host;
  uint32_t program;
  uint16_t port;  // 0: not known
};

struct NsmEnv {
  platform::NtFileSystem& nt;
  // The NT directory of stat.dat and stat.bak (the Installation Directory
  // without a trailing backslash); empty when it cannot be read.
  std::string state_directory;
  LockSync& sync;  // callback_lock
  platform::Event& sender_event;
  LockTable& locks;
  // Where clients' portmappers listen (111; tests move it).
  uint16_t portmapper_port = 111;
  // The host name used as mon_name and caller_name; empty: gethostname.
  std::string host_name;
};

class ClientRelease;

class StatusMonitor {
 public:
  explicit StatusMonitor(NsmEnv env);
  // Stops the sender and receiver threads.
  ~StatusMonitor();
  StatusMonitor(const StatusMonitor&) = delete;
  StatusMonitor& operator=(const StatusMonitor&) = delete;

  // The start: reads and advances the state counter, queues a restart
  // notice to every host recorded by the previous run, opens the callback
  // socket and starts the sender and receiver threads. Once.
  void start_status_monitor();

  // The NSM state number: 2 x counter + 1.
  uint32_t state_number() const { return 2 * counter_ + 1; }
  uint32_t counter() const { return counter_; }
  // Whether the counter was advanced and written at this start (a state
  // that no earlier run used).
  bool counter_advanced() const { return advanced_; }
  const std::string& host_name() const { return host_name_; }

  // Whether lock requests without reclaim and unlocks are refused now (the
  // grace period after a restart with hosts to notify). Once the period is
  // over, the first call deletes stat.bak and ends the notification state.
  bool in_grace_period();
  bool notification_pending() const { return pending_.load(); }

  // Puts a message at the front of the queue and wakes the sender.
  void queue_callback(CallbackMessage m);
  // Forgets the ports of every port-cache entry of a host.
  void rearm_callback(const platform::IpAddress& host);
  // Makes sure a port-cache entry for (host, program) exists; creating one
  // for the lock manager records the host in stat.dat.
  void ensure_port_entry(const platform::IpAddress& host, uint32_t program);
  // A repeat of an asynchronous request: when a result message of
  // `procedure` to `host` whose body begins with the cookie is queued, it is
  // sent again and true is returned.
  bool resend_result(const platform::IpAddress& host, uint32_t procedure, const uint8_t* cookie,
                     uint32_t cookie_length);
  // Drops the queued granted callback whose body begins with the cookie.
  void drop_granted(const platform::IpAddress& host, const uint8_t* cookie, uint32_t cookie_length);

  // What a restart notice from a client releases (the lock manager; set
  // at start, before calls are served).
  void set_client_release(ClientRelease* release) { release_ = release; }
  ClientRelease* client_release() const { return release_; }

  // For tests and lists: the queue and the port cache, copied.
  std::vector<CallbackMessage> queued();
  std::vector<PortCacheEntry> port_cache();
  uint16_t callback_port() const;

 private:
  void sender_loop();
  void receiver_loop();
  // One pass of the sender over the queue (callback lock held).
  void send_pass(uint32_t now);
  void send_getport(CallbackMessage& m, uint32_t now);
  void send_call(const CallbackMessage& m, uint32_t now);
  void handle_reply(const uint8_t* data, size_t length, const platform::IpAddress& from);
  // The callback socket of the host's family (-1: none).
  int socket_for(const platform::IpAddress& host) const { return host.is_v6() ? socket6_ : socket_; }
  // Sends `length` bytes to host:port on the socket of its family.
  void send_to(const platform::IpAddress& host, uint16_t port, const uint8_t* data, size_t length);
  uint32_t next_xid();
  PortCacheEntry* find_port(const platform::IpAddress& host, uint32_t program);
  void record_monitored_host(const platform::IpAddress& host);
  std::string state_path(const char* name) const;

  NsmEnv env_;
  ClientRelease* release_ = nullptr;
  std::string host_name_;
  uint32_t counter_ = 0;
  bool advanced_ = false;
  uint32_t start_time_ = 0;
  std::atomic<bool> pending_{false};  // set by the start
  uint32_t xid_counter_ = 0;
  std::list<CallbackMessage> queue_;      // front: newest
  std::list<PortCacheEntry> port_cache_;  // front: newest
  // The sockets of the calls to clients: IPv4, and IPv6 where the host
  // has it (a callback goes by the family of its client).
  int socket_ = -1;
  int socket6_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread sender_;
  std::thread receiver_;
};

// What a restart notice releases: everything a client address holds here,
// its blocked requests included (the lock manager implements it).
class ClientRelease {
 public:
  virtual ~ClientRelease() = default;
  virtual void release_client(const platform::IpAddress& client_address) = 0;
};

// The status monitor program (100024, version 1), served for `monitor`:
// SM_NOTIFY and SM_SIMU_CRASH release everything the calling address holds
// here, through the monitor's client_release.
rpc::ProgramVersions nsm_program(StatusMonitor& monitor);

}  // namespace export_lock
