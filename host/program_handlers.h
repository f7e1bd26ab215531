// The program handlers of the dispatch.
#pragma once
struct ServerContext;

namespace host {

// Registers every program the server serves with the dispatch (again: the
// registry is emptied first).
void install_program_handlers(ServerContext& ctx);

}  // namespace host
