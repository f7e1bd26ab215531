#include "host/startup.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "export_lock/exports.h"
#include "fs/handles.h"
#include "fs/lookup.h"
#include "fs/open_file_cache.h"
#include "host/message_texts.h"
#include "identity/identity_maps.h"
#include "platform/files/nt_file_system.h"
#include "host/program_handlers.h"
#include "host/server_context.h"

namespace host {

namespace {

// A state word that no earlier start of this machine used recently: the
// milliseconds of the clock, made odd.
uint32_t fresh_state_word() {
  struct timespec ts {};
  timespec_get(&ts, TIME_UTC);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms) | 1;
}

void report_status(ServerContext& ctx, uint32_t state) {
  if (!ctx.service) return;
  platform::ServiceStatus st;
  st.current_state = state;
  ctx.service->set_status(st);
}

// Timer 1, every 30 seconds: idle resources are closed, the name map's
// index handle first, then idle open files and directory scans.
void housekeeping(ServerContext& ctx) {
  fs::close_map_index(ctx);
  fs::close_idle_open_files(ctx);
  fs::close_idle_dir_scans(ctx);
}

// The control window: it owns the timers and turns a close into a stop.
intptr_t control_window_proc(ServerContext& ctx, platform::HWND hwnd, uint32_t msg, uintptr_t wparam,
                             intptr_t lparam) {
  (void)lparam;
  switch (msg) {
    case platform::WM_CLOSE:
      if (!ctx.stop_in_progress.load()) service_control(ctx, platform::SERVICE_CONTROL_STOP);
      ctx.loop.destroy_window(hwnd);
      return 0;
    case platform::WM_COMMAND:
      if (wparam == 100) ctx.loop.post_message(hwnd, platform::WM_CLOSE);
      return 0;
    case platform::WM_TIMER:
      // Timer 2 (the status refresh) has nothing to redraw here.
      if (wparam == 1) housekeeping(ctx);
      return 0;
    default:
      return 0;
  }
}

void create_windows(ServerContext& ctx) {
  ctx.control_window = ctx.loop.create_window(
      [&ctx](platform::HWND h, uint32_t m, uintptr_t w, intptr_t l) { return control_window_proc(ctx, h, m, w, l); });
  ctx.loop.set_timer(ctx.control_window, 1, 30000);
  ctx.loop.set_timer(ctx.control_window, 2, 10000);
}

// Reads the registry settings once the server's data is loaded, and hands
// the refresh and priority to the statistics.
void read_registry_settings(ServerContext& ctx) {
  read_settings(ctx.registry, &ctx.settings);
  ctx.rpc.stats.set(rpc::STAT_TIMEOUT, ctx.settings.refresh);
  ctx.rpc.stats.set(rpc::STAT_PRIORITY, ctx.settings.priority);
}

void start_server(ServerContext& ctx) {
  prepare_spool_directory(ctx);
  // The status monitor's state word, which the write verifier carries, is
  // new at every start (odd: up), so that clients resend what a stopped
  // server never flushed.
  ctx.rpc.nsm_state.store(fresh_state_word());
  std::string state_path;
  int loaded = fs::load_handle_state(ctx, &state_path);
  if (loaded == -1 || loaded == -2) {
    if (loaded == -1) {
      std::string key = std::string(SETTINGS_KEY_SHORT) + "\\Installation Directory";
      show_error_box(ctx, load_message(ctx, MSG_MISSING_KEY, TXT_MISSING_KEY).c_str(), key.c_str());
    } else {
      show_error_box(ctx, load_message(ctx, MSG_CANNOT_CREATE, TXT_CANNOT_CREATE).c_str(), state_path.c_str());
    }
    // The server is not loaded: the control window's close stops the service.
    ctx.loop.post_message(ctx.control_window, platform::WM_CLOSE);
    ctx.start_failed = true;
    return;
  }
  // The exports file, read with a service record of its own for the
  // handles it builds; a bad or missing file is reported and the start
  // goes on.
  {
    auto record = std::make_unique<rpc::RpcRequest>();
    ctx.rpc.bind(record.get());
    if (export_lock::load_exports(ctx, record.get()) == -1)
      show_error_box(ctx, "%s", load_message(ctx, MSG_BAD_EXPORTS, TXT_BAD_EXPORTS).c_str());
  }
  ctx.rpc.transport.open_udp_socket();
}

}  // namespace

void prepare_spool_directory(ServerContext& ctx) {
  ctx.settings.spool_dir = spool_directory_path(ctx.registry);
  // An existing directory is fine; other failures are ignored.
  ctx.nt->create_directory(ctx.settings.spool_dir);
}

