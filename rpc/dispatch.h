// Program dispatch: every received call is handed here on the thread that
// received it; the reply is sent before this returns (or the call dropped).
#pragma once
#include <cstdint>

#include "rpc/request.h"

namespace rpc {

// `call` is req->receive_area holding req->receive_length bytes.
// `peer` is where it came from (the caller's address and port).
void dispatch_call(const uint8_t* call, const platform::SocketAddress* peer, RpcRequest* req);

}  // namespace rpc
