/*
 * Manages the record a call is received and answered in. init_request prepares it once, the grow
 * functions swap in heap areas for large calls, and release_areas returns to the inline ones.
 * parse_call_header finds the parts of a received call, and decode_credential relies on the
 * offsets it found. Every reply here, errors included, leaves through send_reply, which closes the
 * metrics and the cache entry before the transport sends.
 */
#include "rpc/request.h"

#include <cstdlib>
#include <cstring>

#include "rpc/rpc_server.h"

namespace rpc {

void init_request(RpcRequest* req) {
  RpcServer* rpc = req->rpc;
  ServerContext* server = req->server;
  // A record never initialised holds zeroes (calloc) or its own areas.
  if (req->receive_area && req->receive_area != req->receive_inline) free(req->receive_area);
  if (req->reply_area && req->reply_area != req->reply_inline) free(req->reply_area);
  memset(static_cast<void*>(req), 0, sizeof *req);
  req->rpc = rpc;
  req->server = server;
  req->receive_area = req->receive_inline;
  req->reply_area = req->reply_inline;
  req->receive_capacity = RECEIVE_AREA_SIZE;
  req->reply_capacity = REPLY_AREA_SIZE;
  req->cache_slot = -1;
  // Transport::send_record sends nothing while the socket is negative.
  req->socket = -1;
  req->flags &= ~REQ_STREAM;
  // The memset left uid 0, which is root; a fresh Credential puts the type's own defaults back.
  req->credential = Credential{};
  xdr_put_long(req->reply_area + 4, RPC_REPLY);
  xdr_put_long(req->reply_area + 8, 0);   // MSG_ACCEPTED
  xdr_put_long(req->reply_area + 12, 0);  // verifier AUTH_NULL
  xdr_put_long(req->reply_area + 16, 0);  // of length 0
  xdr_put_long(req->reply_area + 20, SUCCESS);
}

// Growing moves the area, so pointers into the old one die with it. receive_length is left to the
// caller.
bool grow_receive_area(RpcRequest* req, size_t bytes, size_t keep) {
  if (bytes <= req->receive_capacity) return true;
  if (bytes > MAX_TCP_RECORD || keep > req->receive_capacity) return false;
  auto* area = static_cast<uint8_t*>(malloc(bytes));
  if (!area) return false;
  memcpy(area, req->receive_area, keep);
  if (req->receive_area != req->receive_inline) free(req->receive_area);
  req->receive_area = area;
  req->receive_capacity = static_cast<uint32_t>(bytes);
  return true;
}

bool grow_reply_area(RpcRequest* req, size_t bytes) {
  if (bytes <= req->reply_capacity) return true;
  // A larger request is cut, not refused: true may mean fewer bytes than asked for, and
  // reply_capacity tells how many.
  if (bytes > MAX_REPLY_SIZE) bytes = MAX_REPLY_SIZE;
  auto* area = static_cast<uint8_t*>(malloc(bytes));
  if (!area) return false;
  // Only the header moves, so grow before writing results, and make the results_writer afterwards.
  memcpy(area, req->reply_area, REPLY_HEADER_SIZE);
  if (req->reply_area != req->reply_inline) free(req->reply_area);
  req->reply_area = area;
  req->reply_capacity = static_cast<uint32_t>(bytes);
  return true;
}

// Needs a record that init_request has set up: in a zeroed one reply_area is null, and the header
// copy would read from it.
void release_areas(RpcRequest* req) {
  if (req->receive_area != req->receive_inline) {
    // Only the call being received can be in it: a record is released
    // between calls.
    free(req->receive_area);
    req->receive_area = req->receive_inline;
    req->receive_capacity = RECEIVE_AREA_SIZE;
  }
  if (req->reply_area != req->reply_inline) {
    memcpy(req->reply_inline, req->reply_area, REPLY_HEADER_SIZE);
    free(req->reply_area);
    req->reply_area = req->reply_inline;
    req->reply_capacity = REPLY_AREA_SIZE;
  }
}

bool peek_msg_type(const RpcRequest* req, uint32_t* msg_type) {
  if (req->receive_length < 8) return false;
  *msg_type = xdr_get_long(req->receive_area + 4);
  return true;
}

CallHeader parse_call_header(const RpcRequest* req) {
  CallHeader h;
  XdrReader r(req->receive_area, req->receive_length);
  uint32_t xid_host;
  r.get(&xid_host);
  r.get(&h.msg_type);
  r.get(&h.rpcvers);
  r.get(&h.program);
  r.get(&h.version);
  r.get(&h.procedure);
  r.get(&h.cred_flavor);
  r.get(&h.cred_length);
  // Taken before the body is skipped: 24 bytes of header and 8 of flavor and length make it 32.
  h.cred_offset = static_cast<uint32_t>(r.pos());
  const uint8_t* body;
  r.get_fixed(&body, h.cred_length);  // credential body
  uint32_t verf_flavor = 0, verf_length = 0;
  r.get(&verf_flavor);
  r.get(&verf_length);
  r.get_fixed(&body, verf_length);  // verifiers are skipped unread
  // The one check for all the reads above. On failure the fields may be partly filled, so callers
  // must test valid first.
  if (!r.ok()) return h;
  // Copied raw, as the xid stays in wire order; the read into xid_host only moves the reader past
  // it.
  memcpy(&h.xid, req->receive_area, 4);
  // With an empty credential and verifier this is 24 + 8 + 8 = 40.
  h.args_offset = static_cast<uint32_t>(r.pos());
  h.valid = true;
  return h;
}

// Needs a header with valid set, as its offsets bound the reader. A credential that is malformed
// or of another flavor yields the defaults plus the address, never a partly filled identity.
Credential decode_credential(const CallHeader& h, const RpcRequest* req, const platform::IpAddress* client) {
  Credential c;
  if (client) c.address = *client;
  if (h.cred_flavor != AUTH_UNIX) return c;
  // Only the credential's own body may be read.
  XdrReader r(req->receive_area, h.cred_offset + h.cred_length, h.cred_offset);
  uint32_t stamp = 0, uid = 0, gid = 0, count = 0, name_length = 0;
  const uint8_t* name = nullptr;
  r.get(&stamp);
  r.get_opaque(&name, &name_length, 255);
  r.get(&uid);
  r.get(&gid);
  r.get(&count);
  // The limit on count is tested first, so count * 4u cannot overflow and the loop below stays
  // inside gids.
  if (!r.ok() || count > MAX_AUX_GIDS || r.remaining() < count * 4u) return c;
  c.uid = uid;
  c.gid = gid;
  c.gid_count = count;
  for (uint32_t i = 0; i < count; ++i) r.get(&c.gids[i]);
  memcpy(c.machine_name, name, name_length);
  c.machine_name[name_length] = 0;
  // False when the name has a zero byte inside: "ab", a zero and "c" have length 4 but strlen
  // gives 2. An empty name counts as present.
  c.has_machine_name = strlen(c.machine_name) == name_length;
  return c;
}

void send_reply(int socket, const platform::IpAddress* client, size_t result_length, RpcRequest* req) {
  (void)socket;  // the record's own socket carries the reply
  // Cut here once, so that the metrics, the cache and the transport all work with the same length.
  if (result_length > result_room(req)) result_length = result_room(req);
  if (req->rpc) {
    req->rpc->metrics.end(req, result_length);
    // Before the send, so that a retransmission prompted by a lost reply already finds the entry
    // finished.
    req->rpc->reply_cache.complete(req, client, result_length);
  }
  Transport::send_record(req, REPLY_HEADER_SIZE + result_length);
}

namespace {
void send_error(const platform::IpAddress* client, RpcRequest* req, AcceptStat stat, size_t length) {
  // Has to be in place before send_reply: complete reads this word to decide whether the reply may
  // be kept.
  xdr_put_long(req->reply_area + 20, stat);
  send_reply(req->socket, client, length, req);
  // init_request writes SUCCESS only once, so the record's next reply would otherwise carry this
  // error.
  xdr_put_long(req->reply_area + 20, SUCCESS);
}
}  // namespace

void send_prog_unavail(const platform::IpAddress* client, RpcRequest* req) { send_error(client, req, PROG_UNAVAIL, 0); }

void send_proc_unavail(const platform::IpAddress* client, RpcRequest* req) { send_error(client, req, PROC_UNAVAIL, 0); }

void send_garbage_args(const platform::IpAddress* client, RpcRequest* req) { send_error(client, req, GARBAGE_ARGS, 0); }

void send_prog_mismatch(const platform::IpAddress* client, RpcRequest* req, uint32_t low, uint32_t high) {
  // The lowest and highest supported versions are the 8 bytes of results, right behind the 24-byte
  // header.
  xdr_put_long(req->reply_area + 24, low);
  xdr_put_long(req->reply_area + 28, high);
  send_error(client, req, PROG_MISMATCH, 8);
}

// A record without a server has no cache to tell, so only its slot number is cleared.
void release_cache_slot(RpcRequest* req) {
  if (req->rpc)
    req->rpc->reply_cache.release(req);
  else
    req->cache_slot = -1;
}

}  // namespace rpc
