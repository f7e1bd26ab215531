/*
 * Shows the server's state through window procedures that run on one message loop. create_windows
 * makes the control window and the status dialog; timer and command messages reach netWindowProc,
 * which does the housekeeping or posts MSG_REFRESH on to DialogProc. DialogProc in turn opens the
 * two list dialogs, whose procedures share list_dialog. The window handles, the totals of the
 * previous refresh and the scratch request record live in ctx.windows, which must therefore be set
 * before create_windows is called. lock_holder_lines returns plain text, so the FILES list box and
 * the snapshot file show the same lines.
 */
#include "host/windows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export_lock/exports.h"
#include "fs/handles.h"
#include "fs/lookup.h"
#include "fs/name_map.h"
#include "fs/open_file_cache.h"
#include "host/control.h"
#include "host/message_texts.h"
#include "host/server_context.h"
#include "host/startup.h"
#include "identity/call_record.h"
#include "platform/files/nt_file_system.h"
#include "rpc/request.h"
#include "rpc/statistics.h"

namespace host {

using export_lock::EXP_EVERYONE;
using export_lock::EXP_PRINTER;
using export_lock::EXP_READ_ONLY;
using export_lock::ExportEntry;
using export_lock::ExportHost;
using export_lock::HOST_READ_ONLY;
using platform::HWND;

namespace {

// The default id -1 is for texts that no code here looks up; a label needs an id of its own only
// where show_settings has to disable it.
platform::ControlTemplate label(const char* text, int id = -1) { return {id, platform::ControlKind::label, text}; }
platform::ControlTemplate value(int id) { return {id, platform::ControlKind::value, ""}; }
platform::ControlTemplate button(int id, const char* text) { return {id, platform::ControlKind::button, text}; }
platform::ControlTemplate group(const char* text, int id = -1) { return {id, platform::ControlKind::group, text}; }

// The labels of the counters 100 to 133.
const char* const kCounterLabels[rpc::STAT_COUNT] = {
    "Null:",       "GetAttr:", "SetAttr:",   "Root:",       "Lookup:",     "ReadLink:",   "Read:",
    "Flush:",      "Write:",   "Create:",    "Remove:",     "Rename:",     "Link:",       "Symlink:",
    "Mkdir:",      "Rmdir:",   "ReadDir:",   "Statfs:",     "Mount:",      "Dump Exprt:", "UnMount:",
    "UnMountAll:", "Export:",  "Auth Reqs:", "Print File:", "Cache Hits:", "Refresh:",    "Priority:",
    "Share:",      "Unshare:", "Lock:",      "Unlock:",     "UShAll:",     "Test:",
};

// Adds a pair, the label and then its value field. The field's id is computed from the statistics
// index, and refresh_status computes it the same way: index 6, "Read:", becomes control 106.
// Reordering the statistics therefore moves labels and ids together only if kCounterLabels is
// reordered too.
void add_counter(platform::DialogTemplate* t, int index, int label_id = -1) {
  t->controls.push_back(label(kCounterLabels[index], label_id));
  t->controls.push_back(value(IDC_COUNTER_FIRST + index));
}

// The order of the controls carries meaning: a group takes in what follows it until the next group
// starts. The loops depend on the statistics of one group having consecutive indexes.
platform::DialogTemplate make_info_template() {
  platform::DialogTemplate t;
  t.name = "info";
  t.caption = "NFS Veltrano Server for Windows NT - Server Status";
  t.controls.push_back(group("NFS Requests"));
  for (int i = rpc::STAT_NULL; i <= rpc::STAT_STATFS; ++i) add_counter(&t, i);
  add_counter(&t, rpc::STAT_FROM_CACHE);
  t.controls.push_back(group("Mountd Requests", 312));
  for (int i = rpc::STAT_MNT; i <= rpc::STAT_EXPORT; ++i) add_counter(&t, i);
  t.controls.push_back(group("PCNFSD Requests", 303));
  add_counter(&t, rpc::STAT_AUTH);
  add_counter(&t, rpc::STAT_PRINT);
  t.controls.push_back(group("Lock Requests", 500));
  // Lock labels get the ids 501 to 506 in step with their values 128 to 133, so "Share:" is 501
  // with 128 and "Test:" is 506 with 133. show_settings disables these rows by the literal numbers
  // and must change along with this line.
  for (int i = rpc::STAT_SHARE; i <= rpc::STAT_TEST; ++i) add_counter(&t, i, 501 + (i - rpc::STAT_SHARE));
  t.controls.push_back(group(""));  // the end of the groups
  t.controls.push_back(label("Ops/Sec:"));
  t.controls.push_back(value(IDC_OPS_PER_SEC));
  // This value field gets id 126, which is also IDC_REFRESH_VALUE, and the priority field below
  // gets 127, IDC_PRIORITY_VALUE. Both the counter refresh and the scroll bar code write to them.
  add_counter(&t, rpc::STAT_TIMEOUT);
  t.controls.push_back({IDC_REFRESH_BAR, platform::ControlKind::scroll_bar, ""});
  add_counter(&t, rpc::STAT_PRIORITY);
  t.controls.push_back({IDC_PRIORITY_BAR, platform::ControlKind::scroll_bar, ""});
  t.controls.push_back(button(IDC_REFRESH, "&Refresh"));
  t.controls.push_back(button(IDC_EXPORTS, "E&xports"));
  t.controls.push_back(button(IDC_FILES, "&Files"));
  t.controls.push_back(button(IDC_HELP, "&Help"));
  t.controls.push_back(button(IDC_CLOSE, "&Close"));
  return t;
}

platform::DialogTemplate make_list_template(const char* name, const char* caption, const char* button_text) {
  platform::DialogTemplate t;
  t.name = name;
  t.caption = caption;
  t.controls.push_back({IDC_LIST, platform::ControlKind::list_box, ""});
  t.controls.push_back(button(IDC_RELOAD, button_text));
  t.controls.push_back(button(IDC_CLOSE, "&Close"));
  return t;
}

// A WindowProc of the loop bound to this server.
template <intptr_t (*Proc)(ServerContext&, HWND, uint32_t, uintptr_t, intptr_t)>
platform::WindowProc bind(ServerContext& ctx) {
  // The context is captured by reference, so it has to outlive every window created with this
  // procedure.
  return [&ctx](HWND h, uint32_t m, uintptr_t w, intptr_t l) { return Proc(ctx, h, m, w, l); };
}

// The status dialog's refresh: every counter, and the operations per
// second since the previous refresh.
void refresh_status(ServerContext& ctx, HWND dlg) {
  StatusWindows& w = *ctx.windows;
  uint32_t sum = 0;
  for (int i = 0; i < rpc::STAT_COUNT; ++i) {
    uint32_t v = ctx.rpc.stats.get(static_cast<rpc::StatIndex>(i));
    w.dialogs.set_item_text(dlg, IDC_COUNTER_FIRST + i, std::to_string(v));
    sum += v;
  }
  // Cache hits, the refresh period and the priority sit among the counters but are not requests,
  // so they are taken out of the total. Without this, moving a scroll bar would show up as
  // operations.
  uint32_t total = sum - (ctx.rpc.stats.get(rpc::STAT_FROM_CACHE) + ctx.rpc.stats.get(rpc::STAT_TIMEOUT) +
                          ctx.rpc.stats.get(rpc::STAT_PRIORITY));
  // Unsigned subtraction stays right when the sum wraps: from 4294967290 to 5 gives 11.
  uint32_t delta = total - w.previous_total;
  w.previous_total = total;
  uint32_t now = w.tick();
  // A previous tick of 0 means there is no earlier refresh to measure from, so the first one only
  // records the total and the time. Equal ticks are skipped because the rate below divides by the
  // elapsed time.
  if (w.previous_tick != 0 && w.previous_tick != now) {
    uint32_t elapsed = now - w.previous_tick;
    // Whole-number arithmetic in both branches: 500 requests in 10000 ms give 500 / 10 = 50, and
    // 2500 ms count as 2 seconds. For 1000 ms or less the count is scaled up instead, so 3
    // requests in 250 ms give 4 * 3 = 12; dividing by elapsed / 1000 there would divide by zero
    // below one second.
    uint32_t rate = elapsed > 1000 ? delta / (elapsed / 1000) : (1000 / elapsed) * delta;
    w.dialogs.set_item_text(dlg, IDC_OPS_PER_SEC, std::to_string(rate));
  }
  w.previous_tick = now;
}

// The refresh scroll bar: the new period by scroll code (1 to 64).
uint32_t next_refresh(uint32_t period, int code, uint32_t thumb) {
  // Up raises the number and down lowers it. A page is 8 and stops at the ends: 60 goes up to 64,
  // and 8 goes down to 1. The values are unsigned, so the lower end is tested before subtracting;
  // otherwise the result would wrap to a huge period.
  switch (code) {
    case platform::SB_LINEUP: return period < 64 ? period + 1 : period;
    case platform::SB_LINEDOWN: return period > 1 ? period - 1 : period;
    case platform::SB_PAGEUP: return period + 8 > 64 ? 64 : period + 8;
    case platform::SB_PAGEDOWN: return period < 9 ? 1 : period - 8;
    case platform::SB_THUMBPOSITION:
    case platform::SB_THUMBTRACK: return thumb < 1 ? 1 : thumb > 64 ? 64 : thumb;
    default: return period;
  }
}

// The priority scroll bar: steps of 10 within 0 to 100.
uint32_t next_priority(uint32_t priority, int code, uint32_t thumb) {
  // Line and page codes move by the same step. The ends are clamped, so 95 goes up to 100 and 7
  // goes down to 0. A dragged thumb is not rounded to tens: 37 stays 37, and the next step up
  // gives 47.
  switch (code) {
    case platform::SB_LINEUP:
    case platform::SB_PAGEUP: return priority < 100 ? (priority + 10 > 100 ? 100 : priority + 10) : priority;
    case platform::SB_LINEDOWN:
    case platform::SB_PAGEDOWN: return priority > 0 ? (priority < 10 ? 0 : priority - 10) : priority;
    case platform::SB_THUMBPOSITION:
    case platform::SB_THUMBTRACK: return thumb > 100 ? 100 : thumb;
    default: return priority;
  }
}

// Opens the EXPORTS or FILES dialog (or brings the open one to the top)
// and disables the status dialog while it is open.
void open_child(ServerContext& ctx, HWND status, bool exports) {
  StatusWindows& w = *ctx.windows;
  // A reference to the slot in StatusWindows, so the assignments below store the new handle there.
  // A stored handle is used again only if is_dialog confirms that it still names a dialog.
  HWND& child = exports ? w.exports_dialog : w.files_dialog;
  if (child && w.dialogs.is_dialog(child)) {
    w.dialogs.set_foreground(child);
  } else if (exports) {
    child = w.dialogs.create_dialog(exports_template(), bind<Dialog1Proc>(ctx), ctx.control_window);
  } else {
    child = w.dialogs.create_dialog(files_template(), bind<Dialog2Proc>(ctx), ctx.control_window);
  }
  // The matching enable is in list_dialog's WM_CLOSE; a child that goes away by another path would
  // leave the status dialog disabled.
  w.dialogs.enable_window(status, false);
}

// The context help of the child dialogs' controls.
void context_help(ServerContext& ctx, bool exports, int control) {
  // Pairs of control id and help topic. A control that is not in the table leaves the current
  // topic as it is.
  static const int kExports[][2] = {{IDC_LIST, 2000}, {IDC_RELOAD, 2001}, {IDC_CLOSE, 2002}};
  static const int kFiles[][2] = {{IDC_LIST, 2003}, {IDC_RELOAD, 2004}, {IDC_CLOSE, 2005}};
  for (const auto& pair : exports ? kExports : kFiles)
    if (pair[0] == control) ctx.windows->set_help_topic(std::to_string(pair[1]));
}

void fill_files(ServerContext& ctx, HWND dlg) {
  StatusWindows& w = *ctx.windows;
  // Held while the lines are built as well as while the list is filled, because the paths are made
  // in the shared service record.
  std::lock_guard<std::mutex> g(w.service_record_lock);
  list_lock_holders(ctx, dlg, w.service_record());
}

// What EXPORTS and FILES share: a list dialog.
intptr_t list_dialog(ServerContext& ctx, HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, bool exports) {
  StatusWindows& w = *ctx.windows;
  switch (msg) {
    case platform::WM_INITDIALOG:
      w.dialogs.show_window(hwnd, platform::SW_SHOWNORMAL);
      w.dialogs.set_foreground(hwnd);
      if (exports)
        list_exports(ctx, hwnd);
      else
        fill_files(ctx, hwnd);
      return 1;
    case platform::WM_COMMAND:
      if (platform::low_word(wparam) == IDC_CLOSE) {
        // Posted, not handled on the spot, so the dialog is destroyed by a later message and not
        // in the middle of its own command.
        ctx.loop.post_message(hwnd, platform::WM_CLOSE);
      } else if (platform::low_word(wparam) == IDC_RELOAD) {
        if (exports) {
          int rc;
          // The registry is read again before the table is loaded, so that the load works from the
          // current settings.
          reread_registry(ctx);
          {
            // The lock covers the load alone. It is released before the message box is shown and
            // the list refilled, so neither keeps other users of the service record waiting.
            std::lock_guard<std::mutex> g(w.service_record_lock);
            rc = export_lock::load_exports(ctx, w.service_record());
          }
          // Both outcomes are told with the information icon.
          std::string text = rc == -1 ? load_message(ctx, MSG_BAD_EXPORTS, TXT_BAD_EXPORTS)
                                      : load_message(ctx, MSG_EXPORTS_RELOADED, TXT_EXPORTS_RELOADED);
          ctx.message_boxes->show(MESSAGE_CAPTION, text);
          list_exports(ctx, hwnd);
        } else {
          fill_files(ctx, hwnd);
        }
      }
      return 0;
    case platform::WM_CLOSE:
      // Undoes the disabling done by open_child. The handle is 0 once MSG_DESTROY_DIALOG has been
      // handled, hence the test. Clearing the slot afterwards makes the next open create a new
      // dialog.
      if (w.status_dialog) w.dialogs.enable_window(w.status_dialog, true);
      w.dialogs.destroy_dialog(hwnd);
      (exports ? w.exports_dialog : w.files_dialog) = 0;
      return 0;
    // Here lparam is the id of the control that help was asked for.
    case platform::WM_HELP: context_help(ctx, exports, static_cast<int>(lparam)); return 1;
    default: return 0;
  }
}

// Empties a list box and adds the lines; its horizontal extent is the
// widest line plus `margin` pixels.
void fill_list(ServerContext& ctx, HWND dialog, const std::vector<std::string>& lines, int margin) {
  StatusWindows& w = *ctx.windows;
  w.dialogs.list_reset(dialog, IDC_LIST);
  int widest = 0;
  for (const std::string& line : lines) {
    // The margin is added to each line, so an empty list gets an extent of 0, not of the margin.
    widest = std::max(widest, platform::Dialogs::text_width(line) + margin);
    w.dialogs.list_add(dialog, IDC_LIST, line);
  }
  w.dialogs.list_set_extent(dialog, IDC_LIST, widest);
}

}  // namespace

const platform::DialogTemplate& info_template() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation happen once even when several threads call at the same
  // time.
  static const platform::DialogTemplate t = make_info_template();
  return t;
}

