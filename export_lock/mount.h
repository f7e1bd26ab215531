// The MOUNT program (100005, versions 1 and 3).
#pragma once
#include "export_lock/export_env.h"
#include "rpc/request.h"

namespace export_lock {

void mount_dispatch(ExportEnv& env, const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req);

}  // namespace export_lock
