#include "rpc/dispatch.h"

#include <cstring>

#include "rpc/rpc_server.h"

namespace rpc {

void dispatch_call(const uint8_t* call, const sockaddr_in* client, RpcRequest* req) {
  (void)call;
  uint32_t msg_type;
  if (!peek_msg_type(req, &msg_type) || msg_type != RPC_CALL) return;
  // A call too short for its header, credential or verifier is dropped
  // before the cache reserves anything for it.
  CallHeader h = parse_call_header(req);
  if (!h.valid) return;
  RpcServer* rpc = req->rpc;
  if (rpc) rpc->metrics.begin(req, h.program, h.version, h.procedure);
  memcpy(req->reply_area, req->receive_area, 4);  // xid
  req->client_address = client ? client->sin_addr.s_addr : 0;
  // NFS 3 over TCP may use the large transfers; every other call is one
  // the record's own receive area holds, or it is refused here, before a
  // handler that copies or reads its call as that area could see it.
  req->transfer_size = 0;
  if (h.program == PROG_NFS && h.version == 3 && (req->flags & REQ_STREAM) && rpc)
    req->transfer_size = rpc->stream_transfer_size;
  else if (req->receive_length > RECEIVE_AREA_SIZE)
    return send_garbage_args(client, req);
  uint8_t* reply = req->reply_area;
  ProgramTable empty;
  const ProgramTable& t = rpc ? rpc->programs : empty;
  auto cached = [&](uint32_t prog) { return rpc && rpc->reply_cache.check(reply, client, prog, req); };
  auto call_or_unavail = [&](ProgramHandler fn) {
    if (fn)
      fn(h, client, req);
    else
      send_prog_unavail(client, req);
  };

  switch (h.program) {
    case PROG_NFS: {
      if (cached(PROG_NFS)) return;
      const uint8_t* machine_name;
      const uint8_t* aux_gids;
      decode_credential(h, req, &machine_name, &aux_gids);
      NfsHandler fn = h.version == 2 ? t.nfs2 : h.version == 3 ? t.nfs3 : nullptr;
      if (h.version != 2 && h.version != 3)
        send_prog_mismatch(client, req, 2, 3);
      else if (fn)
        fn(reply, h, machine_name, aux_gids, client, req);
      else
        send_prog_unavail(client, req);
      return;
    }
    case PROG_MOUNT:
      if (!cached(PROG_MOUNT)) call_or_unavail(t.mount);
      return;
    case PROG_NLM:
      if (!cached(PROG_NLM)) call_or_unavail(t.nlm);
      return;
    case PROG_NSM:
      if (!cached(PROG_NSM)) call_or_unavail(t.nsm);
      return;
    case PROG_PCNFSD:
      if (!cached(PROG_PCNFSD)) call_or_unavail(h.version == 2 ? t.pcnfsd2 : t.pcnfsd1);
      return;
    default: send_prog_unavail(client, req); return;
  }
}

}  // namespace rpc
