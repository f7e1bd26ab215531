// A file handle as a call carries it, before the public-handle rule.
#pragma once
#include "fs/nfs_file_handle.h"

namespace nfs {

struct WireHandle {
  fs::NfsFileHandle fh{};
  bool public_form = false;  // the public handle (version 3: length 0)
  bool foreign = false;      // a length other than ours: no handle of ours
};

}  // namespace nfs
