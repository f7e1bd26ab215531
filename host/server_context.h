// The server: every process-wide table and setting, owned by start-up and
// passed explicitly. A test builds its own over temporary directories, and
// two can live in one process.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "export_lock/export_env.h"
#include "fs/attribute_cache.h"
#include "fs/fs_env.h"
#include "fs/handle_table.h"
#include "fs/lookup.h"
#include "fs/name_map.h"
#include "fs/nfs_file_handle.h"
#include "fs/open_file_cache.h"
#include "fs/security_reader.h"
#include "host/settings.h"
#include "host/sync_objects.h"
#include "nfs/nfs_env.h"
#include "platform/system/event_log.h"
#include "platform/system/message_loop.h"
#include "platform/system/messages.h"
#include "platform/system/registry.h"
#include "platform/system/service.h"
#include "rpc/rpc_server.h"

namespace export_lock {
class ExportTable;
class ExportTableRules;
class LockFiles;
class LockAccess;
class LockTable;
class StatusMonitor;
class LockManager;
}  // namespace export_lock
namespace identity {
class AccessPolicy;
class IdentityMaps;
class SecurityModes;
class SecurityWriter;
struct SecurityEnv;
}  // namespace identity
namespace platform {
class NtFileSystem;
}
namespace host {
class StatusWindows;
class StatusPage;
class LockHolderList;
}  // namespace host

// Everything of host/ but the context itself is in host::; the RPC record
// names the context it serves as an opaque pointer.
namespace host {

class PcnfsdHost;

constexpr const char* SERVICE_NAME = "VIVUVIViziri";
// The systemd unit: zrwinsvr.service, with the service's name as its alias.
constexpr const char* UNIT_NAME = "zrwinsvr";
constexpr const char* MESSAGE_CAPTION = "NFS Veltrano Server Status";

// What the transport asks of the service: whether a stop is under way, and
// a stop (the control window's close) when the TCP listener fails.
class ServiceStopper final : public rpc::TransportOwner {
 public:
  explicit ServiceStopper(ServerContext& ctx) : ctx_(ctx) {}
  bool stop_in_progress() const override;
  void listener_failed() override;
  void prepare_request(rpc::RpcRequest* req) override;

 private:
  ServerContext& ctx_;
};

}  // namespace host

struct ServerContext {
  // Reads the registry file and tells, in the event log and on stderr, the
  // mistakes it holds (its header, its drive declarations) before anything
  // they cause. With `log_sink`, every event goes there instead (a check of
  // the configuration prints them).
  explicit ServerContext(const std::string& registry_path, platform::EventLog::Sink log_sink = {});
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  platform::Registry registry;
  // Tells the registry file's mistakes (the event log, and stderr unless a
  // sink takes the events); the note on a single backslash only when it is
  // new, so that reloads do not repeat it.
  void tell_registry_mistakes();
  std::string told_backslash_note;
  bool print_mistakes = true;
  // Why the registry file could not be read (empty when it could).
  std::string registry_error;
  std::unique_ptr<platform::EventLog> event_log;
  platform::LanguageModule language;
  std::unique_ptr<platform::MessageBoxes> message_boxes;
  // The open-file cache and the rename alias ring, with their locks
  // (open_file_lock, alias_lock); made before sync, whose lock table locks
  // are ordered against open_file_lock.
  fs::OpenFileCache open_files;
  host::SyncObjects sync{open_files};
  host::Settings settings;
  host::ServiceStopper stopper{*this};
  rpc::RpcServer rpc;
  platform::MessageLoop loop;
  // The NT file layer over the registry's drives.
  std::unique_ptr<platform::NtFileSystem> nt;
  // Per-drive flags, filled by every load of the exports file.
  fs::VolumeFlags volume_flags;
  std::unique_ptr<fs::HandleTable> handle_table;
  // The cached directory scans (dir_scan_lock).
  fs::DirScanTable dir_scans;
  // What the file system core keeps of objects' stored attributes.
  fs::AttributeCache attribute_cache;
  // The uid and gid maps, and what the security code works with.
  std::unique_ptr<identity::IdentityMaps> identity;
  std::unique_ptr<identity::SecurityEnv> security;
  // What the file system core reads security modes through.
  std::unique_ptr<identity::SecurityModes> security_modes;
  fs::SecurityReader* security_reader = nullptr;  // security_modes
  std::unique_ptr<identity::SecurityWriter> security_writer;
  platform::ServiceHost* service = nullptr;

  platform::HWND control_window = 0;
  // Set while the stop sequence runs (and after): the transport and the
  // control window then start no second stop.
  std::atomic<bool> stop_in_progress{false};
  std::atomic<bool> stopped{false};
  // The server's data could not be loaded: it stops at once.
  bool start_failed = false;
  // The export table (entries, public export, cached access decisions);
  // readers and the reload meet at sync.export_gate.
  std::unique_ptr<export_lock::ExportTable> exports;
  // What the exports file, the export table and MOUNT work with. The
  // context converts to it, so that a caller holding the context hands the
  // export functions their environment.
  std::unique_ptr<export_lock::ExportEnv> export_env;
  operator export_lock::ExportEnv&() { return *export_env; }

  // The name map's cached index handle (map_lock).
  fs::NameMapTable name_map;
  // What the file system core works with; every record bound to this
  // server carries it (ServiceStopper::prepare_request).
  std::unique_ptr<fs::FsEnv> fs_env;
  operator fs::FsEnv&() { return *fs_env; }
  // The access policy over the export table: what a call of NFS or NLM
  // may do with each handle it names.
  std::unique_ptr<export_lock::ExportTableRules> export_rules;
  std::unique_ptr<identity::AccessPolicy> policy;
  // What the NFS procedures of both versions work with.
  std::unique_ptr<nfs::NfsEnv> nfs_env;
  // WRITE and COMMIT answers of NFS3ERR_IO so far (the write verifier
  // changes with them).
  std::atomic<uint32_t> failed_flushes{0};

  // The lock table (lock_table_lock), the status monitor with its callback
  // client (callback_lock) and the lock manager with its blocked-lock queue
  // (blocked_lock_queue_lock). The lock manager goes first at the end: its
  // thread uses the others.
  std::unique_ptr<export_lock::LockFiles> lock_files;
  std::unique_ptr<export_lock::LockTable> lock_table;
  std::unique_ptr<export_lock::StatusMonitor> status_monitor;
  std::unique_ptr<rpc::RpcRequest> retry_record;  // the blocked-lock thread's
  std::unique_ptr<export_lock::LockAccess> lock_access;
  std::unique_ptr<export_lock::LockManager> lock_manager;
  // What the FILES dialog and the snapshot list (the lock table's holders).
  std::unique_ptr<host::LockHolderList> lock_holder_list;

  // The control window, the dialogs and their state; the status page that
  // draws them (none until started). Last, so that they go first.
  std::unique_ptr<host::StatusWindows> windows;
  std::unique_ptr<host::StatusPage> status_page;

  // PCNFSD: the logon client and the service (declared last: its logon and
  // print threads end before anything they use goes).
  std::unique_ptr<host::PcnfsdHost> pcnfsd;
};

namespace host {

// load_message with this server's language module.
std::string load_message(const ServerContext& ctx, unsigned number, const char* builtin);
// Formats into a 1024-byte buffer and shows an error message box.
void show_error_box(ServerContext& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace host
