#include "rpc/dispatch.h"

#include <cstring>

#include "rpc/rpc_server.h"

namespace rpc {

namespace {

enum NsmProc : uint32_t {
  SM_NULL = 0,
  SM_STAT = 1,
  SM_MON = 2,
  SM_UNMON = 3,
  SM_UNMON_ALL = 4,
  SM_SIMU_CRASH = 5,
  SM_NOTIFY = 6,
};
constexpr uint32_t STAT_FAIL = 1;

}  // namespace

void dispatch_call(const uint8_t* call, const sockaddr_in* client, RpcRequest* req) {
  (void)call;
  uint32_t msg_type;
  if (!peek_msg_type(req, &msg_type) || msg_type != RPC_CALL) return;
  // A call too short for its header, credential or verifier is dropped
  // before the cache reserves anything for it.
  CallHeader h = parse_call_header(req);
  if (!h.valid) return;
  memcpy(req->reply_area, req->receive_area, 4);  // xid
  uint8_t* reply = req->reply_area;
  RpcServer* rpc = req->rpc;
  ProgramTable empty;
  const ProgramTable& t = rpc ? rpc->programs : empty;
  auto cached = [&](uint32_t prog) { return rpc && rpc->reply_cache.check(reply, client, prog, req); };
  auto call_or_unavail = [&](ProgramHandler fn) {
    if (fn) fn(h, client, req);
    else send_prog_unavail(client, req);
  };

  switch (h.program) {
    case PROG_NFS: {
      if (cached(PROG_NFS)) return;
      const uint8_t* machine_name;
      const uint8_t* aux_gids;
      decode_credential(h, req, &machine_name, &aux_gids);
      NfsHandler fn = h.version == 2 ? t.nfs2 : h.version == 3 ? t.nfs3 : nullptr;
      if (h.version != 2 && h.version != 3) send_prog_mismatch(client, req, 2, 3);
      else if (fn) fn(reply, h, machine_name, aux_gids, client, req);
      else send_prog_unavail(client, req);
      return;
    }
    case PROG_MOUNT:
      if (!cached(PROG_MOUNT)) call_or_unavail(t.mount);
      return;
    case PROG_NLM:
      if (!cached(PROG_NLM)) call_or_unavail(t.nlm);
      return;
    case PROG_NSM:
      if (!cached(PROG_NSM)) nsm_dispatch(h, client, req);
      return;
    case PROG_PCNFSD:
      if (!cached(PROG_PCNFSD)) call_or_unavail(h.version == 2 ? t.pcnfsd2 : t.pcnfsd1);
      return;
    default:
      send_prog_unavail(client, req);
      return;
  }
}

void nsm_dispatch(const CallHeader& h, const sockaddr_in* client, RpcRequest* req) {
  memcpy(req->reply_area, req->receive_area, 4);
  if (h.version != 1) {
    send_prog_mismatch(client, req, 1, 1);
    return;
  }
  uint8_t* res = req->reply_area + REPLY_HEADER_SIZE;
  switch (h.procedure) {
    case SM_NULL:
      send_reply(req->socket, client, 0, req);
      return;
    case SM_STAT:
    case SM_MON:
      // The server monitors no host on behalf of others.
      xdr_put_long(res, STAT_FAIL);
      xdr_put_long(res + 4, req->rpc ? req->rpc->nsm_state.load() : 1);
      send_reply(req->socket, client, 8, req);
      return;
    case SM_UNMON:
    case SM_UNMON_ALL:
      xdr_put_long(res, 1);
      send_reply(req->socket, client, 4, req);
      return;
    case SM_SIMU_CRASH:
    case SM_NOTIFY:
      // The caller's address, not the host name in the arguments, names the
      // client whose locks go.
      if (req->rpc && req->rpc->free_client_locks) req->rpc->free_client_locks(client->sin_addr.s_addr);
      send_reply(req->socket, client, 0, req);
      return;
    default:
      send_proc_unavail(client, req);
      return;
  }
}

}  // namespace rpc
