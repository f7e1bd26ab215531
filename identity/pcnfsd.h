// The PC-NFS daemon program (150001): version 2 in pcnfsd2_dispatch, every
// other version in pcnfsd1_dispatch (which serves version 1 only). NULL,
// INFO, AUTH and MAPID are answered here; the printing procedures are in
// pcnfsd_print.h.
//
// AUTH logs the user on through the logon client (interactive first, then
// network) and answers the uid the identity maps give the account and gids
// from the token's groups. A logon can take seconds (a PAM stack waits
// after a wrong password), so on UDP, where the workers also serve NFS,
// logons run on threads of their own: the call is copied, the worker goes
// back to its socket, and the logon thread sends the reply. At most
// `logons_in_flight` logons are admitted (running or waiting); a call
// beyond that is answered AUTH_RES_FAIL at once. On TCP the connection's
// own thread waits for the logon, under the same bound. One client address
// has at most `logons_per_host` of them; more from it are answered
// AUTH_RES_FAIL at once, so a host sending wrong passwords cannot take the
// slots of others. A failed logon's answer waits the delay the PAM stack
// asks for on a thread of its own (DelayedReplies), holding neither a logon
// thread nor a slot.
//
// Passwords are wiped from the call's bytes once the logon has them, and
// are never logged or kept.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "identity/identity_maps.h"
#include "identity/logon.h"
#include "platform/files/nt_file_system.h"
#include "platform/system/messages.h"
#include "rpc/program.h"
#include "rpc/request.h"

namespace identity {

// PCNFSD procedures.
enum PcnfsdProc : uint32_t {
  PCNFSD_NULL = 0,
  PCNFSD_AUTH = 1,
  PCNFSD_PR_INIT = 2,
  PCNFSD_PR_START = 3,
  PCNFSD2_INFO = 1,
  PCNFSD2_PR_LIST = 4,
  PCNFSD2_PR_QUEUE = 5,
  PCNFSD2_PR_STATUS = 6,
  PCNFSD2_PR_CANCEL = 7,
  PCNFSD2_PR_ADMIN = 8,
  PCNFSD2_PR_REQUEUE = 9,
  PCNFSD2_PR_HOLD = 10,
  PCNFSD2_PR_RELEASE = 11,
  PCNFSD2_MAPID = 12,
  PCNFSD2_AUTH = 13,
  PCNFSD2_ALERT = 14,
};
constexpr uint32_t AUTH_RES_OK = 0;
constexpr uint32_t AUTH_RES_FAIL = 2;
constexpr uint32_t MAP_RES_OK = 0;
constexpr uint32_t MAP_RES_UNKNOWN = 1;
constexpr uint32_t PCNFSD_UMASK = 077;  // the default umask: the word 63
constexpr uint32_t MAX_EXTRA_GIDS = 16;
constexpr size_t PCNFSD_FACILITIES = 15;
// What INFO reports for each version 2 procedure (-1: not supported).
extern const int32_t pcnfsd_facilities[PCNFSD_FACILITIES];

// What printing asks of the export table, which sits above this layer.
class PrinterExports {
 public:
  virtual ~PrinterExports() = default;
  // Whether the client (credential machine name, or nullptr; IPv4 address
  // in network order) may print on the queue: the export table's printer
  // check, made inside the table's gate.
  virtual bool printer_allowed(const char* queue, const char* client_name, const platform::IpAddress& client) = 0;
  // The queue names of the printer exports, in table order.
  virtual std::vector<std::string> printer_queues() = 0;
};

// What printing asks of the file system core: close the cached opens that
// are idle, so that a spool file written over NFS is no longer held open.
class IdleOpenFiles {
 public:
  virtual ~IdleOpenFiles() = default;
  virtual void close_idle_open_files() = 0;
};

struct PcnfsdEnv {
  IdentityMaps& maps;
  const LogonProcess& logon;
  platform::NtFileSystem& files;
  PrinterExports& printers;
  IdleOpenFiles& idle_files;
  // The spool directory's NT path.
  std::string spool_dir;
  // Texts of the replies; nullptr: the built-in ones.
  const platform::LanguageModule* language = nullptr;
};

struct PcnfsdLimits {
  int logon_threads = 4;
  // Running and waiting logons together. The duplicate-request cache keeps
  // fewer than 20 calls in progress: eight UDP workers and these.
  size_t logons_in_flight = 8;
  // Of those, from one client address.
  size_t logons_per_host = 2;
  // Failed logons of one client address whose answer waits its delay, and
  // of all together; the answer of one more is dropped (the client's flood
  // goes unanswered). Each keeps a copy of its call record.
  size_t delayed_per_host = 64;
  size_t delayed_in_all = 256;
  // The longest a failure's answer waits, whatever the PAM stack asks.
  uint32_t longest_failure_delay_ms = 10000;
  int print_threads = 4;
  // Print jobs waiting for a print thread; a PR_START beyond is refused.
  size_t print_queue = 256;
};

// A fixed set of threads running submitted jobs in order, with a bound on
// the jobs admitted (running and waiting). The destructor runs every job
// admitted, then ends the threads.
class WorkQueue {
 public:
  WorkQueue(int threads, size_t max_admitted);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False (and the job is not taken) when max_admitted jobs are admitted.
  bool submit(std::function<void()> job);
  // Waits until every admitted job has run.
  void drain();
  // The most jobs that ever ran at once.
  int peak_running() const { return peak_.load(); }
  // The jobs running now.
  int running() {
    std::lock_guard<std::mutex> g(mu_);
    return running_;
  }
  // How many jobs submit turned away.
  uint64_t refused() const { return refused_.load(); }

