// The per-request record in which a call is received and its reply built,
// the call header and credential decoding, and the reply operations.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "platform/system/ip_address.h"
#include "rpc/credential.h"
#include "rpc/xdr.h"

struct ServerContext;

namespace rpc {

class RpcServer;

// The receive area holds the largest call the server invites on UDP and
// in NFS 2: a WRITE of the largest transfer size it offers there, with the
// largest credential and verifier ONC RPC allows (400 bytes of body each).
// The call header (xid, message type, RPC version, program, version,
// procedure), each authenticator's flavor and length, then NFS 3 WRITE's
// own fields (a handle of up to 64 bytes with its length, offset, count,
// stable, the data's length) and the data. NFS 2 WRITE's fields are fewer.
// NFS 3 over TCP offers transfers of up to LARGEST_STREAM_TRANSFER: a
// record or reply larger than the record's own areas goes to larger areas
// grown for it (grow_receive_area, grow_reply_area).
constexpr size_t LARGEST_TRANSFER = 8192;
constexpr size_t LARGEST_STREAM_TRANSFER = size_t{1} << 20;
constexpr size_t MAX_AUTH_BODY = 400;
constexpr size_t CALL_HEADER_MAX = 6 * 4 + 2 * (8 + MAX_AUTH_BODY);
constexpr size_t WRITE3_FIELDS = 4 + 64 + 8 + 4 + 4 + 4;
constexpr size_t RECEIVE_AREA_SIZE = CALL_HEADER_MAX + WRITE3_FIELDS + LARGEST_TRANSFER;  // 9120
// The largest call on UDP: the receive area; on TCP: a WRITE of the
// largest stream transfer.
constexpr size_t MAX_DATAGRAM_CALL = RECEIVE_AREA_SIZE;
constexpr size_t MAX_TCP_RECORD = CALL_HEADER_MAX + WRITE3_FIELDS + LARGEST_STREAM_TRANSFER;
constexpr size_t REPLY_AREA_SIZE = 8376;
constexpr size_t REPLY_HEADER_SIZE = 24;  // the accepted-reply header
// The largest reply: a READ of the largest stream transfer with the words
// around its data, as the reply area holds one of 8192 bytes.
constexpr size_t MAX_REPLY_SIZE = REPLY_AREA_SIZE - LARGEST_TRANSFER + LARGEST_STREAM_TRANSFER;
constexpr size_t MAX_RESULT_LENGTH = REPLY_AREA_SIZE - REPLY_HEADER_SIZE;

// RPC constants, host order.
constexpr uint32_t RPC_CALL = 0;
constexpr uint32_t RPC_REPLY = 1;
constexpr uint32_t AUTH_NULL = 0;
constexpr uint32_t AUTH_UNIX = 1;
enum AcceptStat : uint32_t {
  SUCCESS = 0,
  PROG_UNAVAIL = 1,
  PROG_MISMATCH = 2,
  PROC_UNAVAIL = 3,
  GARBAGE_ARGS = 4,
};

constexpr uint32_t PROG_PORTMAP = 100000;
constexpr uint32_t PROG_NFS = 100003;
constexpr uint32_t PROG_MOUNT = 100005;
constexpr uint32_t PROG_NLM = 100021;
constexpr uint32_t PROG_NSM = 100024;
constexpr uint32_t PROG_PCNFSD = 150001;

constexpr uint32_t REQ_STREAM = 0x1;
// The file system's per-call work areas live in an opaque slot of the
// record: rpc/ knows their size and alignment only.
constexpr size_t FS_WORK_SIZE = 2048;
constexpr size_t FS_WORK_ALIGN = 8;

// A TCP connection as the transport serves it (rpc/transport.cpp): its
// replies leave one whole record at a time.
struct StreamConnection;

struct RpcRequest {
  // The received call, byte for byte from its xid, and the reply being
  // built: the record's own areas below, or larger ones grown for a large
  // call (receive_capacity and reply_capacity say how large they are).
  uint8_t* receive_area;
  uint8_t* reply_area;
  uint32_t receive_capacity;
  uint32_t reply_capacity;
  // The largest transfer this call may use (READ, WRITE, directory
  // replies): set by the dispatch; 0 is the server's transfer size.
  uint32_t transfer_size;
  uint8_t receive_inline[RECEIVE_AREA_SIZE];
  // The TCP record-marking word.
  uint32_t record_mark;
  uint8_t reply_inline[REPLY_AREA_SIZE];
  // The file system core's work areas (fs::RequestWork).
  alignas(FS_WORK_ALIGN) unsigned char fs_work[FS_WORK_SIZE];
  int32_t cache_slot;
  int socket;
  // UDP: the local address the call was sent to (empty: not known) and,
  // for IPv6, the interface it came in on: the reply's source, so that a
  // client of a floating address hears it from that address and not from
  // the node's own.
  platform::IpAddress local_address;
  uint32_t local_interface;
  uint32_t flags;
  // How many bytes of receive_area hold the current call: nothing beyond it
  // is ever read.
  uint32_t receive_length;
  // The caller's address, set by the dispatch: the client on whose behalf
  // the call's I/O runs (an IPv4 caller on an IPv6 socket as IPv4).
  platform::IpAddress client_address;
  // The socket address the call came from: where a UDP reply goes.
  platform::SocketAddress peer;
  // The caller as the call's credential names it, decoded by the dispatch
  // for every call (nobody until then).
  Credential credential;
  // The TCP connection the call came on (null on UDP).
  StreamConnection* stream;
  // The server this record serves.
  RpcServer* rpc;
  ServerContext* server;
  // The call being timed for /metrics (CallMetrics): slot 0 is none.
  struct {
    int64_t began_ns;
    int16_t slot;
    uint16_t procedure;
  } timing;
};

// Zero-fills the record, points its areas at its own, sets cache_slot to
// -1, clears REQ_STREAM and writes the constant reply header words (REPLY,
// MSG_ACCEPTED, AUTH_NULL verifier, SUCCESS). The server pointers are kept.
// A record whose areas were grown gives them back first (release_areas).
void init_request(RpcRequest* req);

// Makes the receive area hold at least `bytes` (at most MAX_TCP_RECORD),
// keeping the first `keep` bytes; false when that is too many or no memory
// is left (the area is then as it was).
bool grow_receive_area(RpcRequest* req, size_t bytes, size_t keep);
// Makes the reply area hold at least `bytes` (at most MAX_REPLY_SIZE),
// keeping the reply header; false when it cannot (the area stays as it was
// and still holds a reply of REPLY_AREA_SIZE).
bool grow_reply_area(RpcRequest* req, size_t bytes);
// Gives grown areas back: the record uses its own again.
void release_areas(RpcRequest* req);
// Whether either area is grown.
inline bool areas_grown(const RpcRequest* req) {
  return req->receive_area != req->receive_inline || req->reply_area != req->reply_inline;
}
// What the results of the call can take in the reply area.
inline size_t result_room(const RpcRequest* req) { return req->reply_capacity - REPLY_HEADER_SIZE; }
// The largest transfer of the call: its own, else the server's `base`.
inline uint32_t call_transfer_size(const RpcRequest* req, uint32_t base) {
  return req->transfer_size ? req->transfer_size : base;
}

// The fixed part of a call, found at its standard positions and checked
// against the received length: the header, the credential and the verifier
// all lie inside the call, or `valid` is false.
struct CallHeader {
  bool valid = false;
  uint32_t xid = 0;  // wire order
  uint32_t msg_type = 0;
  uint32_t rpcvers = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  uint32_t cred_flavor = 0;
  uint32_t cred_length = 0;
  uint32_t cred_offset = 0;  // body of the credential
  uint32_t args_offset = 0;  // first byte after the verifier
};

// Reads msg_type only (to drop replies and garbage before anything else):
// false when fewer than 8 bytes arrived.
bool peek_msg_type(const RpcRequest* req, uint32_t* msg_type);
CallHeader parse_call_header(const RpcRequest* req);

// A reader over the call's arguments.
inline XdrReader args_reader(const RpcRequest* req, const CallHeader& h) {
  return XdrReader(req->receive_area, req->receive_length, h.args_offset);
}
// A writer over the results (reply offset 24 onward).
inline XdrWriter results_writer(RpcRequest* req) {
  return XdrWriter(req->reply_area, req->reply_capacity, REPLY_HEADER_SIZE);
}
inline size_t result_length(const XdrWriter& w) { return w.pos() - REPLY_HEADER_SIZE; }

// Sends the accepted reply whose results take `result_length` bytes from
// reply offset 24, after recording it in the duplicate-request cache under
// `client` (the record's client_address), to the record's peer.
void send_reply(int socket, const platform::IpAddress* client, size_t result_length, RpcRequest* req);

// RPC-level error replies; the record's accept_stat is SUCCESS again after.
void send_prog_unavail(const platform::IpAddress* client, RpcRequest* req);
void send_proc_unavail(const platform::IpAddress* client, RpcRequest* req);
void send_prog_mismatch(const platform::IpAddress* client, RpcRequest* req, uint32_t low, uint32_t high);
// For a call whose arguments run past the bytes received.
void send_garbage_args(const platform::IpAddress* client, RpcRequest* req);

// Ends the call's cache reservation without a reply: the entry matches no
// later call. Nothing on a TCP record or without a reservation.
void release_cache_slot(RpcRequest* req);

}  // namespace rpc
