// The PC-NFS daemon program (150001): version 2 in pcnfsd2_dispatch, every
// other version in pcnfsd1_dispatch (which serves version 1 only).
#pragma once
#include "rpc/request.h"

namespace identity {

void pcnfsd1_dispatch(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req);
void pcnfsd2_dispatch(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req);

}  // namespace identity
