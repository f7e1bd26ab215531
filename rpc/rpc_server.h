// The RPC side of a server: the duplicate-request cache, the counters, the
// transports and the registry of the programs served. One per server; a test can
// build several.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "rpc/call_metrics.h"
#include "rpc/program.h"
#include "rpc/reply_cache.h"
#include "rpc/request.h"
#include "rpc/statistics.h"
#include "rpc/transport.h"

namespace rpc {

class RpcServer {
 public:
  RpcServer(platform::CriticalSection& reply_cache_lock, TransportOwner& owner);

  ReplyCache reply_cache;
  ServerStatistics stats;
  CallMetrics metrics;
  Transport transport;
  // Filled at start, before the transports run.
  ProgramRegistry programs;
  // The status monitor's state number, which NFS 3 write verifiers carry
  // (set at start).
  std::atomic<uint32_t> nsm_state{1};
  ServerContext* server = nullptr;
  // The largest transfer of NFS 3 over TCP (set at start); 0: the server's
  // transfer size, as for every other call.
  uint32_t stream_transfer_size = 0;

  // A record bound to this server (init_request done).
  void bind(RpcRequest* req);

 private:
  TransportOwner& owner_;
};

}  // namespace rpc