const platform::DialogTemplate& exports_template() {
  static const platform::DialogTemplate t = make_list_template("exports", "Current Exports", "&Reload");
  return t;
}

const platform::DialogTemplate& files_template() {
  static const platform::DialogTemplate t = make_list_template("files", "Currently Open Files", "&Refresh");
  return t;
}

StatusWindows::StatusWindows(ServerContext& c)
    : ctx(c),
      dialogs(c.loop),
      lock_holders(&no_lock_holders_),
      service_record_(static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)))) {
  // The record comes from calloc, so it starts as zero bytes with no constructor run. If the
  // allocation fails, binding is skipped and service_record() returns null, which
  // lock_holder_lines accepts.
  if (service_record_) ctx.rpc.bind(service_record_.get());
}

StatusWindows::~StatusWindows() {
  std::shared_ptr<platform::Event> request;
  {
    // The event is copied under the lock, and the shared pointer keeps it alive if the field is
    // cleared meanwhile. Signalling and joining happen after the lock is released, since joining
    // with it held would deadlock with a dialog thread that needs the lock to finish.
    std::lock_guard<std::mutex> g(control_lock);
    request = dialog_request;
  }
  if (request) request->set();
  if (dialog_thread.joinable()) dialog_thread.join();
}

// Must be free, not delete, to match the calloc in the constructor.
void StatusWindows::RecordDeleter::operator()(rpc::RpcRequest* r) const { free(r); }

