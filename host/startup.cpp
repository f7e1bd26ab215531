#include "host/startup.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "export_lock/exports.h"
#include "export_lock/nlm.h"
#include "export_lock/nsm.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "fs/lookup.h"
#include "fs/open_file_cache.h"
#include "host/message_texts.h"
#include "host/pcnfsd_host.h"
#include "host/program_handlers.h"
#include "host/server_context.h"
#include "host/status_page.h"
#include "host/windows.h"
#include "identity/identity_maps.h"
#include "platform/files/nt_file_system.h"
#include "platform/system/priority.h"
#include "platform/system_calls.h"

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

// Reads the registry settings once the server's data is loaded, and hands
// the refresh and priority to the statistics.
void read_registry_settings(ServerContext& ctx) {
  read_settings(ctx.registry, &ctx.settings);
  ctx.rpc.stats.set(rpc::STAT_TIMEOUT, ctx.settings.refresh);
  ctx.rpc.stats.set(rpc::STAT_PRIORITY, ctx.settings.priority);
}

void start_server(ServerContext& ctx) {
  prepare_spool_directory(ctx);
  // The status monitor: its state files, restart notices, callback client
  // and the blocked-lock thread. Its state number is the write verifier,
  // new at every start, so that clients resend what a stopped server never
  // flushed; when the counter could not be advanced (no state files), a
  // word from the clock stands in for it.
  ctx.status_monitor->start_status_monitor();
  ctx.lock_manager->start_blocked_lock_thread();
  ctx.rpc.nsm_state.store(ctx.status_monitor->counter_advanced() ? ctx.status_monitor->state_number()
                                                                 : fresh_state_word());
  std::string state_path;
  int loaded = fs::load_handle_state(ctx, &state_path);
  if (loaded == -1 || loaded == -2) {
    if (loaded == -1) {
      std::string key = std::string(SETTINGS_KEY_SHORT) + "\\Installation Directory";
      platform::RegValue v;
      struct stat st {};
      if (ctx.registry.query_value(SETTINGS_KEY, "Installation Directory", &v)) {
        if (v.type != platform::REG_SZ && v.type != platform::REG_EXPAND_SZ)
          show_error_box(ctx, load_message(ctx, MSG_VALUE_NOT_STRING, TXT_VALUE_NOT_STRING).c_str(), key.c_str());
        else
          show_error_box(ctx, load_message(ctx, MSG_VALUE_TOO_LONG, TXT_VALUE_TOO_LONG).c_str(), key.c_str(), 255u);
      } else if (stat(ctx.registry.path().c_str(), &st) != 0) {
        show_error_box(ctx, load_message(ctx, MSG_NO_REGISTRY_FILE, TXT_NO_REGISTRY_FILE).c_str(),
                       ctx.registry.path().c_str());
      } else {
        show_error_box(ctx, load_message(ctx, MSG_MISSING_KEY, TXT_MISSING_KEY).c_str(), key.c_str());
      }
    } else {
      show_error_box(ctx, load_message(ctx, MSG_CANNOT_CREATE, TXT_CANNOT_CREATE).c_str(), state_path.c_str());
      // Which drive or directory, and why.
      std::string why = fs::state_file_problem(ctx, state_path);
      fprintf(stderr, "zrwinsvr: %s: %s\n", state_path.c_str(), why.c_str());
      ctx.event_log->report(platform::EVENTLOG_WARNING_TYPE, 0, state_path + ": " + why);
    }
    // The server is not loaded: the control window's close stops the service.
    ctx.loop.post_message(ctx.control_window, platform::WM_CLOSE);
    ctx.start_failed = true;
    return;
  }
  // A damaged state file was cut and the numbers it may have given out are
  // kept from reuse: say where, in the event log and on stderr.
  if (const std::string& damage = ctx.handle_table->load_damage(); !damage.empty()) {
    ctx.event_log->report(platform::EVENTLOG_WARNING_TYPE, 100, damage);
    fprintf(stderr, "zrwinsvr: %s\n", damage.c_str());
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
  // Clients write their print files here over NFS, each may remove only
  // its own: mode 1777 (a failure is ignored as the creation's is).
  ctx.nt->share_directory(ctx.settings.spool_dir);
}

void apply_priority(ServerContext& ctx, uint32_t value) {
  int nice_value = priority_nice_value(value);
  if (nice_value != NO_PRIORITY_CLASS) platform::set_process_nice(nice_value);
  ctx.registry.set_dword(SETTINGS_KEY, "Refresh", ctx.settings.refresh);
  ctx.registry.set_dword(SETTINGS_KEY, "Priority", ctx.settings.priority);
}

void stop_network(ServerContext& ctx) {
  ctx.rpc.transport.unregister_programs();
  if (ctx.pcnfsd->logon.registered()) ctx.pcnfsd->logon.deregister_logon_process();
  ctx.rpc.transport.close_udp_socket();
  ctx.rpc.transport.close_tcp();
}

int initialize_server(ServerContext& ctx, const std::string& joined, bool run_loop) {
  // As many descriptors as the system allows: connections take theirs from
  // what is left after a reserve for files.
  rpc::raise_descriptor_limit();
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
    case ParamResult::usage: show_error_box(ctx, "%s", load_message(ctx, MSG_USAGE, TXT_USAGE).c_str()); return -3;
    case ParamResult::ok: break;
  }
  install_program_handlers(ctx);
  // The portmapper registration. DisableLockD is read first, so that NLM is
  // neither registered nor left behind in the portmapper at stop.
  uint32_t disable_lockd = 0;
  if (ctx.registry.query_dword(SETTINGS_KEY, "DisableLockD", &disable_lockd) && disable_lockd != 0)
    ctx.rpc.transport.drop_registration(htonl(rpc::PROG_NLM));
  // rpcbind absent or refusing is told, and the server still serves by
  // port.
  for (const std::string& problem : ctx.rpc.transport.register_programs()) {
    fprintf(stderr, "zrwinsvr: rpcbind: %s\n", problem.c_str());
    ctx.event_log->report(platform::EVENTLOG_WARNING_TYPE, 0, "rpcbind: " + problem);
  }
  // The control window, the status dialog and their timers.
  create_windows(ctx);
  // The server's data and the UDP socket.
  start_server(ctx);
  if (ctx.start_failed) return run_loop ? ctx.loop.run() : 0;
  // Registration as a logon process, and the PCNFSD service over the
  // spool directory.
  ctx.pcnfsd->logon.register_logon_process();
  ctx.pcnfsd->start();
  // The settings, then the priority they name.
  read_registry_settings(ctx);
  show_settings(ctx);
  apply_priority(ctx, ctx.settings.priority);
  // The page is the service's: a test that drives the loop itself has none.
  if (run_loop) start_status_page(ctx);
  // The TCP listener and the UDP workers, connections bounded by the
  // settings and the descriptors left after the reserve for files.
  rpc::Transport& tcp = ctx.rpc.transport;
  tcp.idle_timeout = std::chrono::seconds(ctx.settings.tcp_idle_timeout);
  tcp.record_timeout = std::chrono::seconds(ctx.settings.tcp_record_timeout);
  tcp.max_connections = static_cast<int>(std::min<uint32_t>(ctx.settings.max_tcp_connections, INT_MAX));
  // NFS 3 over TCP offers large transfers, unless /t: names the size for all.
  ctx.rpc.stream_transfer_size = ctx.settings.transfer_size_given ? 0 : ctx.settings.stream_transfer_size;
  ctx.rpc.transport.start_server_threads();
  if (ctx.rpc.transport.udp_socket() < 0)
    fprintf(stderr, "zrwinsvr: cannot bind UDP port %u: %s; serving TCP only\n", ctx.rpc.transport.port,
            platform::errno_text(ctx.rpc.transport.udp_error()).c_str());
  if (ctx.rpc.transport.tcp_bound_port() == 0) {
    ctx.start_failed = true;
    fprintf(stderr, "zrwinsvr: cannot listen on TCP port %u: %s; stopping\n", ctx.rpc.transport.port,
            platform::errno_text(ctx.rpc.transport.tcp_error()).c_str());
  } else {
    // IPv6 is served beside IPv4 where the host has it; a host without it
    // (or a port taken on IPv6 alone) is told once and served over IPv4.
    const rpc::Transport& t = ctx.rpc.transport;
    if (!t.serves_ipv6()) {
      const std::string why = t.ipv6_error() == EAFNOSUPPORT ? std::string("this host has no IPv6")
                                                             : "cannot serve IPv6 on port " + std::to_string(t.port) +
                                                                   ": " + platform::errno_text(t.ipv6_error());
      fprintf(stderr, "zrwinsvr: %s; serving IPv4 only\n", why.c_str());
      ctx.event_log->report(platform::EVENTLOG_INFORMATION_TYPE, 0, why + "; serving IPv4 only");
      // Registered before the sockets were made: what they do not serve
      // goes again.
      ctx.rpc.transport.unregister_netid("udp6");
      ctx.rpc.transport.unregister_netid("tcp6");
    }
    fprintf(stderr, "zrwinsvr: serving on UDP and TCP port %u, %s (transfer size %u, NFS 3 over TCP %u)\n",
            ctx.rpc.transport.port, t.serves_ipv6() ? "IPv4 and IPv6" : "IPv4", ctx.settings.transfer_size,
            ctx.rpc.stream_transfer_size ? ctx.rpc.stream_transfer_size : ctx.settings.transfer_size);
    // Every program is registered and both sockets serve: systemd may
    // start what comes after the service.
    if (ctx.service) ctx.service->notify_ready("serving on UDP and TCP port " + std::to_string(ctx.rpc.transport.port));
  }
  if (!run_loop) return 0;
  // The message loop, until the stop.
  return ctx.loop.run();
}

void service_main(ServerContext& ctx, const std::vector<std::string>& args) {
  ctx.service->register_control_handler([&ctx](uint32_t c) { service_control(ctx, c); });
  ctx.service->set_status(platform::ServiceStatus{});
  std::string joined;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) joined += ' ';
    joined += args[i];
  }
  int rc = initialize_server(ctx, joined);
  (void)rc;
}

}  // namespace host
