/*
 * Joins the PCNFSD service to the server's tables by handing it this object as both its printer
 * list and its way to close idle files. Construction sets up only the logon side; start() builds
 * the service, which can then call back into the methods below. Printer queries hold the export
 * table for the length of the lookup.
 */
#include "host/pcnfsd_host.h"

#include "export_lock/exports.h"
#include "fs/open_file_cache.h"
#include "host/server_context.h"
#include "platform/files/nt_file_system.h"

namespace host {

// The callback captures the parameter, not ctx_, which is declared last and so not yet bound when
// authority is built. logon takes authority, so that order matters too.
PcnfsdHost::PcnfsdHost(ServerContext& ctx)
    : authority(identity::LOGON_PAM_SERVICE,
                [&ctx](const std::string& dir) { return ctx.nt->volumes().nt_path_of(dir); }),
      logon(ctx.registry, authority),
      ctx_(ctx) {}

PcnfsdHost::~PcnfsdHost() = default;

void PcnfsdHost::start(identity::PcnfsdLimits limits) {
  identity::PcnfsdEnv env{*ctx_.identity,
                          logon,
                          *ctx_.nt,
                          *this,
                          *this,
                          ctx_.settings.spool_dir,
                          ctx_.language.loaded() ? &ctx_.language : nullptr};
  service = std::make_unique<identity::Pcnfsd>(std::move(env), limits);
}

bool PcnfsdHost::printer_allowed(const char* queue, const char* client_name, const platform::IpAddress& client) {
  export_lock::ExportEnv& env = *ctx_.export_env;
  export_lock::enter_export_table(env);
  bool allowed = export_lock::printer_export_allows(env, queue, client_name, client);
  export_lock::leave_export_table(env);
  return allowed;
}

std::vector<std::string> PcnfsdHost::printer_queues() {
  std::vector<std::string> out;
  export_lock::ExportEnv& env = *ctx_.export_env;
  export_lock::enter_export_table(env);
  for (const export_lock::ExportEntry* e = export_lock::first_export(env); e; e = e->next) {
    if (!(e->flags & export_lock::EXP_PRINTER)) continue;
    // The length is bounded by the array, so a name filling it needs no terminator; the copy stays
    // valid after the table is left.
    out.emplace_back(e->queue_name, strnlen(e->queue_name, sizeof e->queue_name));
  }
  export_lock::leave_export_table(env);
  return out;
}

void PcnfsdHost::close_idle_open_files() { fs::close_idle_open_files(*ctx_.fs_env); }

}  // namespace host
