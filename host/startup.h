// The service's main function, the start order and the stop.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ServerContext;

namespace host {

// The service main: reports running, joins the start parameters and runs
// initialize_server; returns when the message loop ends.
void service_main(ServerContext& ctx, const std::vector<std::string>& args);

// The body of the service; returns the exit value of the message loop, -2
// (bad transfer size) or -3 (unknown option). With run_loop false it
// returns 0 after starting the threads (tests drive the loop themselves).
int initialize_server(ServerContext& ctx, const std::string& joined_parameters, bool run_loop = true);

// Computes the spool directory and creates it (failures are ignored).
void prepare_spool_directory(ServerContext& ctx);

// Sets the process priority class for `value` and writes Refresh and
// Priority back to the settings key.
void apply_priority(ServerContext& ctx, uint32_t value);

// The service control handler.
void service_control(ServerContext& ctx, uint32_t control);

// The network part of the stop: unregister from the portmapper, close the
// UDP socket (and the TCP side).
void stop_network(ServerContext& ctx);

}  // namespace host
