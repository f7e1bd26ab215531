// Program dispatch: every received call is handed here on the thread that
// received it; the reply is sent before this returns (or the call dropped).
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "rpc/request.h"

namespace rpc {

// `call` is req->receive_area holding req->receive_length bytes.
void dispatch_call(const uint8_t* call, const sockaddr_in* client, RpcRequest* req);

}  // namespace rpc
