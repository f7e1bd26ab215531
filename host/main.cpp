// Process entry: install or remove the service, or run it in the foreground.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/message_texts.h"
#include "host/server_context.h"
#include "host/startup.h"

using namespace host;

namespace {

const char* kHelp =
    "Usage: zrwinsvr [/h] [/t:n] [/l:logfile]\n"
    "       zrwinsvr install | remove\n"
    "\n"
    "Serves the NT-style volumes and printers declared in the registry file to\n"
    "NFS (versions 2 and 3), MOUNT, NLM, NSM and PCNFSD clients on UDP and TCP\n"
    "port 2049, registered with the local rpcbind. Runs in the foreground until\n"
    "SIGTERM or SIGINT.\n"
    "\n"
    "  /t:n        largest transfer size reported to clients, 512 to 8192 (8192)\n"
    "  /l:logfile  NT path of the mount log (for example c:\\zrwinsvr\\mount.log)\n"
    "  /h          accepted, no effect\n"
    "\n"
    "Environment:\n"
    "  ZRWINSVR_REGISTRY  the registry file (default /etc/zrwinsvr/registry.reg)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (argc > 1 && (args[1] == "--help" || args[1] == "-h" || args[1] == "help")) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (argc > 1 && (strcasecmp(argv[1], "install") == 0 || strcasecmp(argv[1], "remove") == 0)) {
    fprintf(stderr, "zrwinsvr: '%s' is not available in this version\n", argv[1]);
    return 1;
  }
  platform::block_service_signals();
  std::string registry_path = platform::Registry::default_path();
  ServerContext ctx(registry_path);
  if (!ctx.registry_error.empty()) {
    fprintf(stderr, "zrwinsvr: %s\n", ctx.registry_error.c_str());
    return 1;
  }
  std::string nls = platform::find_language_module("zrwinsvn.nls");
  if (!nls.empty()) ctx.language.load(nls);

  platform::ServiceHost host;
  ctx.service = &host;
  std::vector<std::string> service_args;
  service_args.push_back(SERVICE_NAME);
  for (int i = 1; i < argc; ++i) service_args.push_back(argv[i]);
  int rc = host.run_dispatcher(SERVICE_NAME, [&ctx](const std::vector<std::string>& a) { service_main(ctx, a); },
                               service_args);
  fflush(stdout);
  fflush(stderr);
  // Worker threads end with the process.
  _exit(rc);
}
