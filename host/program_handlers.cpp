#include "host/program_handlers.h"

#include "export_lock/mount.h"
#include "export_lock/nlm.h"
#include "host/server_context.h"
#include "host/pcnfsd_host.h"
#include "identity/pcnfsd.h"
#include "nfs/nfs2.h"
#include "nfs/nfs3.h"

namespace {

// PCNFSD runs on the server's service, made at start; before that the
// program is not there.
void pcnfsd1_entry(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  PcnfsdHost* host = req->server ? req->server->pcnfsd.get() : nullptr;
  if (host && host->service) identity::pcnfsd1_dispatch(*host->service, h, client, req);
  else rpc::send_prog_unavail(client, req);
}

void pcnfsd2_entry(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  PcnfsdHost* host = req->server ? req->server->pcnfsd.get() : nullptr;
  if (host && host->service) identity::pcnfsd2_dispatch(*host->service, h, client, req);
  else rpc::send_prog_unavail(client, req);
}

}  // namespace

void install_program_handlers(ServerContext& ctx) {
  rpc::ProgramTable& t = ctx.rpc.programs;
  t.nfs2 = &nfs2_dispatch;
  t.nfs3 = &nfs3_dispatch;
  t.mount = &mount_dispatch;
  t.nlm = &nlm_dispatch;
  t.pcnfsd1 = &pcnfsd1_entry;
  t.pcnfsd2 = &pcnfsd2_entry;
}
