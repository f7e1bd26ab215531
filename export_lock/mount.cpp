#include "export_lock/mount.h"

#include "rpc/rpc_server.h"

namespace {
constexpr uint32_t MOUNTPROC_NULL = 0;
}

void mount_dispatch(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  if (h.version != 1 && h.version != 3) {
    rpc::send_prog_mismatch(client, req, 1, 3);
    return;
  }
  if (h.procedure == MOUNTPROC_NULL) {
    req->rpc->stats.count(rpc::STAT_NULL);
    rpc::send_reply(req->socket, client, 0, req);
    return;
  }
  // MNT, DUMP, UMNT, UMNTALL, EXPORT and EXPORTALL arrive with the exports.
  rpc::send_proc_unavail(client, req);
}