// Takes no lock itself: the caller holds service_record_lock for as long as it uses the record,
// and must expect null.
rpc::RpcRequest* StatusWindows::service_record() { return service_record_.get(); }

std::string StatusWindows::help_topic() const {
  // The topic is returned as a copy made under the lock, because the status page reads it while
  // the loop thread may be setting it.
  std::lock_guard<std::mutex> g(help_lock_);
  return help_topic_;
}

void StatusWindows::set_help_topic(const std::string& topic) {
  std::lock_guard<std::mutex> g(help_lock_);
  help_topic_ = topic;
}

void housekeeping(ServerContext& ctx) {
  // The name map's index handle first (close_map_index takes map_lock).
  fs::close_map_index(ctx);
  fs::close_idle_open_files(ctx);
  fs::close_idle_dir_scans(ctx);
}

intptr_t netWindowProc(ServerContext& ctx, HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  (void)lparam;
  StatusWindows& w = *ctx.windows;
  switch (msg) {
    case platform::WM_CLOSE:
      // A close starts the service stop unless one is already running. WM_DESTROY tests the flag
      // again, so the quit message is posted from here only when no stop is in progress.
      if (!ctx.stop_in_progress.load()) service_control(ctx, platform::SERVICE_CONTROL_STOP);
      ctx.loop.destroy_window(hwnd);
      return 0;
    case platform::WM_DESTROY:
      if (!ctx.stop_in_progress.load()) ctx.loop.post_quit_message(0);
      return 0;
    case platform::WM_COMMAND:
      // Commands are compared by the low 16 bits of wparam. MSG_REFRESH is 0x7000 and fits, so one
      // number serves both as a command id here and as a message to the status dialog.
      if (platform::low_word(wparam) == 100)
        ctx.loop.post_message(hwnd, platform::WM_CLOSE);
      else if (platform::low_word(wparam) == MSG_REFRESH && w.status_dialog)
        ctx.loop.post_message(w.status_dialog, MSG_REFRESH);
      return 0;
    case platform::WM_TIMER:
      if (wparam == TIMER_HOUSEKEEPING)
        housekeeping(ctx);
      else if (wparam == TIMER_REFRESH && w.status_dialog)
        ctx.loop.post_message(w.status_dialog, MSG_REFRESH);
      return 0;
    default:  // WM_CREATE, WM_ENDSESSION and the rest: nothing
      return 0;
  }
}

