#include "host/pcnfsd_host.h"

#include "export_lock/exports.h"
#include "fs/open_file_cache.h"
#include "host/server_context.h"
#include "platform/files/nt_file_system.h"

PcnfsdHost::PcnfsdHost(ServerContext& ctx)
    : authority(identity::LOGON_PAM_SERVICE, &ctx.nt->volumes()), logon(ctx.registry, authority), ctx_(ctx) {}

PcnfsdHost::~PcnfsdHost() = default;

void PcnfsdHost::start(identity::PcnfsdLimits limits) {
  identity::PcnfsdEnv env{*ctx_.identity, logon, *ctx_.nt, *this, *this, ctx_.settings.spool_dir,
                          ctx_.language.loaded() ? &ctx_.language : nullptr};
  service = std::make_unique<identity::Pcnfsd>(std::move(env), limits);
}

bool PcnfsdHost::printer_allowed(const char* queue, const char* client_name, uint32_t client_addr) {
  enter_export_table(ctx_);
  bool allowed = printer_export_allows(ctx_, queue, client_name, client_addr);
  leave_export_table(ctx_);
  return allowed;
}

std::vector<std::string> PcnfsdHost::printer_queues() {
  std::vector<std::string> out;
  enter_export_table(ctx_);
  for (const ExportEntry* e = first_export(ctx_); e; e = e->next) {
    if (!(e->flags & EXP_PRINTER)) continue;
    out.emplace_back(e->queue_name, strnlen(e->queue_name, sizeof e->queue_name));
  }
  leave_export_table(ctx_);
  return out;
}

void PcnfsdHost::close_idle_open_files() { ::close_idle_open_files(ctx_); }
