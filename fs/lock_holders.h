// What the file system core asks of the lock table: the NT handle through
// which a network client holds byte-range locks on a file (so that that
// client's I/O through the open-file cache is not refused by its own locks,
// while other clients' I/O meets them), and the release of a file's locks
// when the file is removed, renamed over or linked over. The lock table
// implements it; start-up hands it to the core in its environment. A server
// without a lock table passes one that holds nothing.
#pragma once
#include <cstdint>

#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"
#include "platform/system/ip_address.h"

namespace fs {

class LockHolders {
 public:
  virtual ~LockHolders() = default;
  // The handle through which `client_address` holds
  // locks or a share reservation on h's file, or null when it holds none.
  // Called under open_file_lock; the pointer stays valid while the caller
  // holds it.
  virtual platform::NtHandle* lock_holder(const NfsFileHandle& h, const platform::IpAddress& client_address) = 0;
  // Whether any client holds anything (a lock-free hint: when false, no
  // file has a lock holder and lock_holder need not be asked).
  virtual bool holds_any() const = 0;
  // Drops every lock and share reservation on h's file (and the handles
  // that held them), whatever the client.
  virtual void free_file_locks(const NfsFileHandle& h) = 0;
  // The file of `from` was renamed to `to`: its locks and share
  // reservations go with it (the NT handles that hold them stay open on it).
  virtual void move_file_locks(const NfsFileHandle& from, const NfsFileHandle& to) = 0;
};

// The lock holders of a server without a lock table: none.
class NoLockHolders : public LockHolders {
 public:
  platform::NtHandle* lock_holder(const NfsFileHandle&, const platform::IpAddress&) override { return nullptr; }
  bool holds_any() const override { return false; }
  void free_file_locks(const NfsFileHandle&) override {}
  void move_file_locks(const NfsFileHandle&, const NfsFileHandle&) override {}
};

}  // namespace fs
