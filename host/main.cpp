// Process entry: install or remove the service, tell whether it runs, send
// it a control code, check the configuration, or run it in the foreground.
// Nothing a running server uses (its pid file, control socket, rpcbind rows
// or state files) is touched before the pid file's lock is held.
#include <getopt.h>
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/check_config.h"
#include "host/control.h"
#include "host/install.h"
#include "host/instance.h"
#include "host/message_texts.h"
#include "host/server_context.h"
#include "host/settings.h"
#include "host/startup.h"

using namespace host;

namespace {

const char* kHelp =
    "Usage: zrwinsvr [OPTION]... [/t:n] [/l:logfile] [/h]\n"
    "       zrwinsvr status\n"
    "       zrwinsvr control CODE\n"
    "       zrwinsvr install | remove [--root DIR]\n"
    "\n"
    "Serves the NT-style volumes and printers declared in the registry file to\n"
    "NFS (versions 2 and 3), MOUNT, NLM, NSM and PCNFSD clients on UDP and TCP\n"
    "port 2049, registered with the local rpcbind. Runs in the foreground until\n"
    "SIGTERM or SIGINT; SIGHUP reloads the exports, the identity maps and the\n"
    "settings. One server runs per run directory: a second one exits with\n"
    "status 1 and leaves the first untouched.\n"
    "\n"
    "  -t, --transfer-size=N  largest transfer size for every client, 512 to 8192\n"
    "                         (without it: 8192, and MaxTcpTransfer, 1 MiB, for\n"
    "                         NFS 3 over TCP); also written /t:N\n"
    "  -l, --mount-log=PATH   NT path of the mount log (for example\n"
    "                         c:\\zrwinsvr\\mount.log); also written /l:PATH\n"
    "      --check-config     read the registry and the exports file, print every\n"
    "                         export with the hosts that may mount it, write and\n"
    "                         be root, and exit 1 if anything is wrong\n"
    "  -h, --help             this text\n"
    "  -V, --version          the version\n"
    "  /h                     accepted, no effect\n"
    "\n"
    "status tells whether a server runs (exit 0) or not (exit 3). control sends\n"
    "a service control code to the running server (root only): 1 stop, 4\n"
    "interrogate, 128 show the status dialog, 129 reload the identity maps, 130\n"
    "write snapdata.txt, 131 and 132 begin and end a remote configuration, 133\n"
    "reload the exports, 201 the spool directory, 202 the attribute style, 203\n"
    "the default user. install writes and enables the systemd unit\n"
    "zrwinsvr.service (under DIR instead of / with --root); remove disables and\n"
    "deletes it.\n"
    "\n"
    "Exit status: 0 success, 1 failure (another server runs, the configuration\n"
    "is bad), 2 wrong usage.\n"
    "\n"
    "Environment:\n"
    "  ZRWINSVR_REGISTRY     the registry file (default /etc/zrwinsvr/registry.reg)\n"
    "  ZRWINSVR_RUNTIME_DIR  the pid file, the control socket and the status\n"
    "                        page's token (default /run/zrwinsvr)\n";

int usage_error(const std::string& what) {
  fprintf(stderr, "zrwinsvr: %s\nTry 'zrwinsvr --help' for more information.\n", what.c_str());
  return 2;
}

int status_command(int argc) {
  if (argc != 2) return usage_error("status takes no arguments");
  pid_t pid = 0;
  std::string error;
  switch (instance_state(&pid, &error)) {
    case InstanceState::running: printf("%s: running (pid %d)\n", SERVICE_NAME, static_cast<int>(pid)); return 0;
    case InstanceState::not_running: printf("%s: not running\n", SERVICE_NAME); return 3;
    case InstanceState::unknown: fprintf(stderr, "zrwinsvr: %s\n", error.c_str()); return 4;
  }
  return 4;
}

// The server's own options; the start parameters (/t:n, /l:path, /h) are
// the words that begin with a slash.
struct Options {
  bool help = false, version = false, check_config = false;
  std::string joined;  // the start parameters, as the service gets them
};

// 0 when the arguments are good, else the exit status of the error.
int parse_options(int argc, char** argv, Options* o) {
  enum { OPT_CHECK_CONFIG = 256 };
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"check-config", no_argument, nullptr, OPT_CHECK_CONFIG},
      {"transfer-size", required_argument, nullptr, 't'},
      {"mount-log", required_argument, nullptr, 'l'},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<std::string> params;
  opterr = 0;
  optind = 1;
  int c;
  // (Before any thread starts: getopt's state is the process's.)
  while ((c = getopt_long(argc, argv, ":hVt:l:", kLong, nullptr)) != -1) {  // NOLINT(concurrency-mt-unsafe)
    switch (c) {
      case 'h': o->help = true; break;
      case 'V': o->version = true; break;
      case OPT_CHECK_CONFIG: o->check_config = true; break;
      case 't': params.push_back(std::string("/t:") + optarg); break;
      case 'l': params.push_back(std::string("/l:") + optarg); break;
      case ':': return usage_error(std::string("option '") + argv[optind - 1] + "' needs an argument");
      default:
        return usage_error(optopt ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                                  : std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  for (int i = optind; i < argc; ++i) {
    if (argv[i][0] != '/') return usage_error(std::string("unexpected argument '") + argv[i] + "'");
    params.push_back(argv[i]);
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].find(' ') != std::string::npos)
      return usage_error("a start parameter cannot hold a blank: '" + params[i] + "'");
    o->joined += (i ? " " : "") + params[i];
  }
  if (o->help || o->version) return 0;
  Settings scratch;
  switch (parse_start_parameters(o->joined, &scratch)) {
    case ParamResult::ok: return 0;
    case ParamResult::bad_transfer_size: {
      char text[128];
      snprintf(text, sizeof text, TXT_BAD_TRANSFER, MAX_TRANSFER_SIZE);
      return usage_error(text);
    }
    case ParamResult::usage: break;
  }
  return usage_error(TXT_USAGE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "help") == 0) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "control") == 0) return host::control_command(argc, argv);
  if (argc > 1 && strcmp(argv[1], "status") == 0) return status_command(argc);
  std::string registry_path = platform::Registry::default_path();
  if (argc > 1 && (strcasecmp(argv[1], "install") == 0 || strcasecmp(argv[1], "remove") == 0)) {
    // No registry is needed to install: the messages go to the terminal and
    // the log.
    ServerContext ctx(registry_path);
    return host::install_command(ctx, argc, argv);
  }
  Options opts;
  if (int rc = parse_options(argc, argv, &opts)) return rc;
  if (opts.help) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (opts.version) {
    printf("zrwinsvr %s\n", ZR_VERSION);
    return 0;
  }
  if (opts.check_config) return host::check_config(registry_path, opts.joined, stdout);

  // One server at a time: a second one leaves the first alone.
  std::string lock_error;
  if (!host::take_instance_lock(&lock_error)) {
    fprintf(stderr, "zrwinsvr: %s; this one exits\n", lock_error.c_str());
    return 1;
  }
  // A connection's calls run on up to sixteen threads, and glibc gives
  // threads arenas of their own up to eight per core, each keeping freed
  // memory of its own: a few arenas serve as fast and hold far less
  // (MALLOC_ARENA_MAX, when set, still decides).
  // (Here, before any thread starts.)
  if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 8);  // NOLINT(concurrency-mt-unsafe)
  platform::block_service_signals();
  ServerContext ctx(registry_path);
  if (!ctx.registry_error.empty()) {
    fprintf(stderr, "zrwinsvr: %s\n", ctx.registry_error.c_str());
    return 1;
  }
  std::string nls = platform::find_language_module("zrwinsvn.nls");
  if (!nls.empty()) ctx.language.load(nls);

  platform::ServiceHost host;
  ctx.service = &host;
  std::string control_error;
  if (!host::open_control_socket(ctx, &control_error))
    fprintf(stderr, "zrwinsvr: %s; control codes arrive by signal only\n", control_error.c_str());
  std::vector<std::string> service_args;
  service_args.push_back(SERVICE_NAME);
  if (!opts.joined.empty()) service_args.push_back(opts.joined);
  int rc = host.run_dispatcher(
      SERVICE_NAME, [&ctx](const std::vector<std::string>& a) { service_main(ctx, a); }, service_args);
  fflush(stdout);
  fflush(stderr);
  // Worker threads end with the process.
  _exit(rc);
}
