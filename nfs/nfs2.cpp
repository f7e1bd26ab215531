#include "nfs/nfs2.h"

#include "rpc/rpc_server.h"

namespace {
constexpr uint32_t NFSPROC_NULL = 0;
constexpr uint32_t NFSPROC_LAST = 17;
}  // namespace

void nfs2_dispatch(uint8_t* reply, const rpc::CallHeader& h, const uint8_t* machine_name, const uint8_t* aux_gids,
                   const sockaddr_in* client, rpc::RpcRequest* req) {
  (void)reply;
  (void)machine_name;
  (void)aux_gids;
  if (h.procedure == NFSPROC_NULL) {
    req->rpc->stats.count(rpc::STAT_NULL);
    rpc::send_reply(req->socket, client, 0, req);
    return;
  }
  // Procedures 1 to 17 arrive with the file system core.
  static_assert(NFSPROC_LAST == 17);
  rpc::send_proc_unavail(client, req);
}
