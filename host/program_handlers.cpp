#include "host/program_handlers.h"

#include "export_lock/mount.h"
#include "export_lock/nlm.h"
#include "host/server_context.h"
#include "identity/pcnfsd.h"
#include "nfs/nfs2.h"
#include "nfs/nfs3.h"

void install_program_handlers(ServerContext& ctx) {
  rpc::ProgramTable& t = ctx.rpc.programs;
  t.nfs2 = &nfs::nfs2_dispatch;
  t.nfs3 = &nfs::nfs3_dispatch;
  t.mount = &mount_dispatch;
  t.nlm = &nlm_dispatch;
  t.pcnfsd1 = &pcnfsd1_dispatch;
  t.pcnfsd2 = &pcnfsd2_dispatch;
}
