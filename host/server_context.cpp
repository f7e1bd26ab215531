#include "host/server_context.h"

#include "export_lock/exports.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "identity/identity_maps.h"
#include "identity/security_mode.h"
#include "platform/files/nt_file_system.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

ServerContext::ServerContext(const std::string& registry_path)
    : registry(registry_path), rpc(sync.reply_cache_lock, stopper) {
  rpc.server = this;
  if (!registry.load(&registry_error) && registry_error.empty()) registry_error = "cannot read " + registry_path;
  event_log = std::make_unique<platform::EventLog>(registry, host::SERVICE_NAME);
  message_boxes = std::make_unique<platform::MessageBoxes>(event_log.get());
  platform::EventLog* log = event_log.get();
  nt = std::make_unique<platform::NtFileSystem>(
      registry, [log](const std::string& why) { log->report(platform::EVENTLOG_WARNING_TYPE, 0, why); });
  handle_table = std::make_unique<fs::HandleTable>(sync.handle_gate);
  identity = std::make_unique<identity::IdentityMaps>(registry, sync.identity_lock);
  security = std::make_unique<identity::SecurityEnv>(
      identity::SecurityEnv{*identity, volume_flags, sync.security_gate, settings.attr_nt_style, *nt});
  security_modes = std::make_unique<identity::SecurityModes>(*security);
  security_reader = security_modes.get();
  exports = std::make_unique<export_lock::ExportTable>();
  export_env = std::make_unique<export_lock::ExportEnv>(
      export_lock::ExportEnv{registry, host::SETTINGS_KEY, *event_log, language, *nt, *handle_table, volume_flags,
                             sync.export_gate, *exports, settings.mount_log_path});
  fs_env = std::make_unique<fs::FsEnv>(fs::FsEnv{
      nt.get(), registry, host::SETTINGS_KEY, volume_flags, handle_table.get(), open_files, dir_scans, attribute_cache,
      fs::FsLocks{sync.open_file_lock, sync.alias_lock, sync.dir_scan_lock},
      fs::FsSettings{settings.transfer_size, settings.update_access_time}, security_reader});
  nfs_env = std::make_unique<nfs::NfsEnv>(
      nfs::NfsEnv{*fs_env, *export_env, *security, volume_flags, settings.transfer_size, rpc.nsm_state});
}

ServerContext::~ServerContext() = default;

namespace host {

void ServiceStopper::prepare_request(rpc::RpcRequest* req) { fs::request_work(req).env = ctx_.fs_env.get(); }

bool ServiceStopper::stop_in_progress() const { return ctx_.stop_in_progress.load(); }

void ServiceStopper::listener_failed() {
  if (ctx_.loop.is_window(ctx_.control_window)) ctx_.loop.post_message(ctx_.control_window, platform::WM_CLOSE);
}

std::string load_message(const ServerContext& ctx, unsigned number, const char* builtin) {
  return platform::load_message(ctx.language, number, builtin);
}

void show_error_box(ServerContext& ctx, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  ctx.message_boxes->show(MESSAGE_CAPTION, buf);
}

}  // namespace host
