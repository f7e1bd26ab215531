/*
 * Applies the nice value to the threads listed under /proc/self/task, going on after a failure so
 * that the remaining threads are still changed.
 */
#include "platform/system/priority.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

bool set_process_nice(int nice) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return setpriority(PRIO_PROCESS, 0, nice) == 0;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    // Passes over "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    id_t tid = static_cast<id_t>(strtoul(e->d_name, nullptr, 10));
    // A thread that ended meanwhile is no failure.
    if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH) ok = false;
  }
  closedir(d);
  return ok;
}

}  // namespace platform
