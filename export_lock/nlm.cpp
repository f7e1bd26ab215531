#include "export_lock/nlm.h"

#include "rpc/rpc_server.h"

namespace {
constexpr uint32_t NLMPROC_NULL = 0;
}

void nlm_dispatch(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  if (h.version != 1 && h.version != 3 && h.version != 4) {
    rpc::send_prog_mismatch(client, req, 1, 4);
    return;
  }
  if (h.procedure == NLMPROC_NULL) {  // not counted
    rpc::send_reply(req->socket, client, 0, req);
    return;
  }
  // The lock procedures arrive with the lock table.
  rpc::send_proc_unavail(client, req);
}
