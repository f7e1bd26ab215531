// SetPriorityClass on Linux: a nice value for the whole process.
#pragma once

namespace platform {

// Gives every thread of the process the nice value `nice` (on Linux a nice
// value belongs to a thread: setpriority on the process would change only
// the caller). Threads started later inherit it from their creator. False
// when a thread could not be changed (raising the priority needs root).
bool set_process_nice(int nice);

}  // namespace platform