intptr_t DialogProc(ServerContext& ctx, HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  StatusWindows& w = *ctx.windows;
  switch (msg) {
    case platform::WM_INITDIALOG:
      // The ranges are the limits that next_refresh and next_priority clamp to; change them
      // together.
      w.dialogs.set_scroll_range(hwnd, IDC_REFRESH_BAR, 1, 64);
      w.dialogs.set_scroll_pos(hwnd, IDC_REFRESH_BAR, static_cast<int>(ctx.settings.refresh));
      w.dialogs.set_scroll_range(hwnd, IDC_PRIORITY_BAR, 0, 100);
      w.dialogs.set_scroll_pos(hwnd, IDC_PRIORITY_BAR, static_cast<int>(ctx.settings.priority));
      // This first refresh fills the counters and sets the starting point for Ops/Sec, which stays
      // empty until a later refresh.
      refresh_status(ctx, hwnd);
      return 1;
    case MSG_REFRESH: refresh_status(ctx, hwnd); return 0;
    case platform::WM_COMMAND:
      switch (platform::low_word(wparam)) {
        case IDC_CLOSE: ctx.loop.post_message(hwnd, platform::WM_CLOSE); break;
        case IDC_REFRESH: ctx.loop.post_message(hwnd, MSG_REFRESH); break;
        case IDC_EXPORTS: open_child(ctx, hwnd, true); break;
        case IDC_FILES:
          // A disabled button sends nothing (DisableLockD).
          if (w.dialogs.item_enabled(hwnd, IDC_FILES)) open_child(ctx, hwnd, false);
          break;
        case IDC_HELP: w.set_help_topic("contents"); break;
        default: break;
      }
      return 0;
    case platform::WM_VSCROLL: {
      // wparam carries the scroll code in its low word and the thumb position in its high word;
      // lparam is the id of the bar. A page up from 10 gives 18, and the refresh timer is then set
      // to 18000 ms.
      int code = static_cast<int>(platform::low_word(wparam));
      uint32_t thumb = platform::high_word(wparam);
      if (lparam == IDC_REFRESH_BAR) {
        uint32_t period = next_refresh(ctx.settings.refresh, code, thumb);
        ctx.settings.refresh = period;
        // The statistics need the new value too: refresh_status rewrites field 126 from them, so
        // without this the next refresh would bring back the old period. The priority below is
        // stored twice for the same reason.
        ctx.rpc.stats.set(rpc::STAT_TIMEOUT, period);
        w.dialogs.set_scroll_pos(hwnd, IDC_REFRESH_BAR, static_cast<int>(period));
        // Setting the timer under the same id replaces the running one, so the new period applies
        // at once.
        ctx.loop.set_timer(ctx.control_window, TIMER_REFRESH, period * 1000);
        w.dialogs.set_item_text(hwnd, IDC_REFRESH_VALUE, std::to_string(period));
      } else if (lparam == IDC_PRIORITY_BAR) {
        uint32_t priority = next_priority(ctx.settings.priority, code, thumb);
        ctx.settings.priority = priority;
        ctx.rpc.stats.set(rpc::STAT_PRIORITY, priority);
        w.dialogs.set_scroll_pos(hwnd, IDC_PRIORITY_BAR, static_cast<int>(priority));
        w.dialogs.set_item_text(hwnd, IDC_PRIORITY_VALUE, std::to_string(priority));
        apply_priority(ctx, priority);
      }
      return 0;
    }
    case platform::WM_CLOSE: {
      w.set_help_topic("");
      // Sent, not posted: each child has closed and enabled this dialog again before it is hidden.
      if (w.exports_dialog) ctx.loop.send_message(w.exports_dialog, platform::WM_CLOSE);
      if (w.files_dialog) ctx.loop.send_message(w.files_dialog, platform::WM_CLOSE);
      w.dialogs.show_window(hwnd, platform::SW_HIDE);
      // Taken only after the children have closed, so their procedures never run with control_lock
      // held. The dialog is merely hidden here; the event tells the dialog thread, if there is
      // one, and MSG_DESTROY_DIALOG does the destroying.
      std::lock_guard<std::mutex> g(w.control_lock);
      if (w.dialog_request) w.dialog_request->set();
      return 0;
    }
    case MSG_DESTROY_DIALOG:
      w.dialogs.destroy_dialog(hwnd);
      // With the handle at 0, netWindowProc stops passing refreshes on and show_settings does
      // nothing.
      w.status_dialog = 0;
      return 0;
    // The answer is written through lparam, so the sender's int must stay alive until the message
    // has been handled.
    case MSG_QUERY_SHOWN:
      // The message carries the address of the answer, as NT's messages do.
      if (lparam)
        *reinterpret_cast<int*>(lparam) = w.dialogs.is_iconic(hwnd) ? 0 : 1;  // NOLINT(performance-no-int-to-ptr)
      return 0;
    default: return 0;
  }
}

