#include "host/server_context.h"

#include "export_lock/exports.h"
#include "export_lock/lock_table.h"
#include "export_lock/nlm.h"
#include "export_lock/nsm.h"
#include "fs/open_file_cache.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "identity/identity_maps.h"
#include "identity/security_mode.h"
#include "platform/files/nt_file_system.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// What the lock table asks of the file system core.
class HostLockFiles : public export_lock::LockFiles {
 public:
  explicit HostLockFiles(ServerContext& ctx) : own_(std::make_unique<rpc::RpcRequest>()) { ctx.rpc.bind(own_.get()); }
  const char* file_path(const NfsFileHandle& h, rpc::RpcRequest* req) override {
    return handle_path(h, req ? req : own_.get());
  }
  void close_cached_open(const NfsFileHandle& h, rpc::RpcRequest* req, bool take_lock) override {
    close_open_file(h, req ? req : own_.get(), take_lock);
  }

 private:
  // For calls that come without a request (a file's removal, a reboot
  // notice's release): only its server is used.
  std::unique_ptr<rpc::RpcRequest> own_;
};

// The lock manager's admission: the export covering the file admits the
// caller, as for its NFS calls.
class HostLockAccess : public export_lock::LockAccess {
 public:
  explicit HostLockAccess(ServerContext& ctx) : ctx_(ctx) {}
  bool admits(const NfsFileHandle& h, const rpc::CallHeader& call, const sockaddr_in* client,
              rpc::RpcRequest* req) override {
    const uint8_t* machine = nullptr;
    const uint8_t* aux = nullptr;
    rpc::decode_credential(call, req, &machine, &aux);
    char name[256];
    const char* m = machine ? machine_name_text(machine, name) : nullptr;
    enter_export_table(ctx_);
    ExportAccess a = export_access(ctx_, h, client, m, req);
    leave_export_table(ctx_);
    return a != ExportAccess::denied;
  }

 private:
  ServerContext& ctx_;
};

// The Installation Directory as the state files' directory: at most 255
// characters, without a trailing backslash; empty when it cannot be read.
std::string state_directory(const platform::Registry& registry) {
  std::string dir;
  if (!registry.query_string(SETTINGS_KEY, "Installation Directory", &dir) || dir.size() > 255) return "";
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir;
}

}  // namespace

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

  lock_files = std::make_unique<HostLockFiles>(*this);
  lock_table = std::make_unique<export_lock::LockTable>(
      export_lock::LockEnv{*nt, sync.lock_table_lock, sync.open_file_lock, sync.retry_event, *lock_files});
  open_files.lock_holders = lock_table.get();
  export_lock::NsmEnv nsm{*nt, state_directory(registry), sync.callback_lock, sync.sender_event, *lock_table, 111, ""};
  status_monitor = std::make_unique<export_lock::StatusMonitor>(std::move(nsm));
  retry_record = std::make_unique<rpc::RpcRequest>();
  rpc.bind(retry_record.get());
  lock_access = std::make_unique<HostLockAccess>(*this);
  lock_manager = std::make_unique<export_lock::LockManager>(export_lock::NlmEnv{
      *lock_table, *status_monitor, *lock_files, *nt, sync.lock_table_lock, sync.open_file_lock,
      sync.blocked_lock_queue_lock, sync.retry_event, rpc.stats, *retry_record, *lock_access});
}

ServerContext::~ServerContext() {
  // The threads first, then the tables they use; the cache no longer asks
  // the lock table once it is gone.
  lock_manager.reset();
  status_monitor.reset();
  open_files.lock_holders = nullptr;
  lock_table.reset();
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
