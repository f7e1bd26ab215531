// What the file system core asks of the lock table: the NT handle through
// which network clients hold byte-range locks on a file (so that I/O through
// the open-file cache is not refused by those clients' own locks), and the
// release of a file's locks when the file is removed, renamed over or linked
// over. The lock table implements it; start-up hands it to the core in its
// environment. A server without a lock table passes one that holds nothing.
#pragma once
#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"

namespace fs {

class LockHolders {
 public:
  virtual ~LockHolders() = default;
  // The handle holding the locks of h's file, or null when no client holds
  // one. The pointer stays valid while the caller holds open_file_lock.
  virtual platform::NtHandle* lock_holder(const NfsFileHandle& h) = 0;
  // Drops every lock and share reservation on h's file (and the handle that
  // held them).
  virtual void free_file_locks(const NfsFileHandle& h) = 0;
};

// The lock holders of a server without a lock table: none.
class NoLockHolders : public LockHolders {
 public:
  platform::NtHandle* lock_holder(const NfsFileHandle&) override { return nullptr; }
  void free_file_locks(const NfsFileHandle&) override {}
};

}  // namespace fs