intptr_t Dialog1Proc(ServerContext& ctx, HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  return list_dialog(ctx, hwnd, msg, wparam, lparam, true);
}

intptr_t Dialog2Proc(ServerContext& ctx, HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  return list_dialog(ctx, hwnd, msg, wparam, lparam, false);
}

void create_windows(ServerContext& ctx) {
  StatusWindows& w = *ctx.windows;
  // Remembered before the status dialog is created and restored after it, so that start-up does
  // not take the foreground from another window.
  HWND foreground = w.dialogs.foreground();
  ctx.control_window = ctx.loop.create_window(bind<netWindowProc>(ctx));
  w.status_dialog = w.dialogs.create_dialog(info_template(), bind<DialogProc>(ctx), 0);
  w.dialogs.set_foreground(foreground);
  // Goes by way of the control window, which passes it on only if the status dialog exists. The
  // refresh timer starts with a fixed period; moving the refresh bar sets it anew.
  ctx.loop.post_message(ctx.control_window, platform::WM_COMMAND, MSG_REFRESH);
  ctx.loop.set_timer(ctx.control_window, TIMER_HOUSEKEEPING, HOUSEKEEPING_PERIOD_MS);
  ctx.loop.set_timer(ctx.control_window, TIMER_REFRESH, FIRST_REFRESH_PERIOD_MS);
}

