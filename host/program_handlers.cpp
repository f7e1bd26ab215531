#include "host/program_handlers.h"

#include "export_lock/mount.h"
#include "export_lock/nlm.h"
#include "export_lock/nsm.h"
#include "host/server_context.h"
#include "identity/pcnfsd.h"
#include "nfs/nfs2.h"
#include "nfs/nfs3.h"

void install_program_handlers(ServerContext& ctx) {
  rpc::ProgramTable& t = ctx.rpc.programs;
  t.nfs2 = &nfs2_dispatch;
  t.nfs3 = &nfs3_dispatch;
  t.mount = &mount_dispatch;
  t.nlm = [](const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
    if (!req->server) return rpc::send_prog_unavail(client, req);
    export_lock::nlm_dispatch(*req->server->lock_manager, h, client, req);
  };
  t.nsm = [](const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
    if (!req->server) return rpc::send_prog_unavail(client, req);
    export_lock::nsm_dispatch(*req->server->status_monitor, *req->server->lock_manager, h, client, req);
  };
  t.pcnfsd1 = &pcnfsd1_dispatch;
  t.pcnfsd2 = &pcnfsd2_dispatch;
}
