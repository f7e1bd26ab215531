// Process entry: install or remove the service, or run it in the foreground.
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cstring>

#include "host/control.h"
#include "host/install.h"
#include "host/message_texts.h"
#include "host/server_context.h"
#include "host/startup.h"

using namespace host;

namespace {

const char* kHelp =
    "Usage: zrwinsvr [/h] [/t:n] [/l:logfile]\n"
    "       zrwinsvr install | remove [--root DIR]\n"
    "       zrwinsvr control CODE\n"
    "\n"
    "Serves the NT-style volumes and printers declared in the registry file to\n"
    "NFS (versions 2 and 3), MOUNT, NLM, NSM and PCNFSD clients on UDP and TCP\n"
    "port 2049, registered with the local rpcbind. Runs in the foreground until\n"
    "SIGTERM or SIGINT.\n"
    "\n"
    "  /t:n        largest transfer size for every client, 512 to 8192 (without it:\n"
    "              8192, and MaxTcpTransfer, 1 MiB, for NFS 3 over TCP)\n"
    "  /l:logfile  NT path of the mount log (for example c:\\zrwinsvr\\mount.log)\n"
    "  /h          accepted, no effect\n"
    "\n"
    "install writes and enables the systemd unit VIVUVIViziri.service (under DIR\n"
    "instead of / with --root); remove disables and deletes it. control sends a\n"
    "service control code to the running server (root only): 1 stop, 128 show the\n"
    "status dialog, 129 reload the identity maps, 130 write snapdata.txt, 131 and\n"
    "132 begin and end a remote configuration, 133 reload the exports, 201 the\n"
    "spool directory, 202 the attribute style, 203 the default user.\n"
    "\n"
    "Environment:\n"
    "  ZRWINSVR_REGISTRY     the registry file (default /etc/zrwinsvr/registry.reg)\n"
    "  ZRWINSVR_RUNTIME_DIR  the control socket and the status page's token\n"
    "                        (default /run/zrwinsvr)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (argc > 1 && (args[1] == "--help" || args[1] == "-h" || args[1] == "help")) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "control") == 0) return host::control_command(argc, argv);
  std::string registry_path = platform::Registry::default_path();
  if (argc > 1 && (strcasecmp(argv[1], "install") == 0 || strcasecmp(argv[1], "remove") == 0)) {
    // No registry is needed to install: the messages go to the terminal and
    // the log.
    ServerContext ctx(registry_path);
    return host::install_command(ctx, argc, argv);
  }
  // A connection's calls run on up to sixteen threads, and glibc gives
  // threads arenas of their own up to eight per core, each keeping freed
  // memory of its own: a few arenas serve as fast and hold far less
  // (MALLOC_ARENA_MAX, when set, still decides).
  if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 8);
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
  for (int i = 1; i < argc; ++i) service_args.push_back(argv[i]);
  int rc = host.run_dispatcher(
      SERVICE_NAME, [&ctx](const std::vector<std::string>& a) { service_main(ctx, a); }, service_args);
  fflush(stdout);
  fflush(stderr);
  // Worker threads end with the process.
  _exit(rc);
}