 private:
  void run();

  const size_t max_admitted_;
  std::mutex mu_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<std::function<void()>> waiting_;
  size_t admitted_ = 0;
  int running_ = 0;
  std::atomic<int> peak_{0};
  std::atomic<uint64_t> refused_{0};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Replies sent later on a thread of their own, each at its time: at most
// `per_host` wait for one client address and `in_all` in all (add refuses
// one more). The destructor sends at once every reply still waiting.
class DelayedReplies {
 public:
  DelayedReplies(size_t per_host, size_t in_all);
  ~DelayedReplies();
  DelayedReplies(const DelayedReplies&) = delete;
  DelayedReplies& operator=(const DelayedReplies&) = delete;

  // Runs `send` at `due`; false (and `send` is not taken) when `host` has
  // per_host replies waiting already.
  bool add(const platform::IpAddress& host, std::chrono::steady_clock::time_point due, std::function<void()> send);
  size_t waiting();

 private:
  void run();
  struct Item {
    platform::IpAddress host;
    std::function<void()> send;
  };
  const size_t per_host_, in_all_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Item> items_;
  std::unordered_map<platform::IpAddress, size_t, platform::IpAddressHash> of_host_;
  bool stopping_ = false;
  std::thread thread_;
};

// The PCNFSD service of one server.
class Pcnfsd {
 public:
  explicit Pcnfsd(PcnfsdEnv env, PcnfsdLimits limits = {});
  // Finishes the logons and print jobs admitted.
  ~Pcnfsd();
  Pcnfsd(const Pcnfsd&) = delete;
  Pcnfsd& operator=(const Pcnfsd&) = delete;

  PcnfsdEnv& env() { return env_; }
  const PcnfsdLimits& limits() const { return limits_; }
  WorkQueue& logons() { return logons_; }
  WorkQueue& printing() { return printing_; }
  DelayedReplies& delayed() { return delayed_; }
  // A logon slot of the client address `host`: false when it has
  // logons_per_host in flight already. give_host_slot returns one.
  bool take_host_slot(const platform::IpAddress& host);
  void give_host_slot(const platform::IpAddress& host);
  // How many AUTH calls take_host_slot turned away.
  uint64_t host_refused() const { return host_refused_.load(); }
  // Waits until no logon and no print job is in flight.
  void drain();

 private:
  PcnfsdEnv env_;
  PcnfsdLimits limits_;
  std::mutex host_mu_;
  std::unordered_map<platform::IpAddress, size_t, platform::IpAddressHash> host_logons_;
  std::atomic<uint64_t> host_refused_{0};
  // Declared before the logons: a logon ending at the stop still finds it.
  DelayedReplies delayed_;
  // Print jobs are declared before logons so that logons end first.
  WorkQueue printing_;
  WorkQueue logons_;
};

// The tables of versions 2 and 1 (which also answers every version 2 does
// not serve, with PROG_MISMATCH 1 to 1), served by `p`: each call ends with
// one send_reply (or, for a logon handed to a logon thread, that
// thread's).
std::vector<rpc::ProgramVersions> pcnfsd_programs(Pcnfsd* p);
// One call served from them, by version.
void pcnfsd1_dispatch(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req);
void pcnfsd2_dispatch(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req);

// Undoes the PCNFSD obscuring of user names and passwords in place: every
// byte exclusive-or 0x5B.
void pcnfsd_unscramble(uint8_t* bytes, size_t length);

// A home directory (NT path) as PCNFSD sends it: at most 255 bytes; a drive
// letter and colon become a slash and the letter, and every backslash a
// slash ("H:\users\kim" is "/H/users/kim", "\\srv\home" is "//srv/home").
std::string pcnfsd_home_directory(const std::string& nt_path);

}  // namespace identity
