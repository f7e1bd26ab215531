// NFS version 2 (program 100003, version 2).
#pragma once
#include "nfs/nfs_env.h"
#include "rpc/request.h"

namespace nfs {

// Declares the single entry point that takes one version 2 call with its header, credentials and
// client address.
void nfs2_dispatch(NfsEnv& env, uint8_t* reply, const rpc::CallHeader& h, const uint8_t* machine_name,
                   const uint8_t* aux_gids, const sockaddr_in* client, rpc::RpcRequest* req);

}  // namespace nfs
