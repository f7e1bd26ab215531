// The server: every process-wide table and setting, owned by start-up and
// passed explicitly. A test builds its own over temporary directories, and
// two can live in one process.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "fs/lookup.h"
#include "fs/nfs_file_handle.h"
#include "fs/open_file_cache.h"
#include "host/settings.h"
#include "host/sync_objects.h"
#include "platform/system/event_log.h"
#include "platform/system/message_loop.h"
#include "platform/system/messages.h"
#include "platform/system/registry.h"
#include "platform/system/service.h"
#include "rpc/rpc_server.h"

constexpr const char* SERVICE_NAME = "VIVUVIViziri";
constexpr const char* MESSAGE_CAPTION = "NFS Veltrano Server Status";

class HandleTable;
class ExportTable;
class IdentityMaps;
struct SecurityEnv;
namespace platform {
class NtFileSystem;
}
namespace host {
class StatusWindows;
class StatusPage;
}

struct ServerContext {
  explicit ServerContext(const std::string& registry_path);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  platform::Registry registry;
  // Why the registry file could not be read (empty when it could).
  std::string registry_error;
  std::unique_ptr<platform::EventLog> event_log;
  platform::LanguageModule language;
  std::unique_ptr<platform::MessageBoxes> message_boxes;
  SyncObjects sync;
  Settings settings;
  rpc::RpcServer rpc;
  platform::MessageLoop loop;
  // The NT file layer over the registry's drives.
  std::unique_ptr<platform::NtFileSystem> nt;
  // Per-drive flags, filled by every load of the exports file.
  VolumeFlags volume_flags;
  std::unique_ptr<HandleTable> handle_table;
  // The cached directory scans (dir_scan_lock).
  DirScanTable dir_scans;
  // The uid and gid maps, and what the security code works with.
  std::unique_ptr<IdentityMaps> identity;
  std::unique_ptr<SecurityEnv> security;
  // The nine mode bits of an object's security descriptor with its owner
  // and group (the identity subsystem's read_security_mode); 0 and uid, gid
  // untouched when the descriptor cannot be read.
  std::function<uint32_t(const char* nt_path, uint32_t* uid, uint32_t* gid)> read_security_mode;
  // read_security_mode of an object without a stored descriptor, from its
  // POSIX owner, group and mode.
  std::function<uint32_t(uint32_t posix_uid, uint32_t posix_gid, uint32_t posix_mode, uint32_t* uid, uint32_t* gid)>
      read_security_mode_posix;
  // The caller admission and access check of the NFS procedures (the
  // identity subsystem's admit_caller and check_access); unset: refused.
  std::function<int(rpc::RpcRequest* req)> admit_caller;
  std::function<int(const NfsFileHandle& h, const uint8_t* aux_gids, uint32_t wanted, rpc::RpcRequest* req)>
      check_access;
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
  std::unique_ptr<ExportTable> exports;

  // The open-file cache and the rename alias ring (open_file_lock,
  // alias_lock).
  OpenFileCache open_files;

  // The control window, the dialogs and their state; the status page that
  // draws them (none until started). Last, so that they go first.
  std::unique_ptr<host::StatusWindows> windows;
  std::unique_ptr<host::StatusPage> status_page;
};

// load_message with this server's language module.
std::string load_message(const ServerContext& ctx, unsigned number, const char* builtin);
// Formats into a 1024-byte buffer and shows an error message box.
void show_error_box(ServerContext& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
