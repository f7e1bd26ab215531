// A file handle as a call carries it, before the public-handle rule, and
// the list of them that every procedure's arguments give.
#pragma once
#include <array>
#include <cstddef>

#include "fs/nfs_file_handle.h"

namespace nfs {

struct WireHandle {
  fs::NfsFileHandle fh{};
  bool public_form = false;  // the public handle (version 3: length 0)
  bool foreign = false;      // a length other than ours: no handle of ours
};

// One handle argument of a call, with the entry the call names inside it
// (nullptr: none). Every argument struct lists all of its handles, in
// order, through `handles()`, and says how many in HANDLES; the procedure
// table says what the call does with each (nfs_call.h).
struct HandleArg {
  const WireHandle* handle;
  const char* name;
};
template <size_t N>
using HandleList = std::array<HandleArg, N>;

}  // namespace nfs
