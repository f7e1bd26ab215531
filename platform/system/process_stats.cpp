#include "platform/system/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

double seconds_of(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

bool read_process_stats(ProcessStats* out) {
  *out = ProcessStats{};
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) out->max_fds = rl.rlim_cur;
  if (DIR* d = opendir("/proc/self/fd")) {
    uint64_t n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    out->open_fds = n > 0 ? n - 1 : 0;  // less the one reading the directory
  }
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields count from
  // the last ')'. Field 3 (state) is the first after it.
  char* p = strrchr(buf, ')');
  if (!p) return false;
  p += 2;
  unsigned long long field[52] = {};
  int i = 3;
  while (*p && i < 52) {
    if (i == 3) {
      ++p;  // the state letter
    } else {
      field[i] = strtoull(p, &p, 10);
    }
    while (*p == ' ') ++p;
    ++i;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (ticks > 0) {
    out->cpu_seconds = static_cast<double>(field[14] + field[15]) / ticks;
    // starttime (22) counts clock ticks since boot: the start is now less
    // the time since then.
    double since_boot = seconds_of(CLOCK_BOOTTIME);
    out->start_time_seconds = seconds_of(CLOCK_REALTIME) - (since_boot - static_cast<double>(field[22]) / ticks);
  }
  out->threads = field[20];
  out->virtual_bytes = field[23];
  long page = sysconf(_SC_PAGESIZE);
  out->resident_bytes = field[24] * static_cast<uint64_t>(page > 0 ? page : 4096);
  return true;
}

}  // namespace platform
