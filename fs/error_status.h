// The NFS status of an NT error: one table for the whole core, and for each
// operation the few errors it answers otherwise and what it answers for an
// error the table does not know.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "fs/nfs_status.h"

namespace fs {

struct ErrorStatus {
  uint32_t error;   // an NT error (platform/nt_errors.h)
  uint32_t status;  // an NFS status
};

// An operation's rules: its overrides come first; with `use_table` the
// core's table next; then `otherwise`.
struct StatusRules {
  std::initializer_list<ErrorStatus> overrides;
  uint32_t otherwise;
  bool use_table = true;
};

// The core's table: the status each NT error means wherever an operation
// says nothing else. Errors it does not list fall to the operation's
// `otherwise`.
uint32_t table_status(uint32_t nt_error, uint32_t otherwise);

// The status of `nt_error` under `rules`.
uint32_t nfs_status_of(uint32_t nt_error, const StatusRules& rules);

}  // namespace fs
