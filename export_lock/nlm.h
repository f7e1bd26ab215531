// The network lock manager (100021, versions 1, 3 and 4): byte-range locks,
// tests and cancellations, blocking locks granted later by a callback, the
// asynchronous request and result messages, DOS share reservations and the
// release of everything a client holds. Locks live in the lock table;
// callbacks and results go out through the status monitor's callback
// client.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <thread>
#include <vector>

#include "export_lock/lock_table.h"
#include "export_lock/nsm.h"
#include "identity/access_policy.h"
#include "rpc/program.h"
#include "rpc/request.h"
#include "rpc/statistics.h"

namespace export_lock {

// One blocking lock request that could not be granted yet.
struct BlockedLock {
  fs::NfsFileHandle file_handle{};
  platform::IpAddress client_address;
  bool monitored = false;
  uint32_t exclusive = 0;
  uint32_t svid = 0;
  std::vector<uint8_t> owner;
  uint32_t version = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Whether a client may test, take or give back locks and share
// reservations on a file: the access policy passes the handle for that use
// (as it would for the client's NFS calls). The host implements it. Locks
// read the file; a share reservation that asks for write access writes it.
class LockAccess {
 public:
  virtual ~LockAccess() = default;
  virtual bool admits(const fs::NfsFileHandle& h, identity::HandleUse use, const rpc::CallHeader& call,
                      const platform::IpAddress* client, rpc::RpcRequest* req) = 0;
};

struct NlmEnv {
  LockTable& locks;
  StatusMonitor& monitor;
  LockFiles& files;
  platform::NtFileSystem& nt;
  // lock_table_lock, the core's open_file_lock, blocked_lock_queue_lock.
  LockSync& sync;
  // Auto-reset: wakes the blocked-lock thread.
  platform::Event& retry_event;
  rpc::ServerStatistics& stats;
  // The work record of the blocked-lock thread (for the paths it opens).
  rpc::RpcRequest& retry_record;
  LockAccess& access;
};

class LockManager : public ClientRelease {
 public:
  explicit LockManager(const NlmEnv& env);
  // Stops the blocked-lock thread.
  ~LockManager() override;
  LockManager(const LockManager&) = delete;
  LockManager& operator=(const LockManager&) = delete;

  // Starts the blocked-lock thread (the status monitor's start does).
  void start_blocked_lock_thread();

  // A client's locks, share reservations and blocked requests all go.
  void release_client(const platform::IpAddress& client_address) override;

  // One pass of the blocked-lock thread over the queue; true when a
  // request waits for a conflict held outside the lock table (a local
  // program), which is polled for.
  bool retry_blocked();
  size_t blocked_count();

  // The procedure bodies and tables (nlm.cpp).
  struct Procedures;

 private:
  void blocked_loop();

  NlmEnv env_;
  std::list<BlockedLock> blocked_ GUARDED_BY(env_.sync.blocked_lock_queue_lock);  // front: newest
  std::atomic<uint32_t> granted_cookie_{0};
  std::atomic<uint32_t> share_sequence_{1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The tables of versions 1, 3 and 4, served by `manager`: replies (or, for
// the asynchronous requests, result messages) go out before a call returns.
std::vector<rpc::ProgramVersions> nlm_programs(LockManager& manager);

}  // namespace export_lock
