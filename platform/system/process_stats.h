// What the process uses, as a Prometheus client library reports it for
// its process_* metrics: read from the process's own /proc entries (the
// unit's ProcSubset=pid leaves those), never from /proc/stat.
#pragma once
#include <cstdint>

namespace platform {

struct ProcessStats {
  double cpu_seconds = 0;         // user and system time
  uint64_t resident_bytes = 0;    // resident set size
  uint64_t virtual_bytes = 0;     // virtual memory size
  uint64_t open_fds = 0;          // descriptors open now
  uint64_t max_fds = 0;           // the soft RLIMIT_NOFILE
  uint64_t threads = 0;           // threads of the process
  double start_time_seconds = 0;  // since the epoch
};

// False when /proc/self/stat cannot be read (the other values then stay 0).
bool read_process_stats(ProcessStats* out);

}  // namespace platform