void show_settings(ServerContext& ctx) {
  StatusWindows& w = *ctx.windows;
  HWND dlg = w.status_dialog;
  if (!dlg) return;
  w.dialogs.set_scroll_pos(dlg, IDC_REFRESH_BAR, static_cast<int>(ctx.settings.refresh));
  w.dialogs.set_scroll_pos(dlg, IDC_PRIORITY_BAR, static_cast<int>(ctx.settings.priority));
  w.dialogs.set_item_text(dlg, IDC_REFRESH_VALUE, std::to_string(ctx.settings.refresh));
  w.dialogs.set_item_text(dlg, IDC_PRIORITY_VALUE, std::to_string(ctx.settings.priority));
  if (ctx.settings.disable_lockd) {
    // The lock rows go grey; the Test row stays.
    w.dialogs.enable_item(dlg, IDC_FILES, false);
    // 500 is the group and 501 to 505 are the labels from Share to UShAll, with their values 128
    // to 132 below. Test, 506 and 133, lies just outside both loops.
    for (int id = 500; id <= 505; ++id) w.dialogs.enable_item(dlg, id, false);
    for (int id = 128; id <= 132; ++id) w.dialogs.enable_item(dlg, id, false);
  }
}

std::vector<std::string> export_lines(ServerContext& ctx) {
  // Lines longer than this are not built: the line becomes message 29.
  constexpr size_t kLineLimit = 65536;
  std::vector<std::string> lines;
  // Held as a reader for the whole walk, because the loops follow the table's own entry and host
  // pointers.
  platform::SharedGate gate(ctx.sync.export_gate);
  for (const ExportEntry* e = ctx.exports->first; e; e = e->next) {
    std::string line;
    if (e->flags & EXP_PRINTER)
      line.assign(e->queue_name, strnlen(e->queue_name, sizeof e->queue_name));
    else
      line = e->path;
    // Drops a trailing backslash but keeps that of a drive root: "C:\data\" becomes "C:\data",
    // while "C:\" has only 3 characters and stays.
    if (line.size() > 3 && line.back() == '\\') line.pop_back();
    line += '\t';
    bool written = false;
    if (e->flags & EXP_READ_ONLY) {
      line += "-ro";
      written = true;
    }
    const char* previous = nullptr;
    bool too_long = false;
    for (const ExportHost* h = e->hosts; h; h = h->next) {
      const char* option = "rw=";
      // For an export not open to everyone, "rw=" marks the hosts that may write although the
      // export is read-only; other hosts get "access=". With EXP_EVERYONE it is "rw=" for each
      // host, and addresses are left out.
      if (!(e->flags & EXP_EVERYONE) && ((h->access & HOST_READ_ONLY) || !(e->flags & EXP_READ_ONLY)))
        option = "access=";
      // The 32 extra bytes leave room for the separator, the option word and the bracketed
      // address, which the two sizes do not count.
      if (line.size() + h->name.size() + 32 > kLineLimit) {
        too_long = true;
        break;
      }
      // Neighbouring hosts with the same option share it, and the first option of a line starts
      // with "-", later ones with ",". A read-only export with read-only hosts a and b and a
      // writing host c gives "-ro,access=a:b,rw=c", before any addresses. Hosts are not sorted, so
      // an option can appear again further on.
      if (previous && strcmp(previous, option) == 0) {
        line += ':';
      } else {
        line += written ? "," : "-";
        written = true;
        line += option;
      }
      previous = option;
      line += h->name;
      if (!(e->flags & EXP_EVERYONE) && !h->address.empty()) line += "[" + h->address.text() + "]";
    }
    if (too_long) {
      char buf[1024];
      // The message text serves as the format, with the path as its one argument, so a changed
      // text may hold at most one %s. The partly built line is dropped, and a result over 1023
      // characters is cut.
      snprintf(buf, sizeof buf, load_message(ctx, MSG_NO_MEMORY_PARAMETERS, TXT_NO_MEMORY_PARAMETERS).c_str(),
               e->path.c_str());
      lines.push_back(buf);
      continue;
    }
    // Neither read-only nor limited to hosts: the line would otherwise end at the tab.
    if (!written) line += load_message(ctx, MSG_EVERYONE, TXT_EVERYONE);
    lines.push_back(std::move(line));
  }
  return lines;
}

