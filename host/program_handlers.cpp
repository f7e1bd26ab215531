/*
 * Connects the RPC layer to the subsystems by filling the program table of one server's dispatch.
 * The NFS, MOUNT and PCNFSD entries are lambdas without captures that find their environment
 * through the request's server pointer at call time, so they keep no reference to ctx.
 * initialize_server fills the table before it registers the programs.
 */
#include "host/program_handlers.h"

#include "export_lock/mount.h"
#include "export_lock/nlm.h"
#include "host/pcnfsd_host.h"
#include "host/server_context.h"
#include "identity/pcnfsd.h"
#include "nfs/nfs2.h"
#include "nfs/nfs3.h"

namespace host {

void install_program_handlers(ServerContext& ctx) {
  rpc::ProgramTable& t = ctx.rpc.programs;
  t.nfs2 = [](uint8_t* reply, const rpc::CallHeader& h, const uint8_t* machine_name, const uint8_t* aux_gids,
              const sockaddr_in* client, rpc::RpcRequest* req) {
    // The request must already be bound to a server whose nfs_env is made: both pointers are
    // followed without a test.
    nfs::nfs2_dispatch(*req->server->nfs_env, reply, h, machine_name, aux_gids, client, req);
  };
  t.nfs3 = [](uint8_t* reply, const rpc::CallHeader& h, const uint8_t* machine_name, const uint8_t* aux_gids,
              const sockaddr_in* client, rpc::RpcRequest* req) {
    nfs::nfs3_dispatch(*req->server->nfs_env, reply, h, machine_name, aux_gids, client, req);
  };
  t.mount = [](const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
    export_lock::mount_dispatch(*req->server->export_env, h, client, req);
  };
  t.nlm = &nlm_dispatch;
  // PCNFSD runs on the server's service, made at start; before that the
  // program is not there.
  t.pcnfsd1 = [](const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
    // A request without a server gets the same answer as one that arrives before the service is
    // made: program unavailable.
    PcnfsdHost* p = req->server ? req->server->pcnfsd.get() : nullptr;
    if (p && p->service)
      identity::pcnfsd1_dispatch(*p->service, h, client, req);
    else
      rpc::send_prog_unavail(client, req);
  };
  t.pcnfsd2 = [](const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
    PcnfsdHost* p = req->server ? req->server->pcnfsd.get() : nullptr;
    if (p && p->service)
      identity::pcnfsd2_dispatch(*p->service, h, client, req);
    else
      rpc::send_prog_unavail(client, req);
  };
}

}  // namespace host
