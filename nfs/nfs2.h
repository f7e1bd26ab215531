// NFS version 2 (program 100003, version 2).
#pragma once
#include "nfs/nfs_env.h"
#include "rpc/program.h"

namespace nfs {

// The version 2 table, registered for program 100003 version 2.
rpc::ProgramVersions nfs2_program(NfsEnv& env);

}  // namespace nfs
