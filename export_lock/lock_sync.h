// The locks of the lock table, the status monitor and the lock manager,
// held by value with their order, so that clang's lock analysis checks
// every nesting of them and of the core's open_file_lock (start-up owns
// them with the server's other locks).
#pragma once
#include "fs/open_file_cache.h"
#include "platform/system/sync.h"
#include "platform/system/thread_annotations.h"

namespace export_lock {

struct LockSync {
  explicit LockSync(fs::OpenFileCache& open_files) : files(open_files) {}
  LockSync(const LockSync&) = delete;
  LockSync& operator=(const LockSync&) = delete;

  // The core's open-file cache: its open_file_lock is taken only inside
  // the lock table lock when both are needed.
  fs::OpenFileCache& files;
  // The blocked-lock queue lock comes before the callback lock and the lock
  // table lock.
  platform::CriticalSection blocked_lock_queue_lock ACQUIRED_BEFORE(callback_lock, lock_table_lock);
  platform::CriticalSection callback_lock;
  platform::CriticalSection lock_table_lock ACQUIRED_BEFORE(files.open_file_lock);
};

}  // namespace export_lock
