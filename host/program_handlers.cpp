#include "host/program_handlers.h"

#include "export_lock/mount.h"
#include "export_lock/nlm.h"
#include "host/server_context.h"
#include "identity/pcnfsd.h"
#include "nfs/nfs2.h"
#include "nfs/nfs3.h"

namespace host {

void install_program_handlers(ServerContext& ctx) {
  rpc::ProgramTable& t = ctx.rpc.programs;
  t.nfs2 = &nfs::nfs2_dispatch;
  t.nfs3 = &nfs::nfs3_dispatch;
  t.mount = [](const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
    export_lock::mount_dispatch(*req->server->export_env, h, client, req);
  };
  t.nlm = &nlm_dispatch;
  t.pcnfsd1 = &identity::pcnfsd1_dispatch;
  t.pcnfsd2 = &identity::pcnfsd2_dispatch;
}

}  // namespace host
