// The lock table: every byte-range lock and share reservation that network
// clients hold through the lock manager, held as NT byte-range locks. Each
// holder (one per client, file and owner) owns one NT handle of the file;
// each of its ranges is one NT lock on that handle, taken without waiting.
// Nothing of it is stored: it is empty at every start.
//
// Requests carry POSIX lock semantics: the ranges of one owner (client
// address, svid and owner handle) never conflict with that owner's own
// requests (an overlapping lock of the same owner merges or changes its
// ranges; a test finds only other owners' ranges). Between different owners
// and clients the table's ranges decide conflicts, and the NT locks make
// them mandatory for other clients' I/O.
//
// Locks: the lock table lock guards both indexes, the holders and their
// ranges; changes to a holder's file-chain links or NT handle are made with
// open_file_lock held as well (always inside the table lock), so that the
// open-file cache can read the file chains under open_file_lock alone.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "export_lock/lock_sync.h"
#include "fs/lock_holders.h"
#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"
#include "platform/system/sync.h"

namespace platform {
class NtFileSystem;
}
namespace rpc {
struct RpcRequest;
}

namespace export_lock {

constexpr uint8_t HOLDER_BY_LOCK = 0x01;    // removed when its last range goes
constexpr uint8_t HOLDER_MONITORED = 0x02;  // made by LOCK or LOCK_MSG, not NM_LOCK
constexpr int CLIENT_BUCKETS = 64;
constexpr int FILE_CHAINS = 256;
// One holder holds at most this many ranges; a lock request beyond it gets
// LOCK_NO_RESOURCES.
constexpr uint32_t MAX_HOLDER_RANGES = 255;
// One client holds at most this many holders (each keeps a file open): a
// lock request that would need another gets LOCK_NO_RESOURCES, a SHARE is
// refused.
constexpr size_t MAX_HOLDERS_PER_CLIENT = 256;
// The largest owner handle kept (the lock manager's netobj limit).
constexpr uint32_t MAX_OWNER_LENGTH = 1024;

// lock_attempt's results (the lock manager's statuses).
constexpr int LOCK_GRANTED = 0;
constexpr int LOCK_DENIED = 1;
constexpr int LOCK_NO_RESOURCES = 2;

// An owner handle as received: `length` bytes at `data` (not owned).
struct OwnerRef {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

struct LockRange {
  uint32_t exclusive = 0;  // as received: non-zero is exclusive
  uint32_t svid = 0;
  std::vector<uint8_t> owner;
  uint64_t offset = 0;
  uint64_t length = 0;  // never 0; offset + length <= 2^64 - 1
  uint8_t waiter = 0;   // a blocked request waits for this range
  LockRange* next = nullptr;
  uint64_t end() const { return offset + length; }
};

struct LockHolder {
  platform::IpAddress client_address;
  std::vector<uint8_t> owner;  // the owner handle of the request that made it
  uint8_t flags = 0;
  uint32_t range_count = 0;
  fs::NfsFileHandle file_handle{};
  LockHolder* chain_next = nullptr;
  LockHolder* chain_prev = nullptr;
  uint32_t access = 0;
  platform::NtHandle nt_handle = platform::INVALID_HANDLE_VALUE;
  LockRange* ranges = nullptr;  // newest first
  LockHolder* bucket_next = nullptr;
  LockHolder* bucket_prev = nullptr;
};

// What the lock table asks of the file system core: the NT path of a handle
// and the closing of the open-file cache's open of a file. The host
// implements it over handle_path and close_open_file.
class LockFiles {
 public:
  virtual ~LockFiles() = default;
  // The NT path of h in req's path buffer, or null for an unknown handle.
  virtual const char* file_path(const fs::NfsFileHandle& h, rpc::RpcRequest* req) = 0;
  // Closes the cache's open of h's file if it is idle. take_lock false: the
  // caller holds open_file_lock.
  virtual void close_cached_open(const fs::NfsFileHandle& h, rpc::RpcRequest* req, bool take_lock) = 0;
  // An old handle of a renamed file becomes the one it was renamed to
  // (fs::follow_rename), as for NFS calls.
  virtual void follow_rename(fs::NfsFileHandle* h, rpc::RpcRequest* req) = 0;
};

// The lock table's environment, built by the host.
struct LockEnv {
  platform::NtFileSystem& nt;
  // lock_table_lock, and the core's open_file_lock inside it.
  LockSync& sync;
  // Set when a range that a blocked request waits for is released.
  platform::Event& retry_event;
  LockFiles& files;
};

// A conflicting range, copied out of the table.
struct LockConflict {
  uint32_t exclusive = 0;
  uint32_t svid = 0;
  std::vector<uint8_t> owner;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One holder as the FILES list and the snapshot show it.
struct HolderListing {
  fs::NfsFileHandle file_handle;
  platform::IpAddress client_address;
  uint32_t range_count;
  uint8_t flags;
};

class LockTable : public fs::LockHolders {
 public:
  explicit LockTable(const LockEnv& env);
  // Closes every holder's handle.
  ~LockTable() override;
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // The holder of client on h's file: with `owner`, the
  // one whose owner handle equals it; without, any. Caller holds the lock
  // table lock.
  LockHolder* find_holder(const platform::IpAddress& client, const fs::NfsFileHandle& h, const OwnerRef* owner)
      REQUIRES(env_.sync.lock_table_lock);

