#include "host/server_context.h"

#include "export_lock/exports.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "host/status_page.h"
#include "host/windows.h"
#include "identity/identity_maps.h"
#include "identity/security_mode.h"
#include "platform/files/nt_file_system.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

ServerContext::ServerContext(const std::string& registry_path)
    : registry(registry_path), rpc(sync.reply_cache_lock) {
  rpc.server = this;
  if (!registry.load(&registry_error) && registry_error.empty()) registry_error = "cannot read " + registry_path;
  event_log = std::make_unique<platform::EventLog>(registry, SERVICE_NAME);
  message_boxes = std::make_unique<platform::MessageBoxes>(event_log.get());
  platform::EventLog* log = event_log.get();
  nt = std::make_unique<platform::NtFileSystem>(
      registry, [log](const std::string& why) { log->report(platform::EVENTLOG_WARNING_TYPE, 0, why); });
  handle_table = std::make_unique<HandleTable>(sync.handle_gate);
  identity = std::make_unique<IdentityMaps>(registry, sync.identity_lock);
  security = std::make_unique<SecurityEnv>(SecurityEnv{*identity, volume_flags, sync.security_gate,
                                                       settings.attr_nt_style, *nt, &handle_path});
  SecurityEnv* env = security.get();
  read_security_mode = [env](const char* path, uint32_t* uid, uint32_t* gid) {
    return ::read_security_mode(*env, path, uid, gid);
  };
  read_security_mode_posix = [env](uint32_t pu, uint32_t pg, uint32_t pm, uint32_t* uid, uint32_t* gid) {
    return ::read_security_mode_posix(*env, pu, pg, pm, uid, gid);
  };
  admit_caller = [env](rpc::RpcRequest* req) { return ::admit_caller(*env, req); };
  check_access = [env](const NfsFileHandle& h, const uint8_t* aux, uint32_t wanted, rpc::RpcRequest* req) {
    return ::check_access(*env, h, aux, wanted, req);
  };
  exports = std::make_unique<ExportTable>();
  windows = std::make_unique<host::StatusWindows>(*this);
}

ServerContext::~ServerContext() {
  // The page and the dialog thread use the rest: they end first.
  status_page.reset();
  windows.reset();
}

namespace {

// The printf conversions of a text, in order ("%s%d"); "%%" is none.
std::string conversions(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && strchr("-+ #0123456789.lhz", *p)) ++p;
    if (!*p) break;
    out.push_back('%');
    out.push_back(*p);
  }
  return out;
}

}  // namespace

std::string load_message(const ServerContext& ctx, unsigned number, const char* builtin) {
  char buf[1024];
  platform::load_message(ctx.language.loaded() ? &ctx.language : nullptr, number, builtin, buf, sizeof buf);
  // Texts are used as formats: a translation whose conversions differ from
  // the built-in text's would read arguments that are not there.
  if (conversions(buf) != conversions(builtin)) return builtin;
  return buf;
}

void show_error_box(ServerContext& ctx, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  ctx.message_boxes->show(MESSAGE_CAPTION, buf);
}
