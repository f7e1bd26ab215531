/*
 * Finds the registration for a call and runs the call through its table: serve_procedures decodes,
 * runs and destroys, send_results encodes and sends. The argument and result structs live on the
 * stack of serve_procedures, so a body that returns false to finish later has to copy what it
 * still needs.
 */
#include "rpc/program.h"

#include <algorithm>

#include "rpc/rpc_server.h"

namespace rpc {

void ProgramRegistry::add(const ProgramVersions& v) { entries_.push_back(v); }

const ProgramVersions* ProgramRegistry::find(uint32_t program, uint32_t version, bool* known, uint32_t* low,
                                             uint32_t* high) const {
  *known = false;
  const ProgramVersions* serving = nullptr;
  const ProgramVersions* answering = nullptr;
  // Goes on after a match, because low and high have to span the program's registrations: 2..2 and
  // 3..3 give 2 and 3.
  for (const ProgramVersions& v : entries_) {
    if (v.program != program) continue;
    *low = *known ? std::min(*low, v.low) : v.low;
    *high = *known ? std::max(*high, v.high) : v.high;
    *known = true;
    if (!serving && v.serves(version)) serving = &v;
    if (!answering && v.answers(version)) answering = &v;
  }
  return serving ? serving : answering;
}

const Procedure* find_procedure(const ProgramVersions& v, uint32_t procedure) {
  if (procedure >= v.count || !v.procedures[procedure].run) return nullptr;
  return &v.procedures[procedure];
}

bool send_results(const Procedure& p, const void* res, const platform::IpAddress* client, RpcRequest* req) {
  XdrWriter w(req->reply_area, REPLY_HEADER_SIZE + std::min(p.max_result, result_room(req)), REPLY_HEADER_SIZE);
  p.encode(w, res);
  if (!w.ok()) {
    release_cache_slot(req);
    return false;
  }
  send_reply(req->socket, client, result_length(w), req);
  return true;
}

void serve_procedures(const ProgramVersions& v, const CallHeader& h, const platform::IpAddress* client,
                      RpcRequest* req) {
  const Procedure* p = find_procedure(v, h.procedure);
  if (!p) return send_proc_unavail(client, req);
  if (p->stat != NO_STAT && req->rpc) req->rpc->stats.count(static_cast<StatIndex>(p->stat));
  alignas(8) uint8_t args[PROCEDURE_ARGS_SPACE];
  alignas(8) uint8_t res[PROCEDURE_RES_SPACE];
  XdrReader r = args_reader(req, h);
  if (!p->decode(r, args)) {
    // decode constructs the arguments before it reads, so they are destroyed on failure too; no
    // results exist yet.
    p->destroy(args, nullptr);
    return send_garbage_args(client, req);
  }
  ProcedureCall c{v.env, h, client, req};
  if (p->run(c, args, res)) send_results(*p, res, client, req);
  // run constructs res before the body starts, so it is destroyed even when the body returned
  // false.
  p->destroy(args, res);
}

}  // namespace rpc
