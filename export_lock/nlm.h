// The network lock manager (100021, versions 1, 3 and 4).
#pragma once
#include "rpc/request.h"

void nlm_dispatch(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req);
