// NFS version 3 (program 100003, version 3).
#pragma once
#include "nfs/nfs_env.h"
#include "rpc/program.h"

namespace nfs {

// The version 3 table, registered for program 100003 version 3.
rpc::ProgramVersions nfs3_program(NfsEnv& env);

}  // namespace nfs
