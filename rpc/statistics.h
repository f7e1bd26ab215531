// Request counters: 34 unsigned 32-bit values, in the order the status
// dialog and the snapshot file show them. Entries 26 and 27 hold the refresh
// period and the priority setting, not counters. Incremented without a lock.
#pragma once
#include <atomic>
#include <cstdint>

namespace rpc {

enum StatIndex : int {
  STAT_NULL = 0,
  STAT_GETATTR,
  STAT_SETATTR,
  STAT_ROOT,
  STAT_LOOKUP,
  STAT_READLINK,
  STAT_READ,
  STAT_WRITECACHE,
  STAT_WRITE,
  STAT_CREATE,
  STAT_REMOVE,
  STAT_RENAME,
  STAT_LINK,
  STAT_SYMLINK,
  STAT_MKDIR,
  STAT_RMDIR,
  STAT_READDIR,
  STAT_STATFS,
  STAT_MNT,
  STAT_DUMP,
  STAT_UMNT,
  STAT_UMNTALL,
  STAT_EXPORT,
  STAT_AUTH,
  STAT_PRINT,
  STAT_FROM_CACHE,
  STAT_TIMEOUT,   // the refresh period
  STAT_PRIORITY,  // the priority setting
  STAT_SHARE,
  STAT_UNSHARE,
  STAT_LOCK,
  STAT_UNLOCK,
  STAT_UNSHAREALL,
  STAT_TEST,
  STAT_COUNT
};
static_assert(STAT_COUNT == 34);

struct ServerStatistics {
  std::atomic<uint32_t> values[STAT_COUNT] = {};

  void count(StatIndex i) { values[i].fetch_add(1, std::memory_order_relaxed); }
  uint32_t get(StatIndex i) const { return values[i].load(std::memory_order_relaxed); }
  void set(StatIndex i, uint32_t v) { values[i].store(v, std::memory_order_relaxed); }
};

// The names of the entries, as the snapshot file writes them.
extern const char* const kStatNames[STAT_COUNT];

}  // namespace rpc
