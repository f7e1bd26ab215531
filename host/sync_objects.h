// The server's shared locks, gates and events, created once at start and
// never destroyed. Their nesting is written on the fields of the structs
// that hold them (fs::OpenFileCache, fs::FsLocks, export_lock::LockSync),
// which every user names, so the lock analysis checks it
// (-Wthread-safety-beta): the blocked-lock queue lock before the callback
// lock and the lock table lock; open_file_lock only inside the lock table
// lock, and before alias_lock. The security gate is entered by SETATTR's
// write_security alone, with no lock of the core held (checked on fs's
// change_security), and the identity lock is taken inside it (declared on
// identity::IdentityLocks).
#pragma once
#include "export_lock/lock_sync.h"
#include "fs/fs_env.h"
#include "identity/identity_maps.h"
#include "platform/system/sync.h"

namespace host {

struct SyncObjects {
  explicit SyncObjects(fs::OpenFileCache& open_files) : lock_sync{open_files} {}
  SyncObjects(const SyncObjects&) = delete;
  SyncObjects& operator=(const SyncObjects&) = delete;

  // The ten locks: the core's two here (map_lock, dir_scan_lock) and the
  // open-file cache's two (open_file_lock, alias_lock, in the cache), the
  // lock table's, the callback lock and the blocked-lock queue lock (in
  // lock_sync), the identity lock (in identity_locks), and these two.
  fs::FsLocks fs_locks;
  platform::CriticalSection reply_cache_lock;
  identity::IdentityLocks identity_locks;  // the identity lock and the security gate
  export_lock::LockSync lock_sync;
  platform::CriticalSection handle_table_writer_lock;
  // Two of the three gates (the security gate is in identity_locks);
  // handle_gate's writers also take the writer lock.
  platform::Gate export_gate;
  platform::Gate handle_gate{&handle_table_writer_lock};
  // Auto-reset, not signalled: wakes the sender of calls to clients, and
  // the retry of blocked locks.
  platform::Event sender_event{false, false};
  platform::Event retry_event{false, false};
};

}  // namespace host
