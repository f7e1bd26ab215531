// The server's shared locks, gates and events, created once at start and
// never destroyed. Their nesting is written on the fields (the lock
// analysis checks it with -Wthread-safety-beta): the blocked-lock queue lock
// before the callback lock and the lock table lock; open_file_lock only
// inside the lock table lock; RENAME and LINK enter security_gate holding
// open_file_lock; RMDIR enters security_gate holding dir_scan_lock.
#pragma once
#include "platform/system/sync.h"

namespace host {

struct SyncObjects {
  // The ten locks, in the order they are created.
  platform::CriticalSection open_file_lock;
  platform::CriticalSection map_lock;
  platform::CriticalSection reply_cache_lock;
  platform::CriticalSection identity_lock;
  platform::CriticalSection dir_scan_lock;
  platform::CriticalSection alias_lock;
  platform::CriticalSection lock_table_lock ACQUIRED_BEFORE(open_file_lock);
  platform::CriticalSection callback_lock;
  platform::CriticalSection blocked_lock_queue_lock ACQUIRED_BEFORE(callback_lock, lock_table_lock);
  platform::CriticalSection handle_table_writer_lock;
  // The three gates; handle_gate's writers also take the writer lock.
  platform::Gate export_gate;
  platform::Gate handle_gate{&handle_table_writer_lock};
  platform::Gate security_gate ACQUIRED_AFTER(open_file_lock, dir_scan_lock);
  // Auto-reset, not signalled: wakes the sender of calls to clients, and
  // the retry of blocked locks.
  platform::Event sender_event{false, false};
  platform::Event retry_event{false, false};
};

}  // namespace host
