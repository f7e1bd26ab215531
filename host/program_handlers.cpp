/*
 * Fills the dispatch table with the NFS, MOUNT, NLM, NSM and PCNFSD programs, each bound to its
 * environment in the server context, which must already exist. PCNFSD alone goes through a wrapper
 * that looks up its service on each call, so it can be registered before that service is made.
 */
#include "host/program_handlers.h"

#include "export_lock/mount.h"
#include "export_lock/nlm.h"
#include "export_lock/nsm.h"
#include "host/pcnfsd_host.h"
#include "host/server_context.h"
#include "identity/pcnfsd.h"
#include "nfs/nfs2.h"
#include "nfs/nfs3.h"

namespace host {

namespace {

// PCNFSD runs on the server's service, made at start; before that the
// program is not there.
void serve_pcnfsd(const rpc::ProgramVersions& v, const rpc::CallHeader& h, const platform::IpAddress* client,
                  rpc::RpcRequest* req) {
  // This cast relies on install_program_handlers storing a PcnfsdHost pointer as env. The copy
  // below swaps in the real service for this call, leaving the registered entry unchanged.
  auto* p = static_cast<PcnfsdHost*>(v.env);
  if (!p->service) return rpc::send_prog_unavail(client, req);
  rpc::ProgramVersions served = v;
  served.env = p->service.get();
  rpc::serve_procedures(served, h, client, req);
}

}  // namespace

void install_program_handlers(ServerContext& ctx) {
  rpc::ProgramRegistry& r = ctx.rpc.programs;
  r.clear();
  r.add(nfs::nfs2_program(*ctx.nfs_env));
  r.add(nfs::nfs3_program(*ctx.nfs_env));
  for (const rpc::ProgramVersions& v : export_lock::mount_programs(*ctx.export_env)) r.add(v);
  for (const rpc::ProgramVersions& v : export_lock::nlm_programs(*ctx.lock_manager)) r.add(v);
  ctx.status_monitor->set_client_release(ctx.lock_manager.get());
  r.add(export_lock::nsm_program(*ctx.status_monitor));
  for (rpc::ProgramVersions v : identity::pcnfsd_programs(nullptr)) {
    v.env = ctx.pcnfsd.get();
    v.serve = serve_pcnfsd;
    r.add(v);
  }
}

}  // namespace host
