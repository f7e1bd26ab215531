#include "host/server_context.h"

#include "export_lock/export_rules.h"
#include "export_lock/exports.h"
#include "export_lock/lock_table.h"
#include "export_lock/nlm.h"
#include "export_lock/nsm.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "fs/open_file_cache.h"
#include "host/pcnfsd_host.h"
#include "host/status_page.h"
#include "host/windows.h"
#include "identity/access_policy.h"
#include "identity/call_record.h"
#include "identity/identity_maps.h"
#include "identity/security_mode.h"
#include "platform/files/nt_file_system.h"
#include "platform/files/volumes.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// What the lock table asks of the file system core.
class HostLockFiles : public export_lock::LockFiles {
 public:
  explicit HostLockFiles(ServerContext& ctx) : own_(*ctx.fs_env, fs::server_credential(), own_work_) {}
  const char* file_path(const fs::NfsFileHandle& h, rpc::RpcRequest* req) override {
    return req ? identity::record_path(h, req) : fs::handle_path(h, own_);
  }
  void close_cached_open(const fs::NfsFileHandle& h, rpc::RpcRequest* req, bool take_lock) override {
    fs::close_open_file(h, req ? identity::record_call(req) : own_, take_lock);
  }
  void follow_rename(fs::NfsFileHandle* h, rpc::RpcRequest* req) override {
    fs::follow_rename(h, req ? identity::record_call(req) : own_);
  }

 private:
  // For work that comes without a call (a file's removal, a reboot
  // notice's release): the core's own, as the server, in work areas of
  // its own.
  fs::RequestWork own_work_{};
  fs::FsCall own_;
};

// The lock manager's admission: the access policy passes the file's
// handle for the use the call makes of it, as for NFS calls.
class HostLockAccess : public export_lock::LockAccess {
 public:
  explicit HostLockAccess(ServerContext& ctx) : ctx_(ctx) {}
  bool admits(const fs::NfsFileHandle& h, identity::HandleUse use, const rpc::CallHeader& call,
              const platform::IpAddress* client, rpc::RpcRequest* req) override {
    (void)call;
    identity::Caller who{client, req->credential.machine()};
    identity::HandleCheck check{&h, use, nullptr};
    return ctx_.policy->check_handles(who, &check, 1, req) == identity::POLICY_OK;
  }

 private:
  ServerContext& ctx_;
};

// The FILES dialog's and the snapshot's list: the lock table's holders.
class HostLockHolderList : public host::LockHolderList {
 public:
  explicit HostLockHolderList(export_lock::LockTable& table) : table_(table) {}
  std::vector<host::LockHolderLine> lock_holders() override {
    std::vector<host::LockHolderLine> out;
    for (const export_lock::HolderListing& h : table_.list_holders()) out.push_back({h.file_handle, h.client_address});
    return out;
  }

 private:
  export_lock::LockTable& table_;
};

// The Installation Directory as the state files' directory: at most 255
// characters, without a trailing backslash; empty when it cannot be read.
std::string state_directory(const platform::Registry& registry) {
  std::string dir;
  // The length is tested before the backslash is removed, so a value of 256 characters ending in
  // one is refused. "C:\srv\" comes back as "C:\srv".
  if (!registry.query_string(host::SETTINGS_KEY, "Installation Directory", &dir) || dir.size() > 255) return "";
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir;
}

// The name the server gives itself in restart notices and lock callbacks:
// ServiceHostName, when two machines take turns serving one floating
// address, is the address or host name clients mounted, so that their
// status monitors know the notice of the node that took over; absent or
// empty, the machine's own host name. A value that is no host name or
// address sets `error` (the start fails: a notice under a wrong name makes
// clients drop their locks instead of reclaiming them).
std::string service_host_name(const platform::Registry& registry, std::string* error) {
  platform::RegValue v;
  if (!registry.query_value(host::SETTINGS_KEY, "ServiceHostName", &v)) return "";
  std::string name;
  bool sound = (v.type == platform::REG_SZ || v.type == platform::REG_EXPAND_SZ) &&
               registry.query_string(host::SETTINGS_KEY, "ServiceHostName", &name) && name.size() <= 255;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') sound = false;
  if (!sound || (!name.empty() && (name.front() == '.' || name.front() == '-'))) {
    *error = registry.path() + ": " + host::SETTINGS_KEY +
             "\\ServiceHostName: not a host name or address "
             "(letters, digits, '.', '-' and ':', at most 255)";
    return "";
  }
  return name;
}

}  // namespace

