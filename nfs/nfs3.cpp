#include "nfs/nfs3.h"

#include "rpc/rpc_server.h"

namespace {
constexpr uint32_t NFSPROC3_NULL = 0;
}  // namespace

void nfs3_dispatch(uint8_t* reply, const rpc::CallHeader& h, const uint8_t* machine_name, const uint8_t* aux_gids,
                   const sockaddr_in* client, rpc::RpcRequest* req) {
  (void)reply;
  (void)machine_name;
  (void)aux_gids;
  if (h.procedure == NFSPROC3_NULL) {
    req->rpc->stats.count(rpc::STAT_NULL);
    rpc::send_reply(req->socket, client, 0, req);
    return;
  }
  // Procedures 1 to 21 arrive with the file system core.
  rpc::send_proc_unavail(client, req);
}
