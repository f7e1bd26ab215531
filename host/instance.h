// One server per run directory: a lock on the pid file, held for the
// process's life, taken before anything of a running server could be
// touched (its control socket, its rpcbind rows, its state files).
#pragma once
#include <sys/types.h>

#include <string>

namespace host {

// The pid file in the run directory ("zrwinsvr.pid").
std::string pid_file_path();

// Creates the run directory (0700) when needed, opens the pid file and
// takes an exclusive lock on it without waiting; on success writes this
// process's pid into it and keeps the descriptor open (and locked) until
// the process ends. On failure *error says why (with the pid of the server
// that holds the lock, when it is written).
bool take_instance_lock(std::string* error);

// What `zrwinsvr status` finds: the server holding the lock and its pid.
enum class InstanceState { running, not_running, unknown };
InstanceState instance_state(pid_t* holder, std::string* error);

}  // namespace host
