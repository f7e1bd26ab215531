/*
 * Connects one server's reply cache to its counter and transport, and binds request records to it.
 */
#include "rpc/rpc_server.h"

namespace rpc {

RpcServer::RpcServer(platform::CriticalSection& reply_cache_lock, TransportOwner& owner)
    : reply_cache(reply_cache_lock), transport(*this, owner), owner_(owner) {
  reply_cache.from_cache = &stats.values[STAT_FROM_CACHE];
  reply_cache.send = &Transport::send_record;
}

void RpcServer::bind(RpcRequest* req) {
  // Both pointers are set first because init_request preserves them through its zero-fill.
  req->rpc = this;
  req->server = server;
  init_request(req);
  owner_.prepare_request(req);
}

}  // namespace rpc
