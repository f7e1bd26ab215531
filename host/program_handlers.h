// The program handlers of the dispatch.
#pragma once
struct ServerContext;

namespace host {

// Fills the dispatch's program table with the subsystems' handlers.
void install_program_handlers(ServerContext& ctx);

}  // namespace host
