// Installing and removing the service: the systemd unit zrwinsvr.service,
// with the service's name VIVUVIViziri as its alias, that requires
// rpcbind.service and runs this executable (Type=notify, hardened).
#pragma once
#include <string>

struct ServerContext;

namespace host {

// The unit's text for the executable at `exe_path`; a registry path that is
// not empty goes to the service's environment as ZRWINSVR_REGISTRY.
std::string unit_text(const std::string& exe_path, const std::string& registry_path);

// Writes and enables the unit under `root` ("/" for the machine) and
// reports the outcome (messages 20 to 22). The unit carries the
// environment's ZRWINSVR_REGISTRY when it is set. 0 on success, 1 on failure.
int install_service(ServerContext& ctx, const std::string& name, const std::string& root);
// Disables and deletes the unit (messages 23 and 24; a failure is told only
// when the system has a text for it). 0 on success, 1 on failure.
int remove_service(ServerContext& ctx, const std::string& name, const std::string& root);

// `zrwinsvr install|remove [--root DIR]`: the exit code.
int install_command(ServerContext& ctx, int argc, char** argv);

}  // namespace host
