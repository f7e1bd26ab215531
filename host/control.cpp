/*
 * Carries out the service's control codes at both ends. control_command checks a code and sends it
 * over the control socket; in the running server service_control dispatches it and then reports
 * the status, except for a stop, where stop_sequence does so. The reloads read the registry again
 * first and then renew their own part of the state. The status dialog is served by a thread of its
 * own, which shares dialog_request and dialog_shown with the other functions under control_lock.
 */
#include "host/control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "export_lock/exports.h"
#include "host/message_texts.h"
#include "host/server_context.h"
#include "host/settings.h"
#include "host/startup.h"
#include "host/windows.h"
#include "identity/identity_maps.h"
#include "platform/system_calls.h"

namespace host {

namespace {

void report_status(ServerContext& ctx) {
  if (!ctx.service) return;
  platform::ServiceStatus st;
  st.current_state = ctx.stopped.load() ? platform::SERVICE_STOPPED : platform::SERVICE_RUNNING;
  // A server that was not loaded stops with a service-specific error: the
  // process then ends with status 1.
  if (st.current_state == platform::SERVICE_STOPPED && ctx.start_failed) {
    st.win32_exit_code = platform::ERROR_SERVICE_SPECIFIC_ERROR;
    st.service_exit_code = 1;
  }
  ctx.service->set_status(st);
}

// Nothing is loaded that the stop must give back: the icon is not drawn
// and the language module is a table in memory.
void release_resources(ServerContext& ctx) { (void)ctx; }

// The dialog thread of control 128: shows the status dialog, waits until it
// is closed, then gives the foreground back.
void dialog_thread(StatusWindows& w, std::shared_ptr<platform::Event> request) {
  // Taken before the dialog is shown, as afterwards the dialog itself would be the foreground
  // window.
  platform::HWND previous = w.dialogs.foreground();
  platform::HWND dlg;
  {
    // Held only to copy the handle: waiting for the request under this lock would block
    // show_status_dialog and remote_configuration_begins.
    std::lock_guard<std::mutex> g(w.control_lock);
    dlg = w.status_dialog;
    w.dialog_shown = dlg;
  }
  w.dialogs.show_window(dlg, platform::SW_SHOWNORMAL);
  w.dialogs.set_foreground(dlg);
  // The thread has its own reference to the event, so the event outlives the reset of
  // dialog_request below.
  request->wait();
  {
    // An empty dialog_request lets show_status_dialog start the next thread, and it joins this one
    // while holding control_lock. Nothing after this block may therefore take that lock, or the
    // two would wait for each other.
    std::lock_guard<std::mutex> g(w.control_lock);
    w.dialog_request.reset();
    w.dialog_shown = 0;
  }
  if (previous && w.ctx.loop.is_window(previous)) w.dialogs.set_foreground(previous);
}

void remote_configuration_begins(ServerContext& ctx) {
  StatusWindows& w = *ctx.windows;
  {
    std::lock_guard<std::mutex> g(w.control_lock);
    if (w.dialog_request && w.dialog_shown) {
      w.dialogs.show_window(w.dialog_shown, platform::SW_HIDE);
      // Posted rather than sent, so that this thread does not wait for the dialog's handling while
      // it holds control_lock.
      ctx.loop.post_message(w.dialog_shown, platform::WM_CLOSE);
    }
  }
  w.remote_configuration.store(true);
}

void reload_exports(ServerContext& ctx) {
  StatusWindows& w = *ctx.windows;
  // Held through the whole load, because the load works in the one service record that the windows
  // share.
  std::lock_guard<std::mutex> g(w.service_record_lock);
  export_lock::ExportLoadReport report;
  // A result of -1 is reported as an empty reload only if the file was opened.
  if (export_lock::load_exports(ctx, w.service_record(), &report) == -1 && report.opened)
    fprintf(stderr, "zrwinsvr: the exports file %s was reloaded and exports nothing\n", report.file.c_str());
  if (report.problems)
    fprintf(stderr, "zrwinsvr: the exports file %s has %d mistake%s: see the event log\n", report.file.c_str(),
            report.problems, report.problems == 1 ? "" : "s");
}

// SIGHUP: everything that is read from the files, read again.
void reload_all(ServerContext& ctx) {
  // Comes first because the steps below work from the registry. If the file cannot be read, they
  // still run, on the copy in force.
  reread_registry(ctx);
  reload_exports(ctx);
  ctx.identity->load_default_user();
  ctx.identity->load_identity_maps();
  prepare_spool_directory(ctx);
  // The settings are read into a copy and only three fields are taken over, so a change to another
  // setting in the file does not reach ctx.settings here.
  Settings fresh = ctx.settings;
  read_settings(ctx.registry, &fresh);
  ctx.settings.attr_nt_style = fresh.attr_nt_style;
  ctx.settings.check_hard_links = fresh.check_hard_links;
  ctx.settings.update_access_time = fresh.update_access_time;
  fprintf(stderr, "zrwinsvr: reloaded the exports, the identity maps and the settings\n");
}

}  // namespace

void stop_sequence(ServerContext& ctx) {
  bool expected = false;
  // The first caller turns the flag from false to true and goes on; a later or nested call finds
  // it true and leaves. Nothing here sets it back.
  if (!ctx.stop_in_progress.compare_exchange_strong(expected, true)) return;
  // The stop-in-progress marker (ZRKNFSSrvStop) lives while the stop runs.
  platform::Event stop_event(false, true);
  fprintf(stderr, "zrwinsvr: stopping\n");
  stop_network(ctx);
  StatusWindows& w = *ctx.windows;
  if (w.status_dialog) {
    // Both messages go to this copy of the handle, even if handling the first changes
    // w.status_dialog. They are sent, not posted, so the dialog has handled them before the
    // control window is closed.
    platform::HWND dlg = w.status_dialog;
    ctx.loop.send_message(dlg, platform::WM_CLOSE);
    ctx.loop.send_message(dlg, MSG_DESTROY_DIALOG);
  }
  if (ctx.loop.is_window(ctx.control_window)) ctx.loop.send_message(ctx.control_window, platform::WM_CLOSE);
  release_resources(ctx);
  // Must be set before report_status, which derives the reported state from it and would otherwise
  // say running.
  ctx.stopped.store(true);
  stop_event.reset();
  ctx.loop.post_quit_message(0);
  fprintf(stderr, "zrwinsvr: stopped\n");
  report_status(ctx);
}

void show_status_dialog(ServerContext& ctx) {
  StatusWindows& w = *ctx.windows;
  if (w.remote_configuration.load()) {
    show_error_box(ctx, "%s", load_message(ctx, MSG_REMOTE_CONFIGURATION, TXT_REMOTE_CONFIGURATION).c_str());
    return;
  }
  std::lock_guard<std::mutex> g(w.control_lock);
  if (!w.status_dialog) return;  // destroyed by the stop
  // A request still set means that the earlier dialog thread is serving the dialog, so the window
  // is only brought forward and no second thread starts.
  if (w.dialog_request) {
    if (w.dialogs.is_iconic(w.status_dialog)) w.dialogs.show_window(w.status_dialog, platform::SW_RESTORE);
    w.dialogs.set_foreground(w.status_dialog);
    return;
  }
  // The previous dialog thread has let its request go: it ends at once.
  if (w.dialog_thread.joinable()) w.dialog_thread.join();
  w.dialog_request = std::make_shared<platform::Event>(false, false);
  // Set here as well as in the thread, so that a remote configuration beginning before the thread
  // has run still finds a dialog to close.
  w.dialog_shown = w.status_dialog;
  w.dialog_thread = std::thread(dialog_thread, std::ref(w), w.dialog_request);
}

std::string runtime_directory() {
  const char* env = getenv("ZRWINSVR_RUNTIME_DIR");
  // A variable set to an empty string counts as unset.
  return env && *env ? env : "/run/zrwinsvr";
}

std::string control_socket_path() { return runtime_directory() + "/control"; }

bool open_control_socket(ServerContext& ctx, std::string* error) {
  std::string dir = runtime_directory();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + platform::errno_text(errno);
    return false;
  }
  struct stat st;
  // mkdir may have met an existing entry, so its kind and owner are checked. lstat does not follow
  // a symbolic link, so a link to a directory is refused too. The chmod below then gives an older
  // directory the mode that mkdir gives only to a new one.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    *error = dir + " is not a directory of this user";
    return false;
  }
  // The socket and the page's token are for root alone.
  chmod(dir.c_str(), 0700);
  if (!ctx.service) {
    *error = "no service host";
    return false;
  }
  return ctx.service->listen_control_socket(control_socket_path(), error);
}

