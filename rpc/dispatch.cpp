#include "rpc/dispatch.h"

#include <cstring>

#include "rpc/program.h"
#include "rpc/rpc_server.h"

namespace rpc {

void dispatch_call(const uint8_t* call, const platform::SocketAddress* peer, RpcRequest* req) {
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
  req->peer = peer ? *peer : platform::SocketAddress{};
  req->client_address = req->peer.host();
  const platform::IpAddress* client = &req->client_address;
  bool known = false;
  uint32_t low = 0, high = 0;
  const ProgramVersions* v = rpc ? rpc->programs.find(h.program, h.version, &known, &low, &high) : nullptr;
  // A registration that takes large calls (NFS 3) may use the large
  // transfers over TCP; every other call is one the record's own receive
  // area holds, or it is refused here, before a handler that copies or
  // reads its call as that area could see it.
  req->transfer_size = 0;
  if (v && v->serves(h.version) && v->large_stream_calls && (req->flags & REQ_STREAM))
    req->transfer_size = rpc->stream_transfer_size;
  else if (req->receive_length > RECEIVE_AREA_SIZE)
    return send_garbage_args(client, req);
  // A program not served has no cache entry.
  if (!known) return send_prog_unavail(client, req);
  if (rpc->reply_cache.check(req->reply_area, client, h.program, req)) return;
  if (!v) return send_prog_mismatch(client, req, low, high);
  if (!v->serves(h.version)) return send_prog_mismatch(client, req, v->low, v->high);
  // The caller, for every program alike.
  req->credential = decode_credential(h, req, client);
  (v->serve ? v->serve : serve_procedures)(*v, h, client, req);
}

}  // namespace rpc
