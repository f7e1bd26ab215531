#pragma once
struct ServerContext;
// Fills the dispatch's program table with the subsystems' handlers.
void install_program_handlers(ServerContext& ctx);
