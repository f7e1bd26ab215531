// What the FILES dialog and the snapshot file ask of the lock table: every
// client that holds a lock, with the file it holds it on. The lock table
// implements it; start-up points StatusWindows::lock_holders at that
// implementation. Until a lock table exists the list is empty.
#pragma once
#include <cstdint>
#include <vector>

#include "fs/nfs_file_handle.h"
#include "platform/system/ip_address.h"

namespace host {

struct LockHolderLine {
  fs::NfsFileHandle file;  // the file the client holds locks on
  platform::IpAddress client_address;
};

class LockHolderList {
 public:
  virtual ~LockHolderList() = default;
  // The holders of the 64 client buckets in bucket order, and within a
  // bucket in list order; copied under the lock table lock, which is not
  // held once this returns.
  virtual std::vector<LockHolderLine> lock_holders() = 0;
};

// The list of a server without a lock table.
class NoLockHolders : public LockHolderList {
 public:
  std::vector<LockHolderLine> lock_holders() override { return {}; }
};

}  // namespace host