// Has to agree with the switch in service_control: control_command refuses a code missing here
// before anything is sent, so a new code needs an entry in both.
bool known_control(uint32_t code) {
  switch (code) {
    case platform::SERVICE_CONTROL_STOP:
    case platform::SERVICE_CONTROL_INTERROGATE:
    case CONTROL_RELOAD_ALL:
    case CONTROL_SHOW_STATUS:
    case CONTROL_RELOAD_IDENTITY:
    case CONTROL_WRITE_SNAPSHOT:
    case CONTROL_REMOTE_BEGIN:
    case CONTROL_REMOTE_END:
    case CONTROL_RELOAD_EXPORTS:
    case CONTROL_SPOOL_DIR:
    case CONTROL_ATTR_STYLE:
    case CONTROL_DEFAULT_USER: return true;
    default: return false;
  }
}

bool reread_registry(ServerContext& ctx) {
  std::string error;
  // A file that loads but contains mistakes still takes effect and gives true. The callers in the
  // control switch ignore the result and carry on with whichever copy is then in force.
  if (ctx.registry.reload(&error)) {
    ctx.tell_registry_mistakes();
    return true;
  }
  std::string text = "the registry file cannot be read again (" + error + "); the settings in force stay";
  fprintf(stderr, "zrwinsvr: %s\n", text.c_str());
  ctx.event_log->report(platform::EVENTLOG_WARNING_TYPE, 0, text);
  return false;
}

