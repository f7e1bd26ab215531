// libFuzzer target: any bytes as a received UDP call or TCP record, through
// the call decoder, the reply cache and the program dispatch, to a server
// with a drive and an export (tests/fuzz/fuzz_server.h), so that calls
// carrying the export's handles reach the procedures. The seed corpus comes
// from fuzz_corpus (real calls of every program and version).
#include <cstdint>
#include <cstring>

#include "rpc/dispatch.h"
#include "tests/fuzz/fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives for the whole run; its directory goes when the process ends.
  static fuzzsrv::FuzzServer* server = new fuzzsrv::FuzzServer();
  static struct Cleanup {
    ~Cleanup() { delete server; }
  } cleanup;
  rpc::RpcRequest* req = server->req();
  if (size == 0) return 0;
  // The first byte picks the transport; the rest is the call.
  bool stream = data[0] & 1;
  ++data;
  --size;
  if (size > rpc::RECEIVE_AREA_SIZE) size = rpc::RECEIVE_AREA_SIZE;
  // Stale bytes of earlier calls stay in the record, as on a real worker.
  memcpy(req->receive_area, data, size);
  req->receive_length = static_cast<uint32_t>(size);
  req->socket = -1;  // replies go nowhere
  if (stream)
    req->flags |= rpc::REQ_STREAM;
  else
    req->flags &= ~rpc::REQ_STREAM;
  const platform::SocketAddress client = platform::SocketAddress::of(platform::IpAddress::v4(htonl(0x7F000001)), 800);
  rpc::dispatch_call(req->receive_area, &client, req);
  // Every call ends its cache reservation.
  if (req->cache_slot != -1) __builtin_trap();
  return 0;
}