  // Locks [offset, offset + length) for the owner (client, svid, owner),
  // length 0 meaning up to 2^64 - 1 (a range reaching past that is cut
  // there). LOCK_GRANTED, LOCK_DENIED (another owner's range in the table,
  // or NT refused: a local program holds it), LOCK_NO_RESOURCES (the file
  // cannot be opened, or the holder would pass MAX_HOLDER_RANGES). A
  // directory handle is granted without anything stored. req serves as the
  // work record for the file's path.
  int lock_attempt(const platform::IpAddress& client, rpc::RpcRequest* req, const fs::NfsFileHandle& h,
                   uint32_t exclusive, bool monitored, uint64_t offset, uint64_t length, uint32_t svid, OwnerRef owner);

  // Releases the owner's ranges inside [offset, offset + length) (length 0:
  // up to 2^64 - 1), splitting ranges that reach out of it. Always 0.
  int unlock_range(const platform::IpAddress& client, rpc::RpcRequest* req, const fs::NfsFileHandle& h, uint64_t offset,
                   uint64_t length, uint32_t svid, OwnerRef owner);

  // The first range of h's file that conflicts with a request of the given
  // mode and range: an overlapping range where either is exclusive. With
  // `asker`, the asking owner's own ranges (same client, svid and owner
  // handle) are passed over. When mark_waiter is set, the range found gets
  // `waiter` (its release then sets the retry event). False when none, a
  // directory handle, or offset + length passes 2^64.
  struct Asker {
    platform::IpAddress client;
    uint32_t svid;
    OwnerRef owner;
  };
  bool find_conflict(const fs::NfsFileHandle& h, uint32_t exclusive, uint64_t offset, uint64_t length,
                     const Asker* asker, LockConflict* out, bool mark_waiter = false);

  // SHARE: a new holder (flags 0) for client, h and owner that takes over
  // nt (opened with `access`). False when there is no memory or the client
  // holds MAX_HOLDERS_PER_CLIENT holders (the caller closes nt).
  bool add_share_holder(const platform::IpAddress& client, const fs::NfsFileHandle& h, OwnerRef owner,
                        platform::NtHandle nt, uint32_t access);
  // Unlinks and frees a holder, closing its NT handle (and with it its NT
  // locks); the cached open of the file is closed first. True when one of
  // its ranges had `waiter`. Takes the lock table lock (callers may hold it).
  bool remove_holder(LockHolder* holder, rpc::RpcRequest* req);

  // Everything a client holds goes (FREE_ALL, a reboot notice); sets the
  // retry event when a dropped range had a waiter. Takes the lock table
  // lock itself (callers may hold it).
  void free_client_locks(const platform::IpAddress& client);

  // fs::LockHolders. lock_holder: called under open_file_lock alone.
  platform::NtHandle* lock_holder(const fs::NfsFileHandle& h, const platform::IpAddress& client_address) override;
  bool holds_any() const override { return holder_count_.load(std::memory_order_acquire) != 0; }
  void free_file_locks(const fs::NfsFileHandle& h) override;
  void move_file_locks(const fs::NfsFileHandle& from, const fs::NfsFileHandle& to) override;

  // Every holder, bucket by bucket, under the lock table lock.
  std::vector<HolderListing> list_holders();
  // The number of holders and the ranges of a holder (for tests and lists).
  size_t holder_count() const { return holder_count_.load(); }

  platform::CriticalSection& table_lock() RETURN_CAPABILITY(env_.sync.lock_table_lock) {
    return env_.sync.lock_table_lock;
  }

 private:
  static int bucket_of(const platform::IpAddress& client);
  static int chain_of(const fs::NfsFileHandle& h);
  LockHolder* new_holder(const platform::IpAddress& client, const fs::NfsFileHandle& h, OwnerRef owner)
      REQUIRES(env_.sync.lock_table_lock, env_.sync.files.open_file_lock);
  // Puts a holder into, or takes it out of, the chain of its file handle
  // (under both the lock table lock and open_file_lock).
  void link_into_chain(LockHolder* p) REQUIRES(env_.sync.lock_table_lock, env_.sync.files.open_file_lock);
  void unlink_from_chain(LockHolder* p) REQUIRES(env_.sync.lock_table_lock, env_.sync.files.open_file_lock);
  // Opens h's file for locking: read and write, else (a READONLY file, a
  // read-only volume) read only. INVALID_HANDLE_VALUE when it cannot.
  platform::NtHandle open_for_locking(const fs::NfsFileHandle& h, rpc::RpcRequest* req, uint32_t* access);
  bool nt_lock(LockHolder* holder, uint64_t offset, uint64_t length, uint32_t exclusive);
  void nt_unlock(LockHolder* holder, uint64_t offset, uint64_t length);
  // A range of another owner than (client, svid, owner) on h's file that
  // conflicts with the request.
  bool other_owner_conflict(const fs::NfsFileHandle& h, const platform::IpAddress& client, uint32_t svid,
                            OwnerRef owner, uint32_t exclusive, uint64_t offset, uint64_t end)
      REQUIRES(env_.sync.lock_table_lock);
  // The merge of a request into the owner's own overlapping or adjoining
  // ranges.
  int lock_own_overlap(LockHolder* holder, uint32_t exclusive, uint64_t offset, uint64_t end, uint32_t svid,
                       OwnerRef owner);
  void unlink_and_free(LockHolder* holder, rpc::RpcRequest* req, bool* had_waiter) REQUIRES(env_.sync.lock_table_lock);

  LockEnv env_;
  LockHolder* buckets_[CLIENT_BUCKETS] GUARDED_BY(env_.sync.lock_table_lock) = {};
  // Changed under both locks, read under either.
  LockHolder* chains_[FILE_CHAINS] = {};
  std::atomic<size_t> holder_count_{0};
};

}  // namespace export_lock
