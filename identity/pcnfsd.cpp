#include "identity/pcnfsd.h"

#include "rpc/rpc_server.h"

namespace identity {

namespace {
constexpr uint32_t PCNFSD_NULL = 0;

void null_or_unavail(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  if (h.procedure == PCNFSD_NULL) {
    req->rpc->stats.count(rpc::STAT_NULL);
    rpc::send_reply(req->socket, client, 0, req);
    return;
  }
  // AUTH, printing and the other procedures arrive with their subsystem.
  rpc::send_proc_unavail(client, req);
}
}  // namespace

void pcnfsd1_dispatch(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  if (h.version != 1) {
    rpc::send_prog_mismatch(client, req, 1, 1);
    return;
  }
  null_or_unavail(h, client, req);
}

void pcnfsd2_dispatch(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  null_or_unavail(h, client, req);
}

}  // namespace identity
