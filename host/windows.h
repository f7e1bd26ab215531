// The control window, the status dialog, the EXPORTS and FILES dialogs, the
// housekeeping and refresh timers and the snapshot file.
//
// Everything here runs on the service main thread through the message loop,
// except write_snapshot (the dispatcher thread) and the readers of the
// dialogs' state (the status page). The dialogs are platform::Dialogs; the
// status page draws them and turns clicks back into their messages.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/lock_holder_list.h"
#include "platform/system/dialogs.h"
#include "platform/system/sync.h"

struct ServerContext;
namespace rpc {
struct RpcRequest;
}

namespace host {

// Private window messages.
constexpr uint32_t MSG_REFRESH = 0x7000;         // refresh the status dialog (also a WM_COMMAND id)
constexpr uint32_t MSG_DESTROY_DIALOG = 0x80FF;  // the status dialog destroys itself
constexpr uint32_t MSG_QUERY_SHOWN = 0x11EF;     // *(int*)lparam = 1 unless the dialog is minimised

// Control identifiers of the dialogs.
constexpr int IDC_CLOSE = 2;
constexpr int IDC_COUNTER_FIRST = 100;  // counters 100 to 133: ServerStatistics 0 to 33
constexpr int IDC_REFRESH_VALUE = 126;
constexpr int IDC_PRIORITY_VALUE = 127;
constexpr int IDC_OPS_PER_SEC = 200;
constexpr int IDC_REFRESH_BAR = 250;
constexpr int IDC_PRIORITY_BAR = 251;
constexpr int IDC_REFRESH = 300;
constexpr int IDC_EXPORTS = 301;
constexpr int IDC_FILES = 302;
constexpr int IDC_HELP = 305;
constexpr int IDC_LIST = 101;    // the list box of EXPORTS and FILES
constexpr int IDC_RELOAD = 102;  // EXPORTS: Reload; FILES: Refresh

// The control window's timers.
constexpr uintptr_t TIMER_HOUSEKEEPING = 1;
constexpr uintptr_t TIMER_REFRESH = 2;
constexpr uint32_t HOUSEKEEPING_PERIOD_MS = 30000;
constexpr uint32_t FIRST_REFRESH_PERIOD_MS = 10000;

// The dialog templates "info", "exports" and "files".
const platform::DialogTemplate& info_template();
const platform::DialogTemplate& exports_template();
const platform::DialogTemplate& files_template();

// The windows and their state, one per server.
class StatusWindows {
 public:
  explicit StatusWindows(ServerContext& ctx);
  ~StatusWindows();
  StatusWindows(const StatusWindows&) = delete;
  StatusWindows& operator=(const StatusWindows&) = delete;

  ServerContext& ctx;
  platform::Dialogs dialogs;
  // Read by the control handler on the dispatcher thread too.
  std::atomic<platform::HWND> status_dialog{0};
  // Used on the loop thread alone.
  platform::HWND exports_dialog = 0;
  platform::HWND files_dialog = 0;

  // Ops/Sec: the total and the tick count of the previous refresh (0 at
  // start). `tick` gives the milliseconds since system start.
  uint32_t previous_total = 0;
  uint32_t previous_tick = 0;
  uint32_t (*tick)() = &platform::tick_count;

  // The help the dialogs asked for: "" (none), "contents", or a context
  // help number such as "2000". The status page shows it.
  std::string help_topic() const;
  void set_help_topic(const std::string& topic);

  // Where the lock holders come from (the lock table; none until it exists).
  LockHolderList* lock_holders;

  // Control 128's dialog thread: the event the status dialog signals when
  // it is closed, and the window the thread shows; both set only while a
  // dialog thread runs. Guarded by control_lock.
  std::mutex control_lock;
  std::shared_ptr<platform::Event> dialog_request;
  platform::HWND dialog_shown = 0;
  // Set by control 131, cleared by control 132.
  std::atomic<bool> remote_configuration{false};
  // The dialog thread itself (joined before the next starts, and at the end).
  std::thread dialog_thread;

  // The service record: scratch space for handles built outside calls
  // (export reloads, the lock holders' paths), one user at a time.
  std::mutex service_record_lock;
  rpc::RpcRequest* service_record();

 private:
  NoLockHolders no_lock_holders_;
  mutable std::mutex help_lock_;
  std::string help_topic_;
  struct RecordDeleter {
    void operator()(rpc::RpcRequest* r) const;
  };
  std::unique_ptr<rpc::RpcRequest, RecordDeleter> service_record_;
};

// The window procedures.
intptr_t netWindowProc(ServerContext& ctx, platform::HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);
intptr_t DialogProc(ServerContext& ctx, platform::HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);
intptr_t Dialog1Proc(ServerContext& ctx, platform::HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);
intptr_t Dialog2Proc(ServerContext& ctx, platform::HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Registers the control window and creates it and the status dialog, both
// hidden; posts the refresh command to the control window and starts timer
// 1 (30 s, housekeeping) and timer 2 (10 s, refresh) on it.
void create_windows(ServerContext& ctx);

// After the settings are read at start: the scroll bars and the Refresh and
// Priority fields show them, and with DisableLockD the Files button and the
// lock rows (but the Test row) are disabled.
void show_settings(ServerContext& ctx);

// Fills the EXPORTS list box of `dialog` from the export table (a reader of
// export_gate): per export its path or queue, a tab and its options.
void list_exports(ServerContext& ctx, platform::HWND dialog);
// The export table as list_exports shows it, one string per line.
std::vector<std::string> export_lines(ServerContext& ctx);

// Fills the FILES list box: per lock holder "file - a.b.c.d".
void list_lock_holders(ServerContext& ctx, platform::HWND dialog, rpc::RpcRequest* req);
// The lock holders as the FILES dialog and the snapshot show them.
std::vector<std::string> lock_holder_lines(ServerContext& ctx, rpc::RpcRequest* req);

// Writes the snapshot file (settings.snapshot_path, an NT path): one line
// "name\tvalue" per ServerStatistics entry, then the lock holder lines.
// Nothing is written, and nothing reported, when it cannot be created.
void write_snapshot(ServerContext& ctx);

// Timer 1: closes the name map's cached index handle, then the idle cached
// opens and directory scans.
void housekeeping(ServerContext& ctx);

}  // namespace host
