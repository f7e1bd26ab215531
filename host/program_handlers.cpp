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
template <void (*Dispatch)(identity::Pcnfsd&, const rpc::CallHeader&, const platform::IpAddress*, rpc::RpcRequest*)>
void serve_pcnfsd(const rpc::ProgramVersions& v, const rpc::CallHeader& h, const platform::IpAddress* client,
                  rpc::RpcRequest* req) {
  auto* p = static_cast<PcnfsdHost*>(v.env);
  if (p->service)
    Dispatch(*p->service, h, client, req);
  else
    rpc::send_prog_unavail(client, req);
}

rpc::ProgramVersions versions(uint32_t program, uint32_t low, uint32_t high, void* env, rpc::ServeCall serve) {
  rpc::ProgramVersions v;
  v.program = program;
  v.low = low;
  v.high = high;
  v.env = env;
  v.serve = serve;
  return v;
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
  r.add(versions(rpc::PROG_PCNFSD, 2, 2, ctx.pcnfsd.get(), serve_pcnfsd<identity::pcnfsd2_dispatch>));
  // Version 1 also answers every version that version 2 does not serve.
  rpc::ProgramVersions v1 =
      versions(rpc::PROG_PCNFSD, 1, 1, ctx.pcnfsd.get(), serve_pcnfsd<identity::pcnfsd1_dispatch>);
  v1.answers_low = 0;
  v1.answers_high = UINT32_MAX;
  r.add(v1);
}

}  // namespace host