// export_lines has copied the table and left the gate before the list box is touched.
void list_exports(ServerContext& ctx, HWND dialog) { fill_list(ctx, dialog, export_lines(ctx), 40); }

std::vector<std::string> lock_holder_lines(ServerContext& ctx, rpc::RpcRequest* req) {
  std::vector<std::string> lines;
  for (const LockHolderLine& h : ctx.windows->lock_holders->lock_holders()) {
    // The path is copied into the line before the next holder is looked up, so the same record can
    // serve for all of them. Without a record or a path the line starts with " - ".
    const char* path = req ? identity::record_path(h.file, req) : nullptr;
    lines.push_back(std::string(path ? path : "") + " - " + h.client_address.text());
  }
  return lines;
}

void list_lock_holders(ServerContext& ctx, HWND dialog, rpc::RpcRequest* req) {
  fill_list(ctx, dialog, lock_holder_lines(ctx, req), 4);
}

void write_snapshot(ServerContext& ctx) {
  const std::string& path = ctx.settings.snapshot_path;
  // An NT path goes through the drives; the bare file name of a server
  // without an installation directory lands in the current directory.
  bool nt_path = path.size() >= 2 && path[1] == ':';
  FILE* f = nt_path ? ctx.nt->crt_fopen(path, "wb") : fopen(path.c_str(), "wb");
  if (!f) return;
  for (int i = 0; i < rpc::STAT_COUNT; ++i) {
    // Printed as a signed number, so a counter above 2147483647 appears negative: 4294967295 is
    // written as -1.
    int32_t v = static_cast<int32_t>(ctx.rpc.stats.get(static_cast<rpc::StatIndex>(i)));
    if (i == rpc::STAT_TEST)
      fprintf(f, "test      \t%d\n", v);
    else
      fprintf(f, "%s\t%d\n", rpc::kStatNames[i], v);
  }
  StatusWindows& w = *ctx.windows;
  {
    // The loop thread uses the same record for the FILES list and for export reloads, so this
    // thread must hold the lock while the paths are built.
    std::lock_guard<std::mutex> g(w.service_record_lock);
    for (const std::string& line : lock_holder_lines(ctx, w.service_record())) fprintf(f, "%s\n", line.c_str());
  }
  fclose(f);
}

}  // namespace host