void apply_priority(ServerContext& ctx, uint32_t value) {
  int nice_value = priority_nice_value(value);
  if (nice_value != NO_PRIORITY_CLASS) setpriority(PRIO_PROCESS, 0, nice_value);
  ctx.registry.set_dword(SETTINGS_KEY, "Refresh", ctx.settings.refresh);
  ctx.registry.set_dword(SETTINGS_KEY, "Priority", ctx.settings.priority);
}

void stop_network(ServerContext& ctx) {
  ctx.rpc.transport.unregister_programs();
  ctx.rpc.transport.close_udp_socket();
  ctx.rpc.transport.close_tcp();
}

void service_control(ServerContext& ctx, uint32_t control) {
  if (control == platform::SERVICE_CONTROL_STOP) {
    bool expected = false;
    if (ctx.stop_in_progress.compare_exchange_strong(expected, true)) {
      stop_network(ctx);
      if (ctx.loop.is_window(ctx.control_window)) ctx.loop.send_message(ctx.control_window, platform::WM_CLOSE);
      ctx.stopped.store(true);
      ctx.loop.post_quit_message(0);
      fprintf(stderr, "zrwinsvr: stopped\n");
      report_status(ctx, platform::SERVICE_STOPPED);
      return;
    }
  }
  // Every other control code only reports the status, as every control
  // does.
  report_status(ctx, ctx.stopped.load() ? platform::SERVICE_STOPPED : platform::SERVICE_RUNNING);
}

int initialize_server(ServerContext& ctx, const std::string& joined, bool run_loop) {
  // The locks, gates and events exist with the context (SyncObjects), and
  // the service runs as root, which holds what backup and restore need.
  // First the default user, then the uid and gid maps.
  ctx.identity->load_default_user();
  ctx.identity->load_identity_maps();
  // The start parameters.
  switch (parse_start_parameters(joined, &ctx.settings)) {
    case ParamResult::bad_transfer_size:
      show_error_box(ctx, load_message(ctx, MSG_BAD_TRANSFER, TXT_BAD_TRANSFER).c_str(), MAX_TRANSFER_SIZE);
      return -2;
    case ParamResult::usage:
      show_error_box(ctx, "%s", load_message(ctx, MSG_USAGE, TXT_USAGE).c_str());
      return -3;
    case ParamResult::ok:
      break;
  }
  install_program_handlers(ctx);
  // The portmapper registration. DisableLockD is read first, so that NLM is
  // neither registered nor left behind in the portmapper at stop.
  uint32_t disable_lockd = 0;
  if (ctx.registry.query_dword(SETTINGS_KEY, "DisableLockD", &disable_lockd) && disable_lockd != 0)
    ctx.rpc.transport.drop_registration(htonl(rpc::PROG_NLM));
  ctx.rpc.transport.register_programs();
  // The control window and its timers.
  create_windows(ctx);
  // The server's data and the UDP socket.
  start_server(ctx);
  if (ctx.start_failed) return run_loop ? ctx.loop.run() : 0;
  // The settings, then the priority they name.
  read_registry_settings(ctx);
  apply_priority(ctx, ctx.settings.priority);
  // The TCP listener and the UDP workers.
  ctx.rpc.transport.start_server_threads();
  if (ctx.rpc.transport.udp_socket() < 0)
    fprintf(stderr, "zrwinsvr: cannot bind UDP port %u: %s; serving TCP only\n", ctx.rpc.transport.port,
            strerror(ctx.rpc.transport.udp_error()));
  if (ctx.rpc.transport.tcp_bound_port() == 0) {
    fprintf(stderr, "zrwinsvr: cannot listen on TCP port %u: %s; stopping\n", ctx.rpc.transport.port,
            strerror(ctx.rpc.transport.tcp_error()));
  } else {
    fprintf(stderr, "zrwinsvr: serving on UDP and TCP port %u (transfer size %u)\n", ctx.rpc.transport.port,
            ctx.settings.transfer_size);
  }
  if (!run_loop) return 0;
  // The message loop, until the stop.
  return ctx.loop.run();
}

void service_main(ServerContext& ctx, const std::vector<std::string>& args) {
  ctx.service->register_control_handler([&ctx](uint32_t c) { service_control(ctx, c); });
  report_status(ctx, platform::SERVICE_RUNNING);
  std::string joined;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) joined += ' ';
    joined += args[i];
  }
  int rc = initialize_server(ctx, joined);
  (void)rc;
}

}  // namespace host
