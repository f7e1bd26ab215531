// The MOUNT program (100005, versions 1 and 3).
#pragma once
#include <vector>
#include "export_lock/export_env.h"

#include "rpc/program.h"

namespace export_lock {

// The tables of versions 1 and 3, registered for program 100005.
std::vector<rpc::ProgramVersions> mount_programs(ExportEnv& env);
// One call served from them (versions 1 and 3; any other: PROG_MISMATCH).
void mount_dispatch(ExportEnv& env, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req);

}  // namespace export_lock