int control_command(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zrwinsvr control CODE\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long code = strtoull(argv[2], &end, 10);
  // The range is checked before the cast to 32 bits, which would turn 4294967297 into 1, the stop.
  // The minus sign is refused because strtoull accepts it and wraps the value around. An empty
  // argument, trailing characters and overflow are caught by the other tests.
  if (!*argv[2] || *end || errno || code > 0xFFFFFFFFull || argv[2][0] == '-') {
    fprintf(stderr, "zrwinsvr: control code '%s' is not a number from 0 to 4294967295\n", argv[2]);
    return 2;
  }
  if (!known_control(static_cast<uint32_t>(code))) {
    fprintf(stderr,
            "zrwinsvr: control code %llu is not one of the server's: 1 stop, 4 interrogate, 6 reload, 128 to 133, "
            "201 to 203 (zrwinsvr --help)\n",
            code);
    return 2;
  }
  uint32_t state = 0;
  std::string error;
  // Exit code 1 means that the exchange with the service failed, while 2 above means that the
  // command line was refused and nothing was sent.
  if (platform::send_service_control(control_socket_path(), static_cast<uint32_t>(code), &state, &error) != 0) {
    fprintf(stderr, "zrwinsvr: %s\n", error.c_str());
    return 1;
  }
  printf("%s: %s\n", SERVICE_NAME,
         state == platform::SERVICE_STOPPED   ? "stopped"
         : state == platform::SERVICE_RUNNING ? "running"
                                              : "unknown");
  return 0;
}

void service_control(ServerContext& ctx, uint32_t control) {
  switch (control) {
    case platform::SERVICE_CONTROL_STOP: stop_sequence(ctx); return;  // reports the status itself
    case CONTROL_SHOW_STATUS: show_status_dialog(ctx); break;
    case CONTROL_RELOAD_ALL: reload_all(ctx); break;
    case CONTROL_RELOAD_IDENTITY:
      reread_registry(ctx);
      ctx.identity->load_identity_maps();
      break;
    case CONTROL_WRITE_SNAPSHOT: write_snapshot(ctx); break;
    case CONTROL_REMOTE_BEGIN: remote_configuration_begins(ctx); break;
    case CONTROL_REMOTE_END: ctx.windows->remote_configuration.store(false); break;
    case CONTROL_RELOAD_EXPORTS:
      reread_registry(ctx);
      reload_exports(ctx);
      break;
    case CONTROL_SPOOL_DIR:
      reread_registry(ctx);
      prepare_spool_directory(ctx);
      break;
    case CONTROL_ATTR_STYLE:
      reread_registry(ctx);
      // Only the attribute style is read into the live settings; the other fields stay as they
      // are.
      read_attr_nt_style(ctx.registry, &ctx.settings);
      break;
    case CONTROL_DEFAULT_USER:
      reread_registry(ctx);
      ctx.identity->load_default_user();
      break;
    default: break;  // interrogate and unknown codes: only the status
  }
  report_status(ctx);
}

}  // namespace host
