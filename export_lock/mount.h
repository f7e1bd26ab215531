// The MOUNT program (100005, versions 1 and 3).
#pragma once
#include "rpc/request.h"

void mount_dispatch(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req);