ServerContext::ServerContext(const std::string& registry_path, platform::EventLog::Sink log_sink)
    : registry(registry_path), rpc(sync.reply_cache_lock, stopper) {
  rpc.server = this;
  if (!registry.load(&registry_error) && registry_error.empty()) registry_error = "cannot read " + registry_path;
  event_log = std::make_unique<platform::EventLog>(registry, host::SERVICE_NAME);
  print_mistakes = !log_sink;
  if (log_sink) event_log->redirect(std::move(log_sink));
  // The registry's own mistakes first, before the drives they spoil.
  tell_registry_mistakes();
  message_boxes = std::make_unique<platform::MessageBoxes>(event_log.get());
  platform::EventLog* log = event_log.get();
  nt = std::make_unique<platform::NtFileSystem>(
      registry, [log](const std::string& why) { log->report(platform::EVENTLOG_WARNING_TYPE, 0, why); });
  handle_table = std::make_unique<fs::HandleTable>(sync.handle_gate);
  identity = std::make_unique<identity::IdentityMaps>(registry, sync.identity_locks);
  security = std::make_unique<identity::SecurityEnv>(
      identity::SecurityEnv{*identity, volume_flags, sync.identity_locks, settings.attr_nt_style, *nt});
  security_modes = std::make_unique<identity::SecurityModes>(*security);
  security_reader = security_modes.get();
  security_writer = std::make_unique<identity::SecurityWriter>(*security);
  exports = std::make_unique<export_lock::ExportTable>();
  export_env = std::make_unique<export_lock::ExportEnv>(
      export_lock::ExportEnv{registry, host::SETTINGS_KEY, *event_log, language, *nt, *handle_table, volume_flags,
                             sync.export_gate, *exports, settings.mount_log_path});
  fs_env = std::make_unique<fs::FsEnv>(
      fs::FsEnv{nt.get(), registry, host::SETTINGS_KEY, volume_flags, handle_table.get(), open_files, dir_scans,
                name_map, attribute_cache, sync.fs_locks,
                fs::FsSettings{settings.transfer_size, settings.update_access_time, settings.check_hard_links},
                security_reader, security_writer.get()});
  // (nt, declared before the cache, outlives the thread that reads its watch.)
  attribute_cache.follow(nt->change_watch());
  export_rules = std::make_unique<export_lock::ExportTableRules>(*export_env);
  policy = std::make_unique<identity::AccessPolicy>(*export_rules, *security);
  nfs_env = std::make_unique<nfs::NfsEnv>(nfs::NfsEnv{*fs_env, *export_env, *security, *policy, volume_flags,
                                                      settings.transfer_size, rpc.nsm_state, failed_flushes});

  lock_files = std::make_unique<HostLockFiles>(*this);
  lock_table = std::make_unique<export_lock::LockTable>(
      export_lock::LockEnv{*nt, sync.lock_sync, sync.retry_event, *lock_files});
  open_files.lock_holders = lock_table.get();
  std::string name_error;
  std::string service_name = service_host_name(registry, &name_error);
  if (registry_error.empty() && !name_error.empty()) registry_error = name_error;
  export_lock::NsmEnv nsm{*nt,         state_directory(registry), sync.lock_sync, sync.sender_event, *lock_table, 111,
                          service_name};
  status_monitor = std::make_unique<export_lock::StatusMonitor>(std::move(nsm));
  retry_record = std::make_unique<rpc::RpcRequest>();
  rpc.bind(retry_record.get());
  lock_access = std::make_unique<HostLockAccess>(*this);
  lock_manager = std::make_unique<export_lock::LockManager>(
      export_lock::NlmEnv{*lock_table, *status_monitor, *lock_files, *nt, sync.lock_sync, sync.retry_event, rpc.stats,
                          *retry_record, *lock_access});
  pcnfsd = std::make_unique<host::PcnfsdHost>(*this);
  windows = std::make_unique<host::StatusWindows>(*this);
  lock_holder_list = std::make_unique<HostLockHolderList>(*lock_table);
  windows->lock_holders = lock_holder_list.get();
}

void ServerContext::tell_registry_mistakes() {
  std::vector<std::string> mistakes = registry.load_warnings();
  for (std::string& m : platform::volume_declaration_problems(registry)) mistakes.push_back(std::move(m));
  for (const std::string& m : mistakes) {
    if (print_mistakes) fprintf(stderr, "zrwinsvr: %s\n", m.c_str());
    event_log->report(platform::EVENTLOG_WARNING_TYPE, 0, m);
  }
  std::string note = registry.literal_backslash_note();
  if (!note.empty() && note != told_backslash_note) {
    if (print_mistakes) fprintf(stderr, "zrwinsvr: %s\n", note.c_str());
    event_log->report(platform::EVENTLOG_INFORMATION_TYPE, 0, note);
  }
  told_backslash_note = note;
}

// Members not reset in the body go after it in reverse order of declaration, so moving a
// declaration in the header changes the order of the shutdown.
ServerContext::~ServerContext() {
  // The page and the dialog thread use the rest: they end first.
  status_page.reset();
  windows.reset();
  // The threads first, then the tables they use; the cache no longer asks
  // the lock table once it is gone.
  lock_manager.reset();
  status_monitor.reset();
  // The replacement is a member of open_files itself, so the pointer stays valid for as long as
  // the cache does.
  open_files.lock_holders = &open_files.no_lock_holders;
  lock_table.reset();
}

namespace host {

void ServiceStopper::prepare_request(rpc::RpcRequest* req) { identity::record_work(req).env = ctx_.fs_env.get(); }

bool ServiceStopper::stop_in_progress() const { return ctx_.stop_in_progress.load(); }

// The close is posted, not carried out here, so the stop runs from the message loop. Without a
// control window nothing is posted.
void ServiceStopper::listener_failed() {
  if (ctx_.loop.is_window(ctx_.control_window)) ctx_.loop.post_message(ctx_.control_window, platform::WM_CLOSE);
}

std::string load_message(const ServerContext& ctx, unsigned number, const char* builtin) {
  return platform::load_message(ctx.language, number, builtin);
}

void show_error_box(ServerContext& ctx, const char* format, ...) {
  // vsnprintf cuts a longer text to 1023 characters and the closing zero. Text that is not itself
  // a format is passed through "%s", as initialize_server does with the usage text.
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  ctx.message_boxes->show(MESSAGE_CAPTION, buf);
}

}  // namespace host
